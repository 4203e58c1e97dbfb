#pragma once
// FLV container bytes: the file header and single audio/video tags, each tag complete with its
// trailing previous-tag-size field. All multi-byte numbers are big-endian.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/duration.hpp"
#include "codec/frame.hpp"

namespace ostrivel::codec::flv {

struct FlvWriterState {
  bool header_written = false;
  bool has_audio = false;
  bool has_video = false;
};

// How a video tag labels its codec. H.264 uses the classic AVC header (codec id 7); H.265 and AV1
// use the extended header with a FourCC ("hvc1", "av01") so players do not mistake them for AVC.
enum class FlvVideoCodec : std::uint8_t { Avc = 0, Hevc = 1, Av1 = 2 };

// Sound formats with a one-byte sound header; every other format is written as AAC.
inline constexpr std::uint8_t kSoundFormatMp3 = 2;
inline constexpr std::uint8_t kSoundFormatG711A = 7;
inline constexpr std::uint8_t kSoundFormatG711U = 8;
inline constexpr std::uint8_t kSoundFormatAac = 10;

// The sound format an FLV tag carries for a codec; nothing for a codec FLV cannot carry (Opus,
// generic G.711, unknown), which callers leave out rather than mislabel.
std::optional<std::uint8_t> flv_sound_format(ostrivel::codec::AudioCodec codec);

// A video frame's two times as FLV wants them: the tag timestamp is the decoding time and the
// composition time is presentation minus decoding time (never negative). Players reorder
// B-frames by these; a tag stamped with the presentation time makes decoding times run
// backwards.
struct FlvVideoTime {
  std::uint32_t dts_ms = 0;
  std::int32_t composition_ms = 0;
  static FlvVideoTime of(ostrivel::codec::Duration pts, ostrivel::codec::Duration dts);
};

// The bare decoder configuration record of a stored video sequence header: drops the 5-byte
// legacy prefix (0x17/0x1C, packet type 0, composition 0) or the 5-byte enhanced sequence-start
// prefix (0x80 | frame type, FourCC) when present, so that the writer's own header is the only one.
std::string_view flv_video_config_record(std::string_view stored);

// "FLV", version 1, flags (audio*4 + video), data offset 9, previous tag size 0: 13 bytes.
std::string flv_write_header(FlvWriterState& state);

// One video tag; `timestamp_ms` is the decoding time (see FlvVideoTime). For AVC: 0x17/0x27, packet type (0 sequence header, 1 frame), 24-bit composition
// time, body. For HEVC/AV1 the extended header: 0x80 | frame type << 4 | packet type, FourCC, and
// for HEVC coded frames the 24-bit composition time.
std::string flv_write_video_tag(FlvWriterState& state, std::uint32_t timestamp_ms, bool keyframe,
                                bool sequence_header, std::int32_t composition_ms, std::string_view body,
                                FlvVideoCodec codec = FlvVideoCodec::Avc);
// The same for a frame, stamped from its decoding and presentation times.
std::string flv_write_video_frame(FlvWriterState& state, FlvVideoTime time, bool keyframe, std::string_view body,
                                  FlvVideoCodec codec = FlvVideoCodec::Avc);

// One audio tag. Sound formats 2, 7 and 8 get the one-byte sound header (MP3 0x2E, or 0x2F for
// stereo; A-law 0x76; mu-law 0x88); every other format the AAC header 0xAF (0xAE for mono)
// followed by the AAC packet type.
std::string flv_write_audio_tag(FlvWriterState& state, std::uint32_t timestamp_ms, bool sequence_header,
                                std::string_view body, std::uint8_t sound_format, bool stereo = true);

// Channel count of an AAC AudioSpecificConfig (0 when it is too short to tell).
unsigned aac_config_channels(std::string_view audio_specific_config);

}  // namespace ostrivel::codec::flv
