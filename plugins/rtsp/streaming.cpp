// Playback: one subscriber per PLAY, every ready frame's packets in one gathered write.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/core.h>

#include "base/async/hangup.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "rtp/packet.hpp"
#include "rtp/packetizer.hpp"
#include "rtp/rtcp.hpp"
#include "rtsp/codec_utils.hpp"
#include "rtsp/session.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_rtsp {
namespace {

namespace asio = boost::asio;
using ostrivel::codec::AudioCodec;
using ostrivel::codec::Bytes;
using ostrivel::codec::VideoCodec;
using ostrivel::rtp::TrackCodec;
const ostrivel::Logger log{"plugin_rtsp::session::streaming"};

// One packet of a batch: its header bytes live in the batch's `heads`, its body in a frame.
struct Piece {
  std::size_t head_off;
  std::size_t head_len;
  const uint8_t* body;
  std::size_t body_len;
  const UdpTrackSocket* udp;  // null: interleaved on the connection
};

// Sender reports go out this often while playing.
constexpr auto kSenderReportInterval = std::chrono::seconds(2);

// What a track's sender reports tell: how much was sent, and the time of the latest packet.
struct SentCount {
  uint32_t packets = 0;
  uint32_t octets = 0;
  bool any = false;
  uint32_t last_rtp = 0;
  SessionMicros last_at{0};  // on the session's clock
};

// One wall clock for every track of the playback: session time `at` was sent at `wall`.
struct WallAnchor {
  std::chrono::system_clock::time_point wall;
  SessionMicros at;
  std::chrono::system_clock::time_point when(SessionMicros t) const {
    return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - at);
  }
};

bool complete(const StreamParameterSets& sets, VideoCodec codec) {
  return sets.sps && sets.pps && (codec != VideoCodec::H265 || sets.vps);
}

bool same_sets(const StreamParameterSets& a, const StreamParameterSets& b) {
  return a.vps == b.vps && a.sps == b.sps && a.pps == b.pps;
}

// Whether a key frame carries its own parameter sets (an Annex-B source repeats them in band).
bool carries_parameter_sets(const ostrivel::codec::NalUnitList& nals, VideoCodec codec) {
  bool vps = false, sps = false, pps = false;
  for (const auto& n : nals) {
    if (n.size() == 0) continue;
    if (codec == VideoCodec::H265) {
      const unsigned type = (n[0] >> 1) & 0x3F;
      vps = vps || type == 32;
      sps = sps || type == 33;
      pps = pps || type == 34;
    } else {
      const unsigned type = n[0] & 0x1F;
      sps = sps || type == 7;
      pps = pps || type == 8;
    }
  }
  return sps && pps && (codec != VideoCodec::H265 || vps);
}

}  // namespace

StreamParameterSets RtspSession::key_frame_sets(const ostrivel::codec::AVFrame& frame, VideoCodec codec,
                                                const std::string& path) {
  // The configuration the frame was stored under, else the stream's sequence header as it is now.
  StreamParameterSets sets;
  if (frame.video_config && frame.video_config->record) sets = parameter_sets_of(codec, *frame.video_config->record);
  if (complete(sets, codec)) return sets;
  if (auto pub = manager_->get_publisher(path)) {
    auto h = pub->read();
    if (auto rec = h->decoder_config()) sets = parameter_sets_of(codec, *rec);
  }
  return sets;
}

void RtspSession::bound_send_buffer() {
  std::uint64_t bits = 0;
  const std::string& path = *state_.stream_path;
  if (state_.video_track)
    if (auto t = manager_->video_track(path)) bits += t->bps();
  if (state_.audio_track)
    if (auto t = manager_->audio_track(path)) bits += t->bps();
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(player_send_buffer(bits))), ec);
  if (ec) log.debug("RTSP session {}: send buffer not bounded: {}", number_, ec.message());
}

asio::awaitable<void> RtspSession::play_control() {
  for (;;) {
    // Interleaved RTCP from the player ("$", channel, length, packet) is skipped.
    if (in_.size() == 0) {
      // A player's connection is seldom read: no buffer is held while nothing has arrived.
      in_.shrink();
      boost::system::error_code wec;
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, wec));
      auto f = co_await fill(socket_, in_);
      if (!f || *f == 0) break;
      continue;
    }
    if (in_.data()[0] == '$') {
      if (!co_await skip_interleaved()) break;
      continue;
    }
    auto m = co_await read_message(socket_, in_);
    if (!m) break;
    std::string reply;
    bool stop = false;
    if (m->status == RawMessage::Status::BadLength) {
      // Nothing after this request can be read as one: the playback and the connection end.
      if (client_lines().first(client_ip_.to_string(), "invalid length"))
        log.warn("RTSP session {}: invalid Content-Length, closing", number_);
      reply = bad_length_response(m->head).to_bytes();
      stop = true;
      end_after_play_ = true;
    } else {
      if (m->status != RawMessage::Status::Message) break;
      if (m->head.size() <= 2 && m->body.empty()) continue;
      auto req = RtspServerRequest::parse(m->head, m->body);
      if (!req) {
        if (client_lines().first(client_ip_.to_string(), "unreadable request"))
          log.warn("Failed to parse RTSP request: {}", req.error().to_string());
        continue;
      }
      log.debug("RTSP {} {}", req->method, ostrivel::sdk::mask_url_secrets(req->uri));
      const std::string& method = req->method;
      const bool ours = !names_other_session(*req);
      if (ours) touch();
      if (!ours) {
        reply = session_not_found(*req).to_bytes();
      } else if (method == "OPTIONS") {
        reply = options_response(*req).to_bytes();
      } else if (method == "GET_PARAMETER" || method == "PLAY") {
        reply = session_reply(*req).to_bytes();
      } else if (method == "TEARDOWN") {
        reply = session_reply(*req).to_bytes();
        stop = true;
        end_after_play_ = true;
      } else if (method == "PAUSE") {
        reply = session_reply(*req).to_bytes();
        stop = true;
        state_.state = SessionState::Ready;
      } else {
        auto r = RtspServerResponse::make(455, "Method Not Valid in This State");
        r.with_cseq(req->cseq().value_or(0));
        reply = r.to_bytes();
      }
    }
    // One writer at a time: while the egress writes, the reply waits for it in pending_out_.
    if (egress_writing_) {
      pending_out_ += reply;
    } else {
      control_writing_ = true;
      boost::system::error_code ec;
      co_await asio::async_write(socket_, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
      control_writing_ = false;
      if (ec) break;
    }
    if (stop) {
      // The egress's write in progress ends whole: an interleaved packet cut short would run into
      // the replies that follow. A reply it has still to write goes out alone: nothing of the
      // playback follows the answer that ends it.
      playback_ending_ = true;
      while (!pending_out_.empty() || egress_writing_)
        co_await ostrivel::async::sleep_for(std::chrono::milliseconds(2));
      co_return;
    }
  }
  end_after_play_ = true;
}

asio::awaitable<void> RtspSession::read_rtcp(const std::optional<UdpTrackSocket>& udp, const SetupTrack* track,
                                             ReceiverReports& reports) {
  if (!udp || !udp->rtcp || !track || track->transport.tcp) {
    // Nothing to read on this track: wait until the playback ends.
    co_await ostrivel::async::sleep_for(std::chrono::hours(24 * 365));
    co_return;
  }
  const char* kind = track->info.video ? "video" : "audio";
  std::array<uint8_t, 1500> buf;
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await udp->rtcp->async_receive_from(asio::buffer(buf), from,
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A failed read is tried again after a pause, so that a lasting error cannot spin.
      co_await ostrivel::async::sleep_for(std::chrono::milliseconds(100));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    // Anyone may send to the port; only the player's own reports count.
    if (from.address() != udp->client.address()) continue;
    const auto m = ostrivel::rtp::parse_rtcp({buf.data(), n});
    if (m.reports.empty()) continue;
    ++reports.count;
    touch();
    for (const auto& r : m.reports) {
      for (const auto& b : r.blocks) {
        if (b.ssrc != track->ssrc) continue;
        log.trace("RTSP receiver report on the {} track: fraction_lost={}/256, lost={}, jitter={}", kind,
                  b.fraction_lost, b.packets_lost, b.jitter);
      }
    }
  }
}

asio::awaitable<Result<void, RtspError>> RtspSession::stream_rtp() {
  using namespace asio::experimental::awaitable_operators;
  const std::string path = *state_.stream_path;
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "rtsp";
  opts.buffer_time = ostrivel::codec::Duration::from_secs(2);
  opts.keyframe_wait = ostrivel::codec::Duration::from_secs(30);
  opts.video = state_.video_track.has_value();
  opts.audio = state_.audio_track.has_value();
  // Waiting for a stream that is not there (or not yet at a key frame) is not playing: at a
  // full cap the connection may give way meanwhile.
  mark_idle();
  // Each start sends the stream from its last key frame: a client that pauses and plays again
  // and again gets one such start a second, as a player that reconnects would.
  if (const auto since = std::chrono::steady_clock::now() - last_play_start_; since < kPlayRestartPace)
    co_await ostrivel::async::sleep_for(kPlayRestartPace - since);
  last_play_start_ = std::chrono::steady_clock::now();
  auto op = manager_->subscribe_async(path, opts);
  // The connection is not read while the player waits for its stream: a peer that leaves
  // meanwhile is seen at once, not when the wait ends.
  ostrivel::async::HangupWatch watch(socket_);
  auto subscribed = co_await std::move(op);
  if (watch.stop()) {
    if (subscribed) manager_->unsubscribe(path, **subscribed);
    end_after_play_ = true;
    co_return Result<void, RtspError>{};
  }
  if (!subscribed) co_return Err{RtspError::stream_not_found(subscribed.error().to_string())};
  // A UDP player plays while it keeps its session alive; an interleaved one while it takes what
  // is sent, from its first write on.
  if ((state_.video_track && state_.video_track->transport.tcp) || (state_.audio_track && state_.audio_track->transport.tcp))
    mark_busy_for(kTakingWindow);
  else
    mark_busy();
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub = *subscribed;
  // The subscription is given back however the playback ends, shutdown included.
  struct Unsubscribe {
    ostrivel::sdk::StreamManager& m;
    const std::string& path;
    ostrivel::sdk::SubscriberHandle& sub;
    ~Unsubscribe() { m.unsubscribe(path, sub); }
  } unsubscribe{*manager_, path, *sub};
  // A client that pauses and plays again and again writes these once, then they are counted.
  repeats_.info(log, "RTSP streaming started for {}, video_track={}, audio_track={}, scale={}", path,
           state_.video_track.has_value(), state_.audio_track.has_value(), state_.scale);

  const bool any_udp = (state_.video_track && !state_.video_track->transport.tcp) ||
                       (state_.audio_track && !state_.audio_track->transport.tcp);
  const bool any_tcp = (state_.video_track && state_.video_track->transport.tcp) ||
                       (state_.audio_track && state_.audio_track->transport.tcp);
  // A UDP player must send keep-alives (requests or RTCP); a TCP player also counts as alive
  // while its connection takes the media.
  tcp_play_ = !any_udp;
  if (any_tcp) bound_send_buffer();
  touch();
  in_.shrink();
  pending_out_.clear();
  egress_writing_ = control_writing_ = playback_ending_ = false;

  // Sequence numbers go on from the session's previous run: a player that resumes keeps its
  // receiver's state, and packets numbered from 0 again would be older than the last it had.
  ostrivel::rtp::RtpSender& vs = video_sender_;
  ostrivel::rtp::RtpSender& as = audio_sender_;
  if (state_.video_track) vs.ssrc = state_.video_track->ssrc, vs.payload_type = state_.video_track->info.payload_type;
  if (state_.audio_track) as.ssrc = state_.audio_track->ssrc, as.payload_type = state_.audio_track->info.payload_type;
  // Scale above 1 thins the video to keyframes once it runs above 60 pictures a second (at
  // once above 4); below 1 pictures are paced at their media time divided by the scale.
  const double scale = state_.scale;
  bool dropping = scale > 4.0;
  uint32_t frames_in_window = 0;
  auto window_start = std::chrono::steady_clock::now();
  std::optional<std::pair<std::chrono::steady_clock::time_point, ostrivel::codec::Duration>> pace_origin;
  auto cache = caches_->for_stream(path);

  auto egress = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> heads;
    std::vector<Piece> pieces;
    std::vector<ostrivel::sdk::FramePtr> held;
    std::vector<StreamPacketCache::Payloads> held_payloads;
    std::vector<asio::const_buffer> bufs;
    ostrivel::rtp::RtpPayloads payloads;
    ostrivel::codec::NalUnitList with_params;
    // The parameter sets this player has in band, and the configuration of the frames they were
    // found for: a key frame of another configuration (a new sequence header, a new publisher
    // after a gap) looks again, and its sets go in front of it when they are new to the player.
    StreamParameterSets sent_sets;
    bool params_sent = false;
    std::shared_ptr<const ostrivel::codec::VideoCodecConfig> sets_config;
    bool warned_sets = false;
    uint64_t frames_sent = 0;
    std::string control_out;

    SentCount video_sent, audio_sent;
    std::optional<WallAnchor> anchor;
    auto next_report = std::chrono::steady_clock::now();
    // RTCP for UDP players: from the track's RTCP port to the player's, after the connection's
    // write.
    struct UdpRtcp {
      std::shared_ptr<asio::ip::udp::socket> from;
      asio::ip::udp::endpoint to;
      std::vector<uint8_t> bytes;
    };
    std::vector<UdpRtcp> udp_rtcp;
    std::vector<uint8_t> report;

    auto count = [&](SentCount& c, const ostrivel::rtp::RtpPayload& p, uint32_t ts, SessionMicros at) {
      ++c.packets;
      c.octets += static_cast<uint32_t>(p.prefix_len + p.body.size());
      c.any = true;
      c.last_rtp = ts;
      c.last_at = at;
      if (!anchor) anchor = WallAnchor{std::chrono::system_clock::now(), at};
    };
    // A sender report (and with `bye` a BYE) of each track that sent anything, queued in this
    // batch for TCP players and in udp_rtcp for UDP ones.
    auto queue_rtcp = [&](bool bye) {
      for (const auto* track : {&state_.video_track, &state_.audio_track}) {
        if (!*track) continue;
        const SetupTrack& t = **track;
        const SentCount& c = t.info.video ? video_sent : audio_sent;
        report.clear();
        if (c.any && anchor)
          ostrivel::rtp::append_sender_report(
              report, {t.ssrc, ostrivel::rtp::ntp_time(anchor->when(c.last_at)), c.last_rtp, c.packets, c.octets});
        if (bye) ostrivel::rtp::append_bye(report, t.ssrc);
        if (report.empty()) continue;
        if (t.transport.tcp) {
          const std::size_t off = heads.size();
          heads.push_back('$');
          heads.push_back(t.transport.rtcp_channel);
          heads.push_back(static_cast<uint8_t>(report.size() >> 8));
          heads.push_back(static_cast<uint8_t>(report.size()));
          heads.insert(heads.end(), report.begin(), report.end());
          pieces.push_back({off, heads.size() - off, nullptr, 0, nullptr});
        } else if (const auto& udp = t.info.video ? state_.video_udp : state_.audio_udp; udp && t.transport.client_rtcp_port) {
          udp_rtcp.push_back({udp->rtcp, asio::ip::udp::endpoint(udp->client.address(), t.transport.client_rtcp_port),
                              report});
        }
      }
    };
    auto send_udp_rtcp = [&]() -> asio::awaitable<void> {
      for (const auto& [from, to, bytes] : udp_rtcp) {
        boost::system::error_code ec;
        co_await from->async_send_to(asio::buffer(bytes), to, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) log.debug("RTCP send error to {}:{}: {}", to.address().to_string(), to.port(), ec.message());
      }
      udp_rtcp.clear();
    };

    // The place is busy for the window from the moment the player was last found with nothing
    // waiting for it; renewed at most once a second, so a player's writes cost it next to nothing.
    auto renewed = std::chrono::steady_clock::time_point{};
    auto renew_place = [&](std::chrono::steady_clock::time_point caught_up) {
      const auto now = std::chrono::steady_clock::now();
      if (now - renewed < std::chrono::seconds(1)) return;
      const auto left = caught_up + kTakingWindow - now;
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      renewed = now;
      mark_busy_for(left);
    };

    auto add = [&](const ostrivel::rtp::RtpPayload& p, const SetupTrack& t, ostrivel::rtp::RtpSender& s, uint32_t ts,
                   const std::optional<UdpTrackSocket>& udp) {
      const std::size_t off = heads.size();
      const bool tcp = t.transport.tcp;
      if (!tcp && !udp) return;
      if (tcp) {
        const std::size_t len = ostrivel::rtp::kRtpHeaderSize + p.size();
        heads.push_back('$');
        heads.push_back(t.transport.rtp_channel);
        heads.push_back(static_cast<uint8_t>(len >> 8));
        heads.push_back(static_cast<uint8_t>(len));
      }
      heads.resize(heads.size() + ostrivel::rtp::kRtpHeaderSize);
      s.next_header(heads.data() + heads.size() - ostrivel::rtp::kRtpHeaderSize, p.marker, ts);
      heads.insert(heads.end(), p.prefix.begin(), p.prefix.begin() + p.prefix_len);
      pieces.push_back({off, heads.size() - off, p.body.data(), p.body.size(), tcp ? nullptr : &*udp});
    };

    for (;;) {
      if (control_writing_) {
        // A reply is on its way out; the frames wait for it.
        co_await ostrivel::async::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      heads.clear();
      pieces.clear();
      held.clear();
      held_payloads.clear();
      control_out.swap(pending_out_);
      pending_out_.clear();
      // Replies taken are this batch's to write: until they are out, further ones wait behind
      // them, and the playback does not end under a write in progress.
      if (!control_out.empty()) egress_writing_ = true;
      if (state_.video_track && !playback_ending_) {
        const SetupTrack& t = *state_.video_track;
        for (int n = 0; n < 64; ++n) {
          auto v = sub->read_video();
          if (!v || !*v) break;
          const auto& fr = *v;
          ++frames_sent;
          const VideoCodec codec = fr->video_config ? fr->video_config->codec : VideoCodec::H264;
          if ((codec == VideoCodec::H265) != (t.info.codec.kind == TrackCodec::Kind::H265)) continue;
          if (codec != VideoCodec::H264 && codec != VideoCodec::H265) continue;
          const bool key = fr->is_keyframe();
          if (scale > 1.0) {
            ++frames_in_window;
            const auto now = std::chrono::steady_clock::now();
            if (now - window_start >= std::chrono::seconds(1)) {
              if (frames_in_window > 60) dropping = true;
              frames_in_window = 0;
              window_start = now;
            }
            if (dropping && !key) {
              log.trace("RTSP dropping frame #{} (scale={}, is_idr={})", frames_sent, scale, key);
              continue;
            }
          } else if (scale > 0.0 && scale < 1.0) {
            const auto now = std::chrono::steady_clock::now();
            if (!pace_origin) {
              pace_origin.emplace(now, fr->pts);
            } else {
              const double media = (fr->pts - pace_origin->second).as_secs_f64() / scale;
              const double wall = std::chrono::duration<double>(now - pace_origin->first).count();
              if (media > wall) co_await ostrivel::async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(media - wall, 0.5))));
            }
          }
          const auto* nals = fr->payload.nal_units();
          if (!nals) continue;
          const auto offset = clock_.place(ClockTrack::Video, fr->dts, key, std::chrono::steady_clock::now());
          if (!offset) continue;
          const SessionMicros at = SessionClock::micros(fr->pts) + *offset;
          const ostrivel::codec::NalUnitList* list = nals;
          if (key && (!params_sent || fr->video_config != sets_config)) {
            // Parameter sets go in front of the first key frame of each configuration; players may
            // not have read the SDP's, and the SDP may be an earlier publisher's. They are read now,
            // as this key frame comes, never taken as sent without them.
            if (carries_parameter_sets(*nals, codec)) {
              params_sent = true;
              sets_config = fr->video_config;
              sent_sets = {};
            } else if (auto sets = key_frame_sets(*fr, codec, path); complete(sets, codec)) {
              if (!params_sent || !same_sets(sets, sent_sets)) {
                with_params.clear();
                if (sets.vps) with_params.push_back(*sets.vps);
                with_params.push_back(*sets.sps);
                with_params.push_back(*sets.pps);
                for (const auto& n2 : *nals) with_params.push_back(n2);
                list = &with_params;
              }
              params_sent = true;
              sets_config = fr->video_config;
              sent_sets = std::move(sets);
            } else if (!std::exchange(warned_sets, true)) {
              log.warn("RTSP: No SPS/PPS found in video sequence header");
            }
          }
          const uint32_t ts = session_rtp_time(t.rtp_base, at, t.info.clock_rate);
          if (list == &with_params) {
            // This player's first picture, with the parameter sets in front: its own packets.
            payloads.clear();
            ostrivel::rtp::packetize_access_unit(codec, *list, payloads);
            auto keep = std::make_shared<ostrivel::codec::AVFrame>();
            keep->payload = ostrivel::codec::FramePayload::from_nal_units(with_params, codec);
            held.push_back(keep);
            for (const auto& p : payloads) add(p, t, vs, ts, state_.video_udp), count(video_sent, p, ts, at);
          } else {
            auto shared = cache->get(fr, [&](ostrivel::rtp::RtpPayloads& out) {
              ostrivel::rtp::packetize_access_unit(codec, *nals, out);
            });
            for (const auto& p : *shared) add(p, t, vs, ts, state_.video_udp), count(video_sent, p, ts, at);
            held_payloads.push_back(std::move(shared));
          }
          held.push_back(fr);
        }
      }
      if (state_.audio_track && !playback_ending_) {
        const SetupTrack& t = *state_.audio_track;
        for (int n = 0; n < 256; ++n) {
          auto a = sub->read_audio();
          if (!a) break;
          const AudioCodec codec = a->audio_config ? a->audio_config->codec : AudioCodec::AAC;
          payloads.clear();
          if (t.info.codec.kind == TrackCodec::Kind::AAC && codec == AudioCodec::AAC) {
            ostrivel::rtp::packetize_aac(a->data, payloads);
          } else if ((t.info.codec.kind == TrackCodec::Kind::PCMA || t.info.codec.kind == TrackCodec::Kind::PCMU) &&
                     (codec == AudioCodec::PCMA || codec == AudioCodec::PCMU || codec == AudioCodec::G711)) {
            ostrivel::rtp::packetize_raw_audio(a->data, payloads);
          }
          if (payloads.empty()) continue;
          const auto offset = clock_.place(ClockTrack::Audio, a->pts, false, std::chrono::steady_clock::now());
          if (!offset) continue;
          const SessionMicros at = SessionClock::micros(a->pts) + *offset;
          const uint32_t ts = session_rtp_time(t.rtp_base, at, t.info.clock_rate);
          for (const auto& p : payloads) add(p, t, as, ts, state_.audio_udp), count(audio_sent, p, ts, at);
          held.push_back(a);
        }
      }
      if (!pieces.empty()) {
        if (const auto now = std::chrono::steady_clock::now(); now >= next_report) {
          next_report = now + kSenderReportInterval;
          queue_rtcp(false);
        }
      }
      if (pieces.empty() && control_out.empty()) {
        // A UDP player that stops sending keep-alives is ended by the session's watchdog.
        egress_waiting_ = true;
        auto w = co_await sub->wait_for_data();
        egress_waiting_ = false;
        // Nothing waited for the player: it plays, whatever the stream's pause.
        if (any_tcp) renew_place(std::chrono::steady_clock::now());
        if (tcp_play_) touch();
        if (!w) {
          log.info("RTSP streaming ended for {} (wait_for_frames error), sent {} frames", path, frames_sent);
          // The stream's end: a last report and BYE, so players (over UDP too) that end with the
          // stream do. The session outlives it: it reads its requests again, paused as it were,
          // and a PLAY plays the stream's next publisher. A player stopped from here while its
          // stream goes on is ended with its connection. A reply on its way out goes first.
          if (manager_->has_stream(path)) end_after_play_ = true;
          queue_rtcp(true);
          while (control_writing_) co_await ostrivel::async::sleep_for(std::chrono::milliseconds(2));
          bufs.clear();
          for (const auto& p : pieces) bufs.emplace_back(heads.data() + p.head_off, p.head_len);
          if (!bufs.empty()) {
            boost::system::error_code ec;
            co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) end_after_play_ = true;
          }
          co_await send_udp_rtcp();
          co_return;
        }
        continue;
      }
      // Everything for the connection leaves in one gathered write, replies first.
      bufs.clear();
      if (!control_out.empty()) bufs.emplace_back(control_out.data(), control_out.size());
      for (const auto& p : pieces) {
        if (p.udp) continue;
        bufs.emplace_back(heads.data() + p.head_off, p.head_len);
        if (p.body_len) bufs.emplace_back(p.body, p.body_len);
      }
      if (!bufs.empty()) {
        boost::system::error_code ec;
        egress_writing_ = true;
        const auto began = std::chrono::steady_clock::now();
        co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
        egress_writing_ = false;
        control_out.clear();
        if (ec) {
          log.debug("Send RTP error: {}", RtspError::io(ec).to_string());
          end_after_play_ = true;
          co_return;
        }
        if (tcp_play_) touch();
        // Everything that was ready when this write began is taken: the player plays for the
        // window from then. One that takes less than its stream falls behind until a write
        // outlasts the window, and then may give way at a full cap.
        if (any_tcp) renew_place(began);
      }
      co_await send_udp_rtcp();
      for (const auto& p : pieces) {
        if (!p.udp) continue;
        std::array<asio::const_buffer, 2> b{asio::const_buffer(heads.data() + p.head_off, p.head_len),
                                            asio::const_buffer(p.body, p.body_len)};
        boost::system::error_code ec;
        co_await p.udp->socket->async_send_to(b, p.udp->client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) log.debug("UDP send error to {}:{}: {}", p.udp->client.address().to_string(), p.udp->client.port(),
                          ec.message());
      }
    }
  };

  const SetupTrack* video_track = state_.video_track ? &*state_.video_track : nullptr;
  const SetupTrack* audio_track = state_.audio_track ? &*state_.audio_track : nullptr;
  co_await (egress() || play_control() || read_rtcp(state_.video_udp, video_track, video_reports_) ||
            read_rtcp(state_.audio_udp, audio_track, audio_reports_));
  if (any_udp)
    log.debug("RTSP receiver reports for {}: video={}, audio={}", path, video_reports_.count, audio_reports_.count);
  repeats_.info(log, "RTSP streaming stopped for {}", path);
  co_return Result<void, RtspError>{};
}

}  // namespace plugin_rtsp
