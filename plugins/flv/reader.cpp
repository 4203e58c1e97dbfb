/*
 * Turns FLV tags into audio and video on a publisher. publish_flv_tag picks a path by tag type;
 * the audio and video paths read the codec header at the front of the body, then either store a
 * configuration with its sequence header or cut the header off and write the frame.
 * FlvPublishState remembers across calls whether a first configuration has gone out, so the tags
 * of one stream must share one state. Sequence headers are stored in forms that the recording code
 * knows how to strip.
 */
#include "flv/reader.hpp"

#include <cstring>

#include "base/log.hpp"
#include "codec/sps.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_flv {
namespace {

namespace codec = ostrivel::codec;
using codec::flv::kTagAudio;
using codec::flv::kTagScript;
using codec::flv::kTagVideo;
const ostrivel::Logger log{"plugin_flv::client"};

std::uint32_t be24(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]; }

// Sign-extends a 24-bit value: bytes FF FF D8 read as 16777176, which is at least 0x800000, so the
// result is -40.
std::int32_t signed24(const std::uint8_t* p) {
  const auto v = static_cast<std::int32_t>(be24(p));
  return v >= 0x800000 ? v - 0x1000000 : v;
}

// Reads sample rate and channel count from an AAC AudioSpecificConfig. Bytes 12 10 give index 4,
// so 44100 Hz, and channel setting 2. The outputs are written on success alone, so a caller that
// gets false must fill them itself.
bool parse_asc(const codec::Bytes& asc, std::uint32_t& rate, std::uint8_t& channels) {
  if (asc.size() < 2) return false;
  static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
  const unsigned idx = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
  const unsigned cfg = (asc[1] >> 3) & 15u;
  // Indexes past the table and channel setting 0 name no rate or layout that could be used here.
  // Setting 7 stands for eight channels, which is why it is mapped below.
  if (idx > 12 || cfg == 0 || cfg > 7) return false;
  rate = kRates[idx];
  channels = static_cast<std::uint8_t>(cfg == 7 ? 8 : cfg);
  return true;
}

void on_audio(const ostrivel::sdk::SharedPublisherHandle& pub, const FlvTag& tag, FlvPublishState& st) {
  const codec::Bytes& b = tag.body;
  if (b.size() < 2) return;
  const std::uint8_t flags = b[0];
  const std::uint8_t sound_format = flags >> 4;
  // The first audio tag announces a configuration from its flag byte, before any AAC sequence
  // header is needed. Flags AF give format 10, rate index 3 (44100) and two channels.
  if (!st.audio_info_sent) {
    static constexpr std::uint32_t kRates[4] = {5500, 11025, 22050, 44100};
    codec::AudioCodecConfig cfg;
    cfg.sample_rate = kRates[(flags >> 2) & 3];
    cfg.channels = static_cast<std::uint8_t>(1 + (flags & 1));
    cfg.bits_per_sample = 16;
    // The law of G.711 is kept, so that players get the right sound format back.
    switch (sound_format) {
      case 2: cfg.codec = codec::AudioCodec::MP3; break;
      case 7: cfg.codec = codec::AudioCodec::PCMA; break;
      case 8: cfg.codec = codec::AudioCodec::PCMU; break;
      default: cfg.codec = codec::AudioCodec::AAC; break;
    }
    pub->write()->set_audio_config(std::move(cfg));
    st.audio_info_sent = true;
  }
  const auto ts = codec::Duration::from_millis(tag.timestamp_ms);
  // AAC has a second header byte, where 0 marks the sequence header. The other formats carry their
  // data straight after the flag byte, hence the slice from 1 at the end.
  if (sound_format == 10) {
    if (b[1] == 0) {
      codec::AudioCodecConfig cfg;
      cfg.codec = codec::AudioCodec::AAC;
      cfg.bits_per_sample = 16;
      cfg.record = b.slice_from(2);
      // An unreadable config falls back to the rate and channels of the flag byte; the record
      // itself is still passed on.
      if (!parse_asc(*cfg.record, cfg.sample_rate, cfg.channels)) {
        static constexpr std::uint32_t kRates[4] = {5500, 11025, 22050, 44100};
        cfg.sample_rate = kRates[(flags >> 2) & 3];
        cfg.channels = static_cast<std::uint8_t>(1 + (flags & 1));
      }
      auto w = pub->write();
      w->set_audio_config(std::move(cfg));
      // The whole body is stored, prefix included, because strip_audio_seq_prefix later takes two
      // bytes off.
      w->set_audio_seq_header(b);
      log.debug("FLV Puller: Audio sequence header received");
      return;
    }
    (void)pub->read()->write_audio(ts, b.slice_from(2));
    return;
  }
  (void)pub->read()->write_audio(ts, b.slice_from(1));
}

struct VideoHeader {
  codec::VideoCodec codec = codec::VideoCodec::Unknown;
  bool keyframe = false;
  bool sequence_header = false;
  bool frame = false;  // coded frame data follows
  std::int32_t composition_ms = 0;
  // Where the codec data starts: 5, or 8 when an extended header adds a composition time after the
  // FourCC.
  std::size_t header_len = 5;
};

// Classic AVC-style headers (codec id 7 H.264, 12 H.265) and the extended FourCC header that the
// writer uses for H.265 and AV1.
bool parse_video_header(const codec::Bytes& b, VideoHeader& h) {
  // The caller has made sure of five bytes: both the FourCC and the classic composition time end
  // at b[4].
  const std::uint8_t b0 = b[0];
  if (b0 & 0x80) {
    const char* fourcc = reinterpret_cast<const char*>(b.data() + 1);
    auto is = [&](const char* c) { return std::memcmp(fourcc, c, 4) == 0; };
    if (is("hvc1") || is("hev1")) h.codec = codec::VideoCodec::H265;
    else if (is("av01")) h.codec = codec::VideoCodec::AV1;
    else if (is("avc1")) h.codec = codec::VideoCodec::H264;
    h.keyframe = ((b0 >> 4) & 7) == 1;
    const std::uint8_t packet = b0 & 15;
    h.sequence_header = packet == 0;
    // Type 1 has a 24-bit composition time, except for AV1; type 3 leaves it out, so the offset
    // stays 0. Types other than 0, 1 and 3 set neither flag, and on_video drops them.
    if (packet == 1) {
      h.frame = true;
      if (h.codec != codec::VideoCodec::AV1) {
        if (b.size() < 8) return false;
        h.composition_ms = signed24(b.data() + 5);
        h.header_len = 8;
      }
    } else if (packet == 3) {
      h.frame = true;
    }
    return true;
  }
  const std::uint8_t id = b0 & 15;
  h.codec = id == 7 ? codec::VideoCodec::H264 : id == 12 ? codec::VideoCodec::H265 : codec::VideoCodec::Unknown;
  h.keyframe = (b0 >> 4) == 1;
  h.sequence_header = b[1] == 0;
  h.frame = !h.sequence_header;
  h.composition_ms = signed24(b.data() + 2);
  return true;
}

void on_video(const ostrivel::sdk::SharedPublisherHandle& pub, const FlvTag& tag, FlvPublishState& st) {
  const codec::Bytes& b = tag.body;
  if (b.size() < 5) return;
  VideoHeader h;
  if (!parse_video_header(b, h)) return;
  if (!st.video_info_sent) {
    codec::VideoCodecConfig cfg;
    cfg.codec = h.codec;
    pub->write()->set_video_config(std::move(cfg));
    st.video_info_sent = true;
  }
  if (h.sequence_header) {
    codec::VideoCodecConfig cfg;
    cfg.codec = h.codec;
    cfg.record = b.slice_from(h.header_len);
    if (h.codec == codec::VideoCodec::H264) {
      auto size = codec::avc_config_resolution(cfg.record->span());
      cfg.width = size.width;
      cfg.height = size.height;
    }
    // Copied out first, because cfg is moved away before the log line reads the size.
    const std::uint32_t width = cfg.width, height = cfg.height;
    codec::Bytes seq = b;
    if ((b[0] & 0x80) && h.codec == codec::VideoCodec::H265) {
      // Stored in the classic form (0x1C 00 00 00 00 + record) that every player path reads.
      std::vector<std::uint8_t> v{0x1C, 0, 0, 0, 0};
      v.insert(v.end(), cfg.record->begin(), cfg.record->end());
      seq = codec::Bytes(std::move(v));
    } else if (b[0] & 0x80) {
      // Other codecs with an extended header are stored as the bare record. An H.264 record begins
      // with 01, so strip_video_seq_prefix leaves it whole.
      seq = *cfg.record;
    }
    auto w = pub->write();
    w->set_video_config(std::move(cfg));
    w->set_video_seq_header(std::move(seq));
    log.debug("FLV Puller: Video sequence header received: {}x{}", width, height);
    return;
  }
  if (!h.frame) return;
  const std::int64_t dts = tag.timestamp_ms;
  // The offset can be negative: dts 10 with offset -40 gives pts -30, which is raised to 0 below
  // before the unsigned conversion.
  const std::int64_t pts = dts + h.composition_ms;
  const auto type = h.keyframe ? codec::FrameType::IDR : codec::FrameType::P;
  (void)pub->read()->write_video(type, codec::Duration::from_millis(static_cast<std::uint64_t>(dts)),
                                 codec::Duration::from_millis(pts > 0 ? static_cast<std::uint64_t>(pts) : 0),
                                 b.slice_from(h.header_len));
}

}  // namespace

void publish_flv_tag(const ostrivel::sdk::SharedPublisherHandle& publisher, const FlvTag& tag, FlvPublishState& state) {
  switch (tag.type) {
    case kTagAudio: on_audio(publisher, tag, state); break;
    case kTagVideo: on_video(publisher, tag, state); break;
    case kTagScript: log.trace("FLV Puller: Script tag received"); break;
    default: log.warn("FLV Puller: Unknown tag type: {}", tag.type); break;
  }
}

}  // namespace plugin_flv
