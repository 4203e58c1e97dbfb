/*
 * Turns the RTP packets of an RTSP publisher into timed audio and video writes on pub_. add_track
 * stores each track with what its format parameters give, configure announces the stored tracks to
 * the publisher, and on_frame then finds a packet's track by channel and hands it to on_packet.
 * Video goes from packets to NAL units to whole pictures to decode order, while audio is split
 * into access units and written at once. Bytes waiting in half-built units are summed over the
 * tracks and reported to budget_, whose refusal drops them. Tracks have to be added before
 * configure, which walks tracks_ once.
 */
#include "rtsp/ingest.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/sps.hpp"

namespace plugin_rtsp {
namespace {

using ostrivel::codec::AudioCodec;
using ostrivel::codec::Bytes;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
using ostrivel::rtp::TrackCodec;
using Clock = std::chrono::steady_clock;
const ostrivel::Logger log{"plugin_rtsp::session::receiving"};

// Gives def for a key that is absent, empty, holds a non-digit or is longer than four characters.
// The length limit also keeps std::stoul from throwing, as the largest text it sees is 9999; "-1"
// or "13 " gives def.
uint32_t fmtp_number(const std::map<std::string, std::string>& fmtp, const char* k, uint32_t def) {
  auto it = fmtp.find(k);
  if (it == fmtp.end() || it->second.empty() || it->second.size() > 4) return def;
  for (char c : it->second)
    if (c < '0' || c > '9') return def;
  return static_cast<uint32_t>(std::stoul(it->second));
}

// Where the SPS does not say, a stream that may carry B-frames gets a depth that covers what
// encoders use (a larger depth only delays decoding times, it never breaks them).
constexpr uint32_t kDefaultReorderDepth = 4;

}  // namespace

void RtpIngest::update_reorder_depth(Track& t) {
  if (!t.sps) return;
  if (t.info.codec.kind == TrackCodec::Kind::H265) {
    t.order.set_depth(ostrivel::codec::h265_sps_max_reorder(t.sps->span()).value_or(kDefaultReorderDepth));
    return;
  }
  auto s = ostrivel::codec::parse_h264_sps(t.sps->span());
  if (!s) return;
  // Baseline and constrained-baseline pictures are never reordered.
  const uint32_t fallback = s->profile_idc == 66 ? 0 : kDefaultReorderDepth;
  // An explicit max_num_reorder_frames wins over the profile. Without one, profile 66 gives depth
  // 0 and, for example, profile 100 gives 4.
  t.order.set_depth(s->max_num_reorder_frames.value_or(fallback));
}

Result<void, RtspError> RtpIngest::add_track(const TrackInfo& info, uint8_t channel) {
  // Refused here because configure_audio takes its sample rate from this value and on_packet
  // divides by it when it spaces access units.
  if (info.clock_rate == 0) {
    return Err{RtspError::protocol(fmt::format("Invalid clock rate 0 for {} track", info.video ? "video" : "audio"))};
  }
  Track t;
  t.info = info;
  t.channel = channel;
  auto fmtp = ostrivel::rtp::parse_fmtp(info.fmtp);
  if (info.video) {
    if (info.codec.kind == TrackCodec::Kind::H265) {
      // Parameter sets from the session description let configure_video build the decoder record
      // before any packet arrives. The commas make the three assignments one statement under the
      // if.
      if (auto s = ostrivel::rtp::h265_sprop(fmtp)) t.vps = s->vps, t.sps = s->sps, t.pps = s->pps;
    } else if (auto s = ostrivel::rtp::h264_sprop(fmtp)) {
      t.sps = s->sps;
      t.pps = s->pps;
    }
  } else if (info.codec.kind == TrackCodec::Kind::AAC) {
    // With these defaults each access unit header takes 13 + 3 = 16 bits, that is two bytes.
    t.aac.size_length = fmtp_number(fmtp, "sizelength", 13);
    t.aac.index_length = fmtp_number(fmtp, "indexlength", 3);
    t.aac.index_delta_length = fmtp_number(fmtp, "indexdeltalength", 3);
  }
  update_reorder_depth(t);
  tracks_.push_back(std::move(t));
  return {};
}

void RtpIngest::configure() {
  auto w = pub_->write();
  for (auto& t : tracks_) {
    if (t.info.video) w->add_video_track();
    else w->add_audio_track();
  }
  for (auto& t : tracks_) {
    if (t.info.video) {
      configure_video(*w, t);
      // configured stays false in this case, so on_packet calls configure_video again once the
      // parameter sets arrive in the stream.
      if (!t.configured) {
        // The codec is known before the first parameter set arrives.
        ostrivel::codec::VideoCodecConfig cfg;
        cfg.codec = t.info.codec.kind == TrackCodec::Kind::H265 ? VideoCodec::H265 : VideoCodec::H264;
        w->set_video_config(std::move(cfg));
      }
    } else {
      configure_audio(*w, t);
    }
  }
  // A provisional origin: the first packet of whichever track starts first sets start_ again in
  // on_packet.
  start_ = Clock::now();
}

// Returns without touching the publisher until every parameter set the codec needs is there (three
// for H.265, two for H.264), and marks the track configured only at the end. An SPS whose size
// cannot be read still gives a record; width and height then keep their initial values.
void RtpIngest::configure_video(ostrivel::sdk::PublisherHandle& pub, Track& t) {
  ostrivel::codec::VideoCodecConfig cfg;
  if (t.info.codec.kind == TrackCodec::Kind::H265) {
    if (!t.vps || !t.sps || !t.pps) return;
    cfg.codec = VideoCodec::H265;
    cfg.record = ostrivel::codec::build_hevc_decoder_config(t.vps->span(), t.sps->span(), t.pps->span());
    if (auto s = ostrivel::codec::parse_h265_sps(t.sps->span())) {
      cfg.width = s->width;
      cfg.height = s->height;
    }
    pub.set_h265_params(*t.vps, *t.sps, *t.pps);
  } else {
    if (!t.sps || !t.pps) return;
    cfg.codec = VideoCodec::H264;
    cfg.record = ostrivel::codec::build_avc_decoder_config(t.sps->span(), t.pps->span());
    if (auto s = ostrivel::codec::parse_h264_sps(t.sps->span())) {
      cfg.width = s->width;
      cfg.height = s->height;
    }
    pub.set_h264_params(*t.sps, *t.pps);
  }
  log.debug("RTSP push: Setting video sequence header ({} bytes), {}x{}", cfg.record->size() + 5, cfg.width,
            cfg.height);
  pub.set_video_config(std::move(cfg));
  t.configured = true;
}

// Unlike video, this completes in one call, since audio needs nothing from the stream itself. The
// track's clock rate and channel count are the starting values, with a channel count of 0 read as
// 1.
void RtpIngest::configure_audio(ostrivel::sdk::PublisherHandle& pub, Track& t) {
  ostrivel::codec::AudioCodecConfig cfg;
  cfg.sample_rate = t.info.clock_rate;
  cfg.channels = static_cast<uint8_t>(t.info.channels ? t.info.channels : 1);
  cfg.bits_per_sample = 16;
  if (t.info.codec.kind == TrackCodec::Kind::AAC) {
    cfg.codec = AudioCodec::AAC;
    const auto fmtp = ostrivel::rtp::parse_fmtp(t.info.fmtp);
    std::optional<Bytes> asc =
        t.info.codec.latm ? ostrivel::rtp::latm_audio_specific_config(fmtp) : ostrivel::rtp::aac_config(fmtp);
    // With no usable configuration in the format parameters, one is built from the rate and
    // channel count. If that comes back empty too, the audio config is still set, but without a
    // record or sequence header.
    if (!asc) {
      auto made = ostrivel::rtp::make_audio_specific_config(cfg.sample_rate, cfg.channels);
      if (!made.empty()) asc = Bytes(std::move(made));
    }
    if (asc) {
      uint32_t rate = 0;
      uint8_t ch = 0;
      // The AudioSpecificConfig describes the coded audio itself, so its rate and channels replace
      // the track's; if it does not parse, the track's values stay.
      if (ostrivel::rtp::parse_audio_specific_config(asc->span(), rate, ch)) {
        cfg.sample_rate = rate;
        cfg.channels = ch;
      }
      cfg.record = *asc;
      std::vector<uint8_t> seq = {0xAF, 0x00};
      seq.insert(seq.end(), asc->begin(), asc->end());
      pub.set_audio_seq_header(Bytes(std::move(seq)));
    }
  } else {
    cfg.codec = t.info.codec.kind == TrackCodec::Kind::PCMA ? AudioCodec::PCMA : AudioCodec::PCMU;
  }
  pub.set_audio_config(std::move(cfg));
  t.configured = true;
}

// Returns false only when no track uses the channel. A packet that does not parse still counts as
// taken, so one damaged packet is not reported to the caller as an unknown channel.
bool RtpIngest::on_frame(uint8_t channel, const Bytes& bytes) {
  for (auto& t : tracks_) {
    if (t.channel != channel) continue;
    auto p = ostrivel::rtp::RtpPacket::parse(bytes);
    if (!p) {
      log.debug("Failed to parse RTP packet: {}", p.error());
      return true;
    }
    // Tells a unit that starts with this packet from one that continues. Going from 0 to 900 held
    // bytes reports a beginning, 900 to 2300 only updates the amount, and 2300 to 0 gives it back.
    const bool began = held() == 0;
    on_packet(t, *p);
    if (budget_) {
      const std::size_t now = held();
      if (began && now > 0) budget_.unit_began();
      if (budget_.hold_bytes(now) != ostrivel::sdk::network::AssemblyBudget::Refusal::None) drop_in_assembly();
    }
    return true;
  }
  return false;
}

std::size_t RtpIngest::held() const {
  std::size_t n = 0;
  for (const auto& t : tracks_) n += t.h264.held() + t.h265.held() + t.pictures.held() + t.latm.size();
  return n;
}

// Drops the partial data of all tracks, not only of the one whose packet was refused, because the
// budget sees a single sum. dropped_ grows by one for each track that held something.
void RtpIngest::drop_in_assembly() {
  for (auto& t : tracks_) {
    if (t.h264.held() + t.h265.held() + t.pictures.held() + t.latm.size() > 0) ++dropped_;
    t.h264.drop();
    t.h265.drop();
    t.pictures.drop();
    // Swapping with an empty vector releases the memory; clear() would keep the capacity
    // allocated.
    std::vector<uint8_t>().swap(t.latm);
  }
  budget_.hold_bytes(0);
}

void RtpIngest::on_packet(Track& t, const ostrivel::rtp::RtpPacket& p) {
  if (!t.started) {
    t.started = true;
    // Tracks start at the time their first packet arrived, relative to the first track's.
    if (any_started_) {
      // If the first video packet opens the stream and the first audio packet comes 250 ms later,
      // the audio track gets offset 250, which is added to each of its times.
      t.offset_ms =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    } else {
      any_started_ = true;
      start_ = Clock::now();
    }
  }
  // Changes the track's unwrap state, so timestamps must go through it in stream order. Unwrapping
  // is needed because a 32-bit timestamp at 90000 Hz starts over after about 13 hours.
  auto time_of = [&](uint32_t ts) {
    const uint64_t ticks = t.unwrap.unwrap(ts);
    return Duration::from_millis(t.offset_ms + ostrivel::rtp::rtp_ticks_to_millis(ticks, t.info.clock_rate));
  };
  if (!t.info.video) {
    const Duration at = time_of(p.timestamp);
    if (t.info.codec.kind == TrackCodec::Kind::AAC && t.info.codec.latm) {
      // A large frame may span several packets; the marker ends the element.
      constexpr std::size_t kMaxElement = 64 * 1024;
      t.latm.insert(t.latm.end(), p.payload.begin(), p.payload.end());
      if (t.latm.size() > kMaxElement) t.latm.clear();
      // Until the marker arrives nothing is written, and the collected bytes stay counted by
      // held().
      if (!p.marker) return;
      auto units = ostrivel::rtp::depacketize_latm(t.latm);
      t.latm.clear();
      for (std::size_t i = 0; i < units.size(); ++i) {
        const Duration ut = at + Duration::from_micros(i * 1024ull * 1000000ull / t.info.clock_rate);
        (void)pub_->read()->write_audio(ut, units[i]);
      }
    } else if (t.info.codec.kind == TrackCodec::Kind::AAC) {
      auto units = ostrivel::rtp::depacketize_aac(p.payload, t.aac);
      // Several access units of one packet follow each other, 1024 samples apart.
      for (std::size_t i = 0; i < units.size(); ++i) {
        // Multiplies before dividing so that rounding does not add up: at 48000 Hz unit 1 is 21333
        // µs after the first and unit 3 is 64000 µs, where three rounded steps would give 63999.
        const Duration ut = at + Duration::from_micros(i * 1024ull * 1000000ull / t.info.clock_rate);
        (void)pub_->read()->write_audio(ut, units[i]);
      }
    } else if (!p.payload.empty()) {
      (void)pub_->read()->write_audio(at, p.payload);
    }
    return;
  }
  const bool hevc = t.info.codec.kind == TrackCodec::Kind::H265;
  // nals_ and pics_ are scratch members refilled for each video packet. One packet may give no NAL
  // unit, as in the middle of a fragmented one, or several.
  nals_.clear();
  if (hevc) t.h265.push(p, nals_);
  else t.h264.push(p, nals_);
  bool params_changed = false;
  for (const auto& n : nals_) {
    if (n.empty()) continue;
    if (hevc) {
      const uint8_t type = ostrivel::codec::h265_nal_type(n[0]);
      // Encoders tend to repeat their parameter sets, so each is compared with the stored one and
      // only a real difference counts as a change.
      if (type == 32 && !(t.vps && *t.vps == n)) t.vps = n, params_changed = true;
      if (type == 33 && !(t.sps && *t.sps == n)) t.sps = n, params_changed = true;
      if (type == 34 && !(t.pps && *t.pps == n)) t.pps = n, params_changed = true;
    } else {
      const uint8_t type = ostrivel::codec::h264_nal_type(n[0]);
      if (type == 7 && !(t.sps && *t.sps == n)) {
        log.debug("RTSP push: Received SPS ({} bytes)", n.size());
        t.sps = n, params_changed = true;
      }
      if (type == 8 && !(t.pps && *t.pps == n)) {
        log.debug("RTSP push: Received PPS ({} bytes)", n.size());
        t.pps = n, params_changed = true;
      }
    }
  }
  // Both steps come before the pictures are written, so a picture that arrives with a new SPS is
  // already ordered with its depth and follows the video config.
  if (params_changed) update_reorder_depth(t);
  if (params_changed && !t.configured) configure_video(*pub_->write(), t);
  pics_.clear();
  // Called even when nals_ is empty, so that the assembler still sees the timestamp and marker of
  // this packet.
  t.pictures.push(p.timestamp, p.marker, nals_, pics_);
  for (auto& pic : pics_) {
    bool key = false, slice = false;
    for (const auto& n : pic.nals) {
      if (n.empty()) continue;
      if (hevc) {
        const uint8_t type = ostrivel::codec::h265_nal_type(n[0]);
        if (type < 32) slice = true;
        if (ostrivel::codec::is_h265_irap_type(type)) key = true;
      } else {
        const uint8_t type = ostrivel::codec::h264_nal_type(n[0]);
        if (type >= 1 && type <= 5) slice = true;
        if (type == 5) key = true;
      }
    }
    // A picture of parameter sets or other non-slice units alone is not written. Skipping it
    // before time_of and order.next also keeps it from taking a place in the decode order.
    if (!slice) continue;
    const auto at = t.order.next(time_of(pic.timestamp));
    (void)pub_->read()->write_video_nalus(key ? FrameType::IDR : FrameType::P, at.pts, at.dts, std::move(pic.nals));
  }
}

}  // namespace plugin_rtsp
