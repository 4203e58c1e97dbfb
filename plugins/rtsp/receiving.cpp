// Recording: RTP interleaved on the connection into the stream's publisher.
#include <fmt/core.h>

#include <chrono>

#include "base/log.hpp"
#include "codec/nal.hpp"
#include "codec/sps.hpp"
#include "rtp/depacketizer.hpp"
#include "rtp/packet.hpp"
#include "rtsp/session.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace plugin_rtsp {
namespace {

namespace asio = boost::asio;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::Bytes;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::VideoCodec;
using ostrivel::rtp::TrackCodec;
const ostrivel::Logger log{"plugin_rtsp::session::receiving"};
using Clock = std::chrono::steady_clock;

// Bytes without a "$" that the ingest skips before it gives up on the connection.
constexpr std::size_t kMaxResyncBytes = 4096;

}  // namespace

// One track of an ingest: its depacketiser and its clock.
struct IngestTrack {
  TrackInfo info;
  uint8_t channel = 0;
  ostrivel::rtp::H264Depacketizer h264;
  ostrivel::rtp::H265Depacketizer h265;
  ostrivel::rtp::PictureAssembler pictures;
  ostrivel::rtp::AacHeaderLayout aac;
  ostrivel::rtp::TimestampUnwrapper unwrap;
  uint64_t offset_ms = 0;  // arrival of this track's first packet after the ingest's first
  bool started = false;
  // Parameter sets seen in band, and whether the stream's configuration was set from them.
  std::optional<Bytes> vps, sps, pps;
  bool configured = false;
};

namespace {

void configure_video(ostrivel::sdk::PublisherHandle& pub, IngestTrack& t) {
  if (t.info.codec.kind == TrackCodec::Kind::H265) {
    if (!t.vps || !t.sps || !t.pps) return;
    ostrivel::codec::VideoCodecConfig cfg;
    cfg.codec = VideoCodec::H265;
    cfg.record = ostrivel::codec::build_hevc_decoder_config(t.vps->span(), t.sps->span(), t.pps->span());
    if (auto s = ostrivel::codec::parse_h265_sps(t.sps->span())) {
      cfg.width = s->width;
      cfg.height = s->height;
    }
    pub.set_h265_params(*t.vps, *t.sps, *t.pps);
    pub.set_video_config(std::move(cfg));
  } else {
    if (!t.sps || !t.pps) return;
    ostrivel::codec::VideoCodecConfig cfg;
    cfg.codec = VideoCodec::H264;
    cfg.record = ostrivel::codec::build_avc_decoder_config(t.sps->span(), t.pps->span());
    if (auto s = ostrivel::codec::parse_h264_sps(t.sps->span())) {
      cfg.width = s->width;
      cfg.height = s->height;
    }
    log.debug("RTSP push: Setting video sequence header ({} bytes)", cfg.record->size() + 5);
    pub.set_h264_params(*t.sps, *t.pps);
    pub.set_video_config(std::move(cfg));
  }
  t.configured = true;
}

void configure_audio(ostrivel::sdk::PublisherHandle& pub, IngestTrack& t) {
  ostrivel::codec::AudioCodecConfig cfg;
  cfg.sample_rate = t.info.clock_rate;
  cfg.channels = static_cast<uint8_t>(t.info.channels ? t.info.channels : 1);
  cfg.bits_per_sample = 16;
  if (t.info.codec.kind == TrackCodec::Kind::AAC) {
    cfg.codec = AudioCodec::AAC;
    auto fmtp = ostrivel::rtp::parse_fmtp(t.info.fmtp);
    std::optional<Bytes> asc = ostrivel::rtp::aac_config(fmtp);
    if (!asc) {
      auto made = ostrivel::rtp::make_audio_specific_config(cfg.sample_rate, cfg.channels);
      if (!made.empty()) asc = Bytes(std::move(made));
    }
    if (asc) {
      uint32_t rate = 0;
      uint8_t ch = 0;
      if (ostrivel::rtp::parse_audio_specific_config(asc->span(), rate, ch)) {
        cfg.sample_rate = rate;
        cfg.channels = ch;
      }
      cfg.record = *asc;
      std::vector<uint8_t> seq = {0xAF, 0x00};
      seq.insert(seq.end(), asc->begin(), asc->end());
      pub.set_audio_seq_header(Bytes(std::move(seq)));
    }
    auto num = [&](const char* k, uint32_t def) {
      auto it = fmtp.find(k);
      if (it == fmtp.end()) return def;
      try {
        return static_cast<uint32_t>(std::stoul(it->second));
      } catch (...) {
        return def;
      }
    };
    t.aac.size_length = num("sizelength", 13);
    t.aac.index_length = num("indexlength", 3);
    t.aac.index_delta_length = num("indexdeltalength", 3);
  } else {
    cfg.codec = t.info.codec.kind == TrackCodec::Kind::PCMA ? AudioCodec::PCMA : AudioCodec::PCMU;
  }
  pub.set_audio_config(std::move(cfg));
  t.configured = true;
}

}  // namespace

asio::awaitable<Result<void, RtspError>> RtspSession::receive_rtp() {
  const std::string path = *state_.stream_path;
  std::vector<IngestTrack> tracks;
  for (const auto* st : {&state_.video_track, &state_.audio_track}) {
    if (!*st) continue;
    if ((*st)->info.clock_rate == 0) co_return Err{RtspError::protocol("SDP clock rate of 0")};
    IngestTrack t;
    t.info = (*st)->info;
    t.channel = (*st)->transport.rtp_channel;
    tracks.push_back(std::move(t));
  }
  auto published = manager_->publish_as_plugin(path, "rtsp");
  if (!published) co_return Err{RtspError::stream_not_found(published.error().to_string())};
  ostrivel::sdk::SharedPublisherHandle pub = *published;
  bool has_video = false;
  {
    auto w = pub->write();
    w->set_plugin_name("rtsp");
    w->set_publisher_type("rtsp");
    for (auto& t : tracks) {
      if (t.info.video) {
        w->add_video_track();
        has_video = true;
      } else {
        w->add_audio_track();
      }
    }
    for (auto& t : tracks) {
      auto fmtp = ostrivel::rtp::parse_fmtp(t.info.fmtp);
      if (t.info.video) {
        if (t.info.codec.kind == TrackCodec::Kind::H265) {
          if (auto s = ostrivel::rtp::h265_sprop(fmtp)) t.vps = s->vps, t.sps = s->sps, t.pps = s->pps;
        } else if (auto s = ostrivel::rtp::h264_sprop(fmtp)) {
          t.sps = s->sps;
          t.pps = s->pps;
        }
        configure_video(*w, t);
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
  }
  (void)has_video;
  log.info("RTSP recording started for {}", path);
  // The publisher must speak within the session time-out.
  deadline_armed_ = true;
  touch();

  const auto start = Clock::now();
  bool any_started = false;
  std::vector<ostrivel::rtp::PictureAssembler::Picture> pics;
  ostrivel::codec::NalUnitList nals;
  Result<void, RtspError> result;

  auto on_packet = [&](IngestTrack& t, const ostrivel::rtp::RtpPacket& p) {
    if (!t.started) {
      t.started = true;
      if (!any_started) {
        any_started = true;
      } else {
        t.offset_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      }
    }
    const uint64_t ticks = t.unwrap.unwrap(p.timestamp);
    const Duration at = Duration::from_millis(t.offset_ms + ostrivel::rtp::rtp_ticks_to_millis(ticks, t.info.clock_rate));
    if (!t.info.video) {
      if (t.info.codec.kind == TrackCodec::Kind::AAC) {
        auto units = ostrivel::rtp::depacketize_aac(p.payload, t.aac);
        // Several access units of one packet follow each other at 1024 samples each.
        for (std::size_t i = 0; i < units.size(); ++i) {
          const Duration ut = at + Duration::from_micros(i * 1024ull * 1000000ull / t.info.clock_rate);
          (void)pub->read()->write_audio(ut, units[i]);
        }
      } else if (!p.payload.empty()) {
        (void)pub->read()->write_audio(at, p.payload);
      }
      return;
    }
    const bool hevc = t.info.codec.kind == TrackCodec::Kind::H265;
    nals.clear();
    if (hevc) t.h265.push(p, nals);
    else t.h264.push(p, nals);
    bool params_changed = false;
    for (const auto& n : nals) {
      if (n.empty()) continue;
      if (hevc) {
        const uint8_t type = ostrivel::codec::h265_nal_type(n[0]);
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
    if (params_changed && !t.configured) configure_video(*pub->write(), t);
    pics.clear();
    t.pictures.push(p.timestamp, p.marker, nals, pics);
    for (auto& pic : pics) {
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
      if (!slice) continue;
      const uint64_t pticks = t.unwrap.unwrap(pic.timestamp);
      const Duration pt = Duration::from_millis(t.offset_ms + ostrivel::rtp::rtp_ticks_to_millis(pticks, t.info.clock_rate));
      (void)pub->read()->write_video_nalus(key ? FrameType::IDR : FrameType::P, pt, pt, std::move(pic.nals));
    }
  };

  for (;;) {
    if (in_.size() == 0) {
      auto f = co_await fill(socket_, in_);
      if (!f) {
        result = Err{std::move(f).error()};
        break;
      }
      if (*f == 0) break;
      continue;
    }
    const uint8_t first = in_.data()[0];
    if (first == '$') {
      auto ok = co_await fill_exact(socket_, in_, 4);
      if (!ok) {
        result = Err{std::move(ok).error()};
        break;
      }
      if (!*ok) break;
      const uint8_t channel = in_.data()[1];
      const std::size_t len = (std::size_t{in_.data()[2]} << 8) | in_.data()[3];
      auto body = co_await fill_exact(socket_, in_, 4 + len);
      if (!body) {
        result = Err{std::move(body).error()};
        break;
      }
      if (!*body) break;
      Bytes frame = Bytes::copy_from(in_.data() + 4, len);
      in_.consume(4 + len);
      touch();
      for (auto& t : tracks) {
        if (t.channel != channel) continue;
        auto p = ostrivel::rtp::RtpPacket::parse(frame);
        if (!p) {
          log.debug("Failed to parse RTP packet: {}", p.error());
          break;
        }
        on_packet(t, *p);
        break;
      }
      continue;
    }
    if (first >= 'A' && first <= 'Z') {
      // A request during recording: keep-alives are answered, TEARDOWN ends the recording.
      auto m = co_await read_message(socket_, in_);
      if (!m) {
        result = Err{std::move(m).error()};
        break;
      }
      if (m->status != RawMessage::Status::Message) break;
      auto req = RtspServerRequest::parse(m->head, m->body);
      if (!req) continue;
      log.debug("RTSP {} {}", req->method, req->uri);
      touch();
      RtspServerResponse reply = req->method == "OPTIONS" ? options_response(*req) : session_reply(*req);
      auto w = co_await write_reply(reply);
      if (!w || req->method == "TEARDOWN") {
        end_after_play_ = true;
        break;
      }
      continue;
    }
    // Resynchronise on the next "$", within a bound.
    std::size_t skipped = 0;
    bool found = false;
    while (!found && skipped <= kMaxResyncBytes) {
      const uint8_t* d = in_.data();
      std::size_t i = 0;
      while (i < in_.size() && d[i] != '$' && !(d[i] >= 'A' && d[i] <= 'Z')) ++i;
      skipped += i;
      in_.consume(i);
      if (in_.size() > 0) {
        found = true;
        break;
      }
      auto f = co_await fill(socket_, in_);
      if (!f || *f == 0) break;
    }
    if (!found) {
      log.debug("Skipped {} bytes without finding RTP data, stopping", skipped);
      break;
    }
    log.debug("Skipped {} bytes of non-RTP data", skipped);
  }
  // Every end of a recording gives the stream back.
  pub.reset();
  manager_->unpublish(path);
  log.info("RTSP recording stopped for {}", path);
  co_return result;
}

}  // namespace plugin_rtsp
