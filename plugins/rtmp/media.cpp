#include "rtmp/media.hpp"

#include <cstring>

#include <fmt/core.h>

#include "codec/sps.hpp"

namespace plugin_rtmp {
namespace {

// A write that failed because the stream was disposed (stopped by an operator) tells the session
// to end. The adapter's error keeps no kind, so the tracks are asked, on the failure path only.
Result<void, RtmpError> after_write(const ostrivel::sdk::SharedPublisherHandle& publisher, bool written) {
  if (written) return {};
  bool disposed = false;
  {
    auto r = publisher->read();
    auto v = r->video_track();
    auto a = r->audio_track();
    disposed = (v && v->is_disposed()) || (a && a->is_disposed());
  }
  if (disposed)
    return Err{RtmpError::stream_not_found("the stream was stopped")};
  return {};
}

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

ostrivel::codec::AudioCodecConfig non_aac_audio_config(const AudioTag& tag) {
  using ostrivel::codec::AudioCodec;
  ostrivel::codec::AudioCodecConfig cfg;
  switch (tag.sound_format) {
    case 2: cfg.codec = AudioCodec::MP3; break;
    case 7: cfg.codec = AudioCodec::PCMA; break;
    case 8: cfg.codec = AudioCodec::PCMU; break;
    default: cfg.codec = AudioCodec::Unknown; break;
  }
  // G.711 in FLV is 8 kHz whatever the rate bits say.
  const bool g711 = cfg.codec == AudioCodec::PCMA || cfg.codec == AudioCodec::PCMU;
  cfg.sample_rate = g711 ? 8000 : tag.sample_rate;
  cfg.channels = tag.stereo ? 2 : 1;
  cfg.bits_per_sample = tag.sample_size;
  return cfg;
}

std::optional<std::string_view> legacy_video_codec_name(uint8_t codec_id) {
  switch (codec_id) {
    case 2: return "Sorenson H.263";
    case 3: return "Screen video";
    case 4: return "On2 VP6";
    case 5: return "On2 VP6 with alpha";
    case 6: return "Screen video version 2";
    default: return std::nullopt;
  }
}

Result<void, RtmpError> publish_audio_message(const ostrivel::sdk::SharedPublisherHandle& publisher,
                                              const Bytes& payload, uint32_t timestamp_ms) {
  auto tag = parse_audio_tag(payload);
  if (!tag) return Err{std::move(tag).error()};
  if (!publisher) return {};
  if (tag->is_sequence_header) {
    ostrivel::codec::AudioCodecConfig cfg;
    cfg.codec = ostrivel::codec::AudioCodec::AAC;
    cfg.bits_per_sample = 16;
    uint32_t rate = 0;
    uint8_t ch = 0;
    if (parse_audio_specific_config(tag->data.data(), tag->data.size(), rate, ch)) {
      cfg.sample_rate = rate;
      cfg.channels = ch;
    } else {
      cfg.sample_rate = tag->sample_rate;
      cfg.channels = tag->stereo ? 2 : 1;
    }
    cfg.record = tag->data;
    auto w = publisher->write();
    w->set_audio_config(std::move(cfg));
    // Players get the whole FLV sequence header body, header bytes included.
    w->set_audio_seq_header(payload);
    return {};
  }
  bool written = false;
  {
    auto r = publisher->read();
    if (!tag->is_aac) {
      // Only AAC announces itself with a sequence header; the other formats are known from each
      // tag's sound header. The track takes that codec, so players get the format the publisher
      // sent instead of AAC flags in front of, say, MP3 frames.
      const auto want = non_aac_audio_config(*tag);
      const auto cur = r->audio_config();
      if (!cur || cur->codec != want.codec || cur->sample_rate != want.sample_rate || cur->channels != want.channels ||
          cur->bits_per_sample != want.bits_per_sample)
        r->set_audio_config(want);
    }
    written = r->write_audio(ostrivel::codec::Duration::from_millis(timestamp_ms), tag->data).ok();
  }
  return after_write(publisher, written);
}

Result<void, RtmpError> publish_video_message(const ostrivel::sdk::SharedPublisherHandle& publisher,
                                              const Bytes& payload, uint32_t timestamp_ms) {
  using ostrivel::codec::VideoCodec;
  auto tag = parse_video_tag(payload);
  if (!tag) return Err{std::move(tag).error()};
  // The frame path carries H.264, H.265 and AV1 only; the older FLV codecs would leave it under an
  // H.264 label that no player can decode, so such a publish ends here, naming its codec.
  if (auto legacy = legacy_video_codec_name(tag->codec_id)) {
    return Err{RtmpError::flv(fmt::format("Unsupported video codec: {} (FLV codec id {}); H.264, H.265 and AV1 are relayed",
                                          *legacy, tag->codec_id))};
  }
  if (!publisher) return {};
  if (tag->is_sequence_header) {
    ostrivel::codec::VideoCodecConfig cfg;
    cfg.codec = tag->codec_id == kCodecIdHevc  ? VideoCodec::H265
                : tag->codec_id == kCodecIdAv1 ? VideoCodec::AV1
                : tag->codec_id == kCodecIdAvc ? VideoCodec::H264
                                               : VideoCodec::Unknown;
    auto [width, height] = ostrivel::codec::avc_config_resolution(tag->data.span());
    cfg.width = width;
    cfg.height = height;
    cfg.record = tag->data;
    auto w = publisher->write();
    w->set_video_config(std::move(cfg));
    // Kept for AVC and HEVC alike, so that players get it. An enhanced HEVC sequence start
    // ("hvc1" after 0x90) is kept in the 5-byte legacy form (0x1C 00 00 00 00) that the frames'
    // bodies use, so players see one header in the frames' own form and the stored record is
    // the bare hvcC, not the record behind a second prefix.
    if ((payload[0] & 0x80) && tag->codec_id == kCodecIdHevc) {
      std::vector<uint8_t> legacy = {0x1C, 0, 0, 0, 0};
      legacy.insert(legacy.end(), tag->data.data(), tag->data.data() + tag->data.size());
      w->set_video_seq_header(Bytes(std::move(legacy)));
    } else {
      w->set_video_seq_header(payload);
    }
    return {};
  }
  // A negative composition time counts as 0: presentation never precedes decoding.
  const uint64_t dts = timestamp_ms;
  const uint64_t pts = dts + static_cast<uint64_t>(tag->composition_time > 0 ? tag->composition_time : 0);
  const auto type = tag->is_keyframe() ? ostrivel::codec::FrameType::IDR : ostrivel::codec::FrameType::P;
  const bool written = publisher->read()
                           ->write_video(type, ostrivel::codec::Duration::from_millis(dts),
                                         ostrivel::codec::Duration::from_millis(pts), tag->data)
                           .ok();
  return after_write(publisher, written);
}

}  // namespace plugin_rtmp
