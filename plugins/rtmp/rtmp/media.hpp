#pragma once
// Audio and video message bodies (FLV tag bodies, legacy and enhanced forms).
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "rtmp/bytes.hpp"
#include "rtmp/error.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

struct AudioTag {
  Bytes data;
  uint32_t sample_rate = 0;
  uint8_t sample_size = 8;
  uint8_t sound_format = 0;
  bool is_aac = false;
  uint8_t aac_packet_type = 0;
  bool stereo = false;
  bool is_sequence_header = false;
};

struct VideoTag {
  Bytes data;
  int32_t composition_time = 0;
  uint8_t codec_id = 0;
  uint8_t frame_type = 0;
  uint8_t packet_type = 0;
  bool is_sequence_header = false;
  bool is_keyframe() const { return frame_type == 1 || frame_type == 4; }
};

inline constexpr uint8_t kCodecIdAvc = 7;
inline constexpr uint8_t kCodecIdHevc = 12;
inline constexpr uint8_t kCodecIdAv1 = 13;

Result<AudioTag, RtmpError> parse_audio_tag(const Bytes& payload);
Result<VideoTag, RtmpError> parse_video_tag(const Bytes& payload);

// The name of an FLV video codec the relay does not carry (Sorenson H.263, screen video, VP6);
// none for the codecs it does.
std::optional<std::string_view> legacy_video_codec_name(uint8_t codec_id);

// Sample rate and channels from an AudioSpecificConfig; false when either field is invalid.
bool parse_audio_specific_config(const uint8_t* data, std::size_t len, uint32_t& sample_rate, uint8_t& channels);

// The track configuration of a non-AAC audio tag: MP3, G.711 A-law or mu-law by its sound
// format (Unknown for formats the stream core has no codec for), rate, channels and size from
// the sound header.
ostrivel::codec::AudioCodecConfig non_aac_audio_config(const AudioTag& tag);

// Hands one received audio or video message to a publisher: sequence headers become the
// track's configuration (under the write lock), everything else a frame (under the read
// lock; a refused frame is dropped). Fails when the body does not parse, and for video of a
// codec the relay does not carry.
Result<void, RtmpError> publish_audio_message(const ostrivel::sdk::SharedPublisherHandle& publisher,
                                              const Bytes& payload, uint32_t timestamp_ms);
Result<void, RtmpError> publish_video_message(const ostrivel::sdk::SharedPublisherHandle& publisher,
                                              const Bytes& payload, uint32_t timestamp_ms);

}  // namespace plugin_rtmp
