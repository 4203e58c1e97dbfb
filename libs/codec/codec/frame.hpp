#pragma once
// The media frame: one record per audio or video frame, built once by a
// publisher, then shared read-only (std::shared_ptr<const AVFrame>) by the
// ring buffer, every reader and every protocol writer. Layout conversions and
// FLV tag bodies are computed on first demand and kept in once-filled cells of
// the frame, so many readers cause one conversion.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/duration.hpp"
#include "codec/once_cell.hpp"

namespace ostrivel::codec {

enum class FrameType : std::uint8_t { IDR = 0, I = 1, P = 2, B = 3, Unknown = 4 };
enum class MediaKind : std::uint8_t { Video = 0, Audio = 1 };
enum class VideoCodec : std::uint8_t { H264 = 0, H265 = 1, AV1 = 2, VP9 = 3, VP8 = 4, Unknown = 5 };
enum class AudioCodec : std::uint8_t { AAC = 0, Opus = 1, PCMA = 2, PCMU = 3, G711 = 4, MP3 = 5, Unknown = 6 };
// Which layout a payload's bytes arrived in.
enum class PayloadFormat : std::uint8_t { Raw = 0, NalUnits = 1, Avcc = 2, AnnexB = 3 };

// Printed names ("IDR", "H265", "Opus", ...).
std::string_view to_string(FrameType v) noexcept;
std::string_view to_string(MediaKind v) noexcept;
std::string_view to_string(VideoCodec v) noexcept;
std::string_view to_string(AudioCodec v) noexcept;
std::string_view to_string(PayloadFormat v) noexcept;

// Codec configuration of a video track; immutable once shared.
struct VideoCodecConfig {
  std::optional<std::uint64_t> extra;  // the plugin's own value, carried untouched
  std::optional<Bytes> record;         // decoder configuration record (avcC, hvcC, ...)
  std::uint32_t width = 0;             // 0 when unknown
  std::uint32_t height = 0;            // 0 when unknown
  VideoCodec codec = VideoCodec::H264;
};

// Codec configuration of an audio track; immutable once shared.
struct AudioCodecConfig {
  std::optional<Bytes> record;  // codec configuration bytes (AAC: AudioSpecificConfig)
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint8_t bits_per_sample = 0;
  AudioCodec codec = AudioCodec::AAC;
};

using NalUnitList = std::vector<Bytes>;

// A frame's bytes in the layout they were written in, plus the other layouts
// derived on demand. The cache named by `format` is filled at construction;
// a Raw payload fills none (its bytes are the frame's `data`).
struct FramePayload {
  OnceCell<NalUnitList> nal_cache;  // NAL units without start codes or length prefixes
  OnceCell<Bytes> avcc_cache;       // each unit preceded by a 4-byte big-endian length
  OnceCell<Bytes> annexb_cache;     // each unit preceded by a start code
  VideoCodec codec = VideoCodec::H264;  // NAL rules for splitting (Raw payloads carry H264 = 0)
  PayloadFormat format = PayloadFormat::Raw;

  static FramePayload from_nal_units(NalUnitList units, VideoCodec codec);
  static FramePayload from_avcc(Bytes data, VideoCodec codec);
  static FramePayload from_annexb(Bytes data, VideoCodec codec);
  static FramePayload raw();

  // The NAL units, splitting the AVCC or Annex-B bytes on first use; nullptr
  // for a raw payload or bytes that do not split (a failed split is retried
  // on the next call).
  const NalUnitList* nal_units() const;
  // The AVCC layout; nullptr when there are no NAL units.
  const Bytes* to_avcc() const;
  // The Annex-B layout (00 00 00 01 before the first unit, 00 00 01 before
  // the others); nullptr when there are no NAL units.
  const Bytes* to_annexb() const;
  bool any_cache_filled() const noexcept {
    return nal_cache.filled() || avcc_cache.filled() || annexb_cache.filled();
  }
};

struct AVFrame {
  using Clock = std::chrono::steady_clock;

  Duration pts;        // presentation time from the stream's origin
  Duration dts;        // decoding time
  Duration cts;        // pts - dts, or zero when dts is later
  Clock::time_point created_at{};
  FramePayload payload;
  Bytes data;          // bytes as written: video AVCC, audio the raw access unit
  std::uint64_t sequence = 0;
  std::shared_ptr<const VideoCodecConfig> video_config;
  std::shared_ptr<const AudioCodecConfig> audio_config;
  OnceCell<Bytes> flv_video_body;
  OnceCell<Bytes> flv_audio_body;
  OnceCell<bool> keyframe_cache;  // is_keyframe(): every player of the frame asks
  MediaKind media_kind = MediaKind::Video;
  FrameType frame_type = FrameType::Unknown;

  AVFrame() = default;
  AVFrame(AVFrame&&) noexcept = default;
  AVFrame& operator=(AVFrame&&) noexcept = default;
  // A copy shares both configuration pointers and keeps the filled payload
  // caches; its FLV bodies and keyframe answer start empty, because a copy is
  // made to be changed (new data or configuration) and they are derived from those.
  AVFrame(const AVFrame& o);
  AVFrame& operator=(const AVFrame& o);
  AVFrame clone() const { return AVFrame(*this); }

  // A video frame from NAL units; `data` is their AVCC layout (empty when
  // there are none) and created_at is now.
  static AVFrame from_nalus(std::uint64_t sequence, FrameType type, Duration pts, Duration dts,
                            NalUnitList nalus, VideoCodec codec);

  const Bytes* to_annexb() const { return payload.to_annexb(); }
  bool contains_h264_idr() const;
  bool contains_h265_irap() const;
  // IDR or I frame type, else (video only) an IDR / IRAP NAL unit in the payload; the units
  // are looked through once per frame.
  bool is_keyframe() const;
  std::uint64_t payload_size() const;
  // FLV tag bodies, built once per frame.
  const Bytes& flv_video_tag_body() const;
  const Bytes& flv_audio_tag_body() const;
};

using FramePtr = std::shared_ptr<const AVFrame>;

}  // namespace ostrivel::codec
