#pragma once
// FLV container bytes: the file header and single audio/video tags, each tag complete with its
// trailing previous-tag-size field. All multi-byte numbers are big-endian.
#include <cstdint>
#include <string>
#include <string_view>

namespace plugin_flv {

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

// "FLV", version 1, flags (audio*4 + video), data offset 9, previous tag size 0: 13 bytes.
std::string flv_write_header(FlvWriterState& state);

// One video tag. For AVC: 0x17/0x27, packet type (0 sequence header, 1 frame), 24-bit composition
// time, body. For HEVC/AV1 the extended header: 0x80 | frame type << 4 | packet type, FourCC, and
// for HEVC coded frames the 24-bit composition time.
std::string flv_write_video_tag(FlvWriterState& state, std::uint32_t timestamp_ms, bool keyframe,
                                bool sequence_header, std::int32_t composition_ms, std::string_view body,
                                FlvVideoCodec codec = FlvVideoCodec::Avc);

// One audio tag. Sound formats 2, 7 and 8 get the one-byte sound header (0x2E, 0x06, 0x08); every
// other format the AAC header 0xAF (0xAE for mono) followed by the AAC packet type.
std::string flv_write_audio_tag(FlvWriterState& state, std::uint32_t timestamp_ms, bool sequence_header,
                                std::string_view body, std::uint8_t sound_format, bool stereo = true);

// Channel count of an AAC AudioSpecificConfig (0 when it is too short to tell).
unsigned aac_config_channels(std::string_view audio_specific_config);

}  // namespace plugin_flv
