#include "webrtc/whep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include <fmt/core.h>

#include "base/log.hpp"
#include "rtp/sdp.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "webrtc/catch_up.hpp"
#include "webrtc/offer.hpp"

namespace plugin_webrtc {
namespace {
namespace asio = boost::asio;
namespace codec = ostrivel::codec;
using ostrivel::Err;
const ostrivel::Logger log{"plugin_webrtc::whep"};

// Waits until the pacer lets media of decoding time `t` go, and takes it; true when it had to
// wait, so that the other track gets its turn before this one goes on.
asio::awaitable<bool> paced(CatchUpPacer& pacer, asio::steady_timer& timer, codec::Duration t) {
  for (bool waited = false;; waited = true) {
    const auto now = CatchUpPacer::Clock::now();
    const auto d = pacer.wait(t, now);
    if (d <= CatchUpPacer::Clock::duration::zero()) {
      pacer.take(t, now);
      co_return waited;
    }
    timer.expires_after(d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::uint32_t rtp_timestamp(codec::Duration t, std::uint32_t rate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ticks = 0;
  if (rate != 0) {
    const std::uint64_t s = t.secs > kMax / rate ? kMax : t.secs * rate;
    const std::uint64_t frac = static_cast<std::uint64_t>(t.nanos) * rate / 1'000'000'000u;
    ticks = s > kMax - frac ? kMax : s + frac;
  }
  return static_cast<std::uint32_t>(ticks);
}

WhepOfferCodecs scan_whep_offer(std::string_view offer) {
  WhepOfferCodecs out;
  auto scanned = scan_offered_codecs(offer);
  out.video_section = scanned.video_section;
  for (auto& c : scanned.codecs) {
    if (c.video && (c.name == "H264" || c.name == "H265")) {
      out.video.push_back({c.payload_type, std::move(c.name), std::move(c.fmtp)});
    } else if (!c.video && (c.name == "OPUS" || c.name == "PCMA" || c.name == "PCMU")) {
      OfferAudioCodec a{c.payload_type, std::move(c.name), c.clock_rate.value_or(48000), 2};
      if (c.channels && *c.channels <= 255) a.channels = static_cast<std::uint8_t>(*c.channels);
      out.audio.push_back(std::move(a));
    }
  }
  return out;
}

ostrivel::Result<WhepChoice, std::string> choose_whep_codecs(const WhepOfferCodecs& offer,
                                                             std::optional<codec::VideoCodec> sv,
                                                             std::optional<codec::AudioCodec> sa,
                                                             std::optional<std::uint8_t> h264_profile) {
  if (sv && *sv != codec::VideoCodec::H264 && *sv != codec::VideoCodec::H265)
    return Err{fmt::format("stream video codec {} cannot be sent over WebRTC", codec::to_string(*sv))};
  auto find_video = [&](std::string_view name) -> const OfferVideoCodec* {
    // Browsers list several H.264 profiles; one in packetization mode 1 is what we send.
    const OfferVideoCodec* first = nullptr;
    const OfferVideoCodec* mode1 = nullptr;
    for (const auto& v : offer.video) {
      if (v.name != name) continue;
      if (name == "H265") return &v;
      if (!first) first = &v;
      if (v.fmtp.find("packetization-mode=1") == std::string::npos) continue;
      if (!mode1) mode1 = &v;
      // The entry whose profile is the stream's own, when the viewer offers it.
      const std::string plid = offered_profile_level_id(v.fmtp);
      if (h264_profile && plid.size() == 6 && plid.substr(0, 2) == fmt::format("{:02x}", *h264_profile)) return &v;
    }
    return mode1 ? mode1 : first;
  };
  WhepChoice c;
  const OfferVideoCodec* v = nullptr;
  if (!offer.video_section) {
    // A viewer that wants no video (data or audio only) gets none.
  } else if (sv) {
    v = find_video(*sv == codec::VideoCodec::H265 ? "H265" : "H264");
    if (!v)
      return Err{fmt::format("the offer has no {} video, which the stream carries",
                             *sv == codec::VideoCodec::H265 ? "H265" : "H264")};
  } else {
    v = find_video("H264");
    if (!v) v = find_video("H265");
    if (!v) return Err{std::string("the offer has no H264 or H265 video")};
  }
  if (v) c.video = *v;
  const std::string want = sa == codec::AudioCodec::PCMA ? "PCMA" : sa == codec::AudioCodec::PCMU ? "PCMU" : "OPUS";
  for (const auto& a : offer.audio)
    if (a.name == want) {
      c.audio = a;
      break;
    }
  if (!c.audio)
    for (const auto& a : offer.audio)
      if (a.name == "OPUS") {
        c.audio = a;
        break;
      }
  if (!c.audio && !offer.audio.empty()) c.audio = offer.audio.front();
  return c;
}

std::string offered_profile_level_id(std::string_view fmtp) {
  auto params = ostrivel::rtp::parse_fmtp(fmtp);
  auto it = params.find("profile-level-id");
  if (it == params.end() || it->second.size() != 6) return {};
  std::string v = it->second;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

std::string h264_answer_fmtp(const std::optional<codec::Bytes>& sps, const std::optional<codec::Bytes>& pps,
                             std::string_view offered_fmtp) {
  std::string plid = "42e01f";
  if (sps && sps->size() >= 4) plid = fmt::format("{:02x}{:02x}{:02x}", (*sps)[1], (*sps)[2], (*sps)[3]);
  // A viewer that offered another profile only takes its own; its decoder gets the stream as it is.
  const std::string offered = offered_profile_level_id(offered_fmtp);
  if (!offered.empty() && offered.substr(0, 2) != plid.substr(0, 2)) plid = offered;
  std::string s = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + plid;
  if (sps && pps && !sps->empty() && !pps->empty())
    s += ";sprop-parameter-sets=" + ostrivel::rtp::base64_encode({sps->data(), sps->size()}) + "," +
         ostrivel::rtp::base64_encode({pps->data(), pps->size()});
  return s;
}

asio::awaitable<void> whep_media_sender(WhepSenderConfig cfg) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& path = cfg.stream_path;
  auto& pc = cfg.peer;
  auto ex = co_await asio::this_coro::executor;

  // Start reading only once media can go out, so the viewer begins at the newest keyframe.
  const auto deadline = std::chrono::steady_clock::now() + cfg.connect_limit;
  while (pc->state() != transport::PeerState::Connected) {
    if (transport::is_final(pc->state()) || std::chrono::steady_clock::now() >= deadline) {
      log.info("WHEP media sender ended for {} before the connection was up", path);
      co_return;
    }
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "webrtc";
  auto subscribed = cfg.manager->subscribe(path, opts);
  if (!subscribed) {
    // A stream that ended between the viewer's offer and now is an ordinary end: the viewer had
    // its answer, and the closed connection tells it the rest.
    if (!cfg.manager->has_stream(path))
      log.info("WHEP media sender ended for {} (the stream ended before the viewer's media began)", path);
    else
      log.error("WHEP media sender error: {}",
                WebRtcError::stream_not_found("Failed to subscribe: " + subscribed.error().to_string()).to_string());
    pc->close();
    co_return;
  }
  auto sub = *subscribed;
  const std::string audio_name = cfg.audio ? cfg.audio->name : "";
  sub->set_opus_passthrough(audio_name == "OPUS");
  auto publisher = cfg.manager->get_publisher(path);
  log.info("WHEP starting media sender for {} (video={}, audio={})", path, codec::to_string(cfg.video),
           audio_name.empty() ? "none" : audio_name);

  // A viewer's PLI only goes on to the source. The viewer keeps getting every frame meanwhile:
  // its decoder recovers from the frames that follow or at the next keyframe, and a source that
  // never answers (or answers late) must not leave the picture standing until then.
  {
    std::weak_ptr<StreamMedia> weak_media = cfg.media;
    pc->on_keyframe_request([weak_media] {
      if (auto m = weak_media.lock()) m->request_keyframe();
    });
  }

  auto params = [&]() -> ParameterSetList {
    if (!publisher) return {};
    auto rec = publisher->read()->decoder_config();
    if (!rec) return {};
    return parameter_sets_from_record(cfg.video, {rec->data(), rec->size()});
  };
  auto asc = [&]() -> std::optional<codec::Bytes> {
    if (!publisher) return std::nullopt;
    auto h = publisher->read()->audio_seq_header();
    if (!h || h->size() <= 2) return std::nullopt;
    return h->slice_from(2);
  };

  std::uint64_t video_frames = 0, video_packets = 0, audio_frames = 0;
  bool incompatible_warned = false, converter_warned = false, sending_video = false, bframes_warned = false;
  std::string why = "stream ended";
  std::vector<std::uint8_t> g711;  // G.711 samples short of a whole 20 ms packet
  std::uint32_t g711_ts = 0;       // RTP time of g711's first sample
  bool g711_started = false;
  asio::steady_timer tick(ex);
  // Only the pictures the stream held at the join are ever held back: live pictures come slower
  // than the pacer lets them go.
  CatchUpPacer pacer;
  asio::steady_timer pace_timer(ex);
  // The sound the stream held at the join is not sent: a browser keeps every bit of it, plays
  // it seconds behind live and holds its pictures back to match. The pictures since the
  // keyframe catch up to where the sound begins.
  bool audio_at_live_edge = false;
  std::uint64_t audio_skipped = 0;

  for (bool run = true; run;) {
    if (transport::is_final(pc->state())) {
      why = fmt::format("connection {}", transport::to_string(pc->state()));
      break;
    }
    bool any = false;
    for (int n = 0; n < 64 && run && cfg.send_video; ++n) {
      auto v = sub->read_video();
      if (!v || !*v) break;
      any = true;
      const auto& fr = *v;
      ++video_frames;
      const codec::VideoCodec fc = fr->video_config ? fr->video_config->codec : codec::VideoCodec::H264;
      // Never sent under the other codec's payload format.
      if (fc != cfg.video) continue;
      const bool key = fr->is_keyframe();
      if (key) sending_video = true;
      if (!sending_video) continue;
      // Frames presented after later ones: browser decoders (one picture out per picture in)
      // fail on them and keep asking for keyframes. Said once; the frames still go out.
      if (!bframes_warned && fr->pts != fr->dts) {
        bframes_warned = true;
        log.warn("WHEP stream {} has B-frames, which browsers cannot decode smoothly; publish it without B-frames", path);
      }
      const bool held = co_await paced(pacer, pace_timer, fr->dts);
      auto payloads = cfg.media->video(fr, cfg.video, params);
      const std::uint32_t ts = rtp_timestamp(fr->pts, 90000);
      if (auto r = pc->send_rtp_frame(transport::MediaKind::Video, ts, *payloads); !r) {
        log.info("Video track closed for {}: {}", path, r.error().to_string());
        why = "video track closed";
        run = false;
        break;
      }
      video_packets += payloads->size();
      if (held) break;
    }
    if (cfg.audio && !audio_at_live_edge && sub->audio_ready()) {
      audio_at_live_edge = true;
      for (; sub->audio_lag() > 1 && sub->read_audio(); ++audio_skipped) {
      }
      if (audio_skipped > 0)
        log.debug("WHEP viewer of {} starts its sound at the live edge, {} older audio frames not sent", path,
                  audio_skipped);
    }
    for (int n = 0; n < 256 && run && cfg.audio; ++n) {
      auto a = sub->read_audio();
      if (!a) break;
      any = true;
      const auto ac = a->audio_config ? std::optional(a->audio_config->codec) : std::nullopt;
      auto send = [&](std::uint32_t ts, const codec::Bytes& data) {
        auto r = pc->send_rtp(transport::MediaKind::Audio, false, ts, {}, data);
        if (!r) {
          log.info("Audio track closed for {}: {}", path, r.error().to_string());
          why = "audio track closed";
          run = false;
          return false;
        }
        ++audio_frames;
        return true;
      };
      if (ac == codec::AudioCodec::Opus && audio_name == "OPUS") {
        send(rtp_timestamp(a->pts, 48000), a->data);
      } else if (ac == codec::AudioCodec::AAC && audio_name == "OPUS") {
        std::string err;
        auto pk = cfg.media->opus_from_aac(a, asc, &err);
        if (!err.empty() && !converter_warned) {
          converter_warned = true;
          log.warn("WHEP: Failed to initialize AAC->Opus transcoder for {}: {}. Skipping AAC audio.", path, err);
        }
        if (pk)
          for (const auto& [ts, data] : pk->packets)
            if (!send(ts, data)) break;
      } else if ((ac == codec::AudioCodec::PCMA && audio_name == "PCMA") ||
                 (ac == codec::AudioCodec::PCMU && audio_name == "PCMU")) {
        // Re-cut into 20 ms packets (one byte per sample), the ptime WebRTC peers expect; the
        // rest waits for the next frame unless the source's time jumps.
        const std::uint32_t ts = rtp_timestamp(a->pts, cfg.audio->clock_rate);
        const std::size_t block = std::max<std::uint32_t>(cfg.audio->clock_rate / 50, 1);
        const auto drift = static_cast<std::int32_t>(ts - (g711_ts + static_cast<std::uint32_t>(g711.size())));
        const auto limit = static_cast<std::int32_t>(cfg.audio->clock_rate / 5);
        if (!g711_started || drift > limit || drift < -limit) {
          g711.clear();
          g711_ts = ts;
          g711_started = true;
        }
        g711.insert(g711.end(), a->data.data(), a->data.data() + a->data.size());
        std::size_t at = 0;
        for (; g711.size() - at >= block; at += block) {
          // This viewer's own cut of the samples: the history holds its copy.
          if (!send(g711_ts, codec::Bytes::copy_from(g711.data() + at, block))) break;
          g711_ts += static_cast<std::uint32_t>(block);
        }
        g711.erase(g711.begin(), g711.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (!incompatible_warned) {
        incompatible_warned = true;
        log.warn("WHEP: Skipping incompatible audio codec for {}. Output={}, source={}", path, audio_name,
                 ac ? std::string(codec::to_string(*ac)) : std::string("None"));
      }
    }
    if (!run) break;
    if (sub->is_closed()) {
      why = "subscriber stopped";
      break;
    }
    if (any) continue;
    // The connection's end is noticed within the tick even while the stream is idle.
    tick.expires_after(std::chrono::milliseconds(200));
    // as_tuple: the timer cancelled by new data must not unwind as an exception each time.
    auto w = co_await (sub->wait_for_data() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (w.index() == 0 && !std::get<0>(w)) {
      log.info("WHEP subscriber wait error for {}: {}", path, std::get<0>(w).error().to_string());
      why = "subscriber stopped";
      break;
    }
  }
  pc->on_keyframe_request(nullptr);
  cfg.manager->unsubscribe(path, *sub);
  // A viewer whose stream has ended learns it from the closed connection, and its session goes.
  pc->close();
  log.info("WHEP media sender ended for {} ({}; total: {} video frames/{} packets, {} audio frames)", path, why,
           video_frames, video_packets, audio_frames);
}

}  // namespace plugin_webrtc
