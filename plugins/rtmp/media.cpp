#include "rtmp/media.hpp"

#include <cstring>

#include <fmt/core.h>

namespace plugin_rtmp {
namespace {

int32_t signed24(const uint8_t* p) {
  int32_t v = static_cast<int32_t>((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
  return v >= 8388608 ? v - 16777216 : v;
}

}  // namespace

Result<AudioTag, RtmpError> parse_audio_tag(const Bytes& payload) {
  if (payload.empty()) return Err{RtmpError::flv("Empty audio data")};
  const uint8_t b = payload[0];
  AudioTag t;
  t.sound_format = b >> 4;
  switch (t.sound_format) {
    case 0: case 1: case 2: case 3: case 7: case 8: case 10: case 11: break;
    default: return Err{RtmpError::flv(fmt::format("Unknown audio codec: {}", t.sound_format))};
  }
  static constexpr uint32_t kRates[4] = {5500, 11025, 22050, 44100};
  t.sample_rate = kRates[(b >> 2) & 3];
  t.sample_size = (b & 2) ? 16 : 8;
  t.stereo = (b & 1) != 0;
  t.is_aac = t.sound_format == 10;
  if (t.is_aac) {
    if (payload.size() < 2) return Err{RtmpError::flv("AAC data too short")};
    t.aac_packet_type = payload[1];
    t.data = payload.slice_from(2);
    t.is_sequence_header = t.aac_packet_type == 0;
  } else {
    t.data = payload.slice_from(1);
  }
  return t;
}

Result<VideoTag, RtmpError> parse_video_tag(const Bytes& payload) {
  if (payload.empty()) return Err{RtmpError::flv("Empty video data")};
  const uint8_t b = payload[0];
  VideoTag t;
  if (b & 0x80) {
    if (payload.size() <= 4) return Err{RtmpError::flv("Enhanced RTMP data too short")};
    const char* fourcc = reinterpret_cast<const char*>(payload.data() + 1);
    auto is = [&](const char* c) { return std::memcmp(fourcc, c, 4) == 0; };
    if (is("av01") || is("AV01")) t.codec_id = kCodecIdAv1;
    else if (is("hvc1") || is("hev1") || is("HVC1") || is("HEV1")) t.codec_id = kCodecIdHevc;
    else t.codec_id = kCodecIdAvc;
    t.frame_type = ((b >> 4) & 7) == 1 ? 1 : 2;
    const uint8_t code = b & 15;
    if (code == 1) {
      if (payload.size() < 8) return Err{RtmpError::flv("Enhanced RTMP coded frames too short")};
      t.composition_time = signed24(payload.data() + 5);
      t.data = payload.slice_from(8);
    } else {
      t.data = payload.slice_from(5);
    }
    t.packet_type = code == 0 ? 0 : 1;
    t.is_sequence_header = code == 0;
    return t;
  }
  t.frame_type = b >> 4;
  t.codec_id = b & 15;
  if (t.frame_type < 1 || t.frame_type > 5) return Err{RtmpError::flv(fmt::format("Unknown frame type: {}", t.frame_type))};
  switch (t.codec_id) {
    case 2: case 3: case 4: case 5: case 6: case 13:
      t.data = payload.slice_from(1);
      t.packet_type = 3;
      return t;
    case kCodecIdAvc:
    case kCodecIdHevc: {
      if (payload.size() < 5) return Err{RtmpError::flv("AVC data too short")};
      const uint8_t pt = payload[1];
      t.packet_type = pt > 3 ? 3 : pt;
      t.composition_time = signed24(payload.data() + 2);
      t.data = payload.slice_from(5);
      t.is_sequence_header = pt == 0;
      return t;
    }
    default:
      return Err{RtmpError::flv(fmt::format("Unknown codec: {}", t.codec_id))};
  }
}

bool parse_audio_specific_config(const uint8_t* d, std::size_t len, uint32_t& sample_rate, uint8_t& channels) {
  if (len < 2) return false;
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  const unsigned idx = ((d[0] & 7) << 1) | (d[1] >> 7);
  const unsigned cfg = (d[1] >> 3) & 15;
  if (idx > 12 || cfg == 0 || cfg > 7) return false;
  sample_rate = kRates[idx];
  channels = static_cast<uint8_t>(cfg == 7 ? 8 : cfg);
  return true;
}

}  // namespace plugin_rtmp
