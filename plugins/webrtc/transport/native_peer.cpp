/*
 * Answers a WebRTC offer and then runs the connection it describes. The factory resolves the ICE
 * servers and makes a peer on a strand of its own; the peer negotiates there, creating the ICE
 * agent, DTLS and the RTP state of the accepted sections. After that each datagram enters at one
 * place and is sorted into DTLS or media, and the end of the DTLS handshake switches on SRTP, the
 * periodic loops and SCTP. Senders on other threads share this state under one recursive mutex.
 * Closed and Failed are final: the layers are closed once and the loops end at their next tick.
 */
#include "transport/native_peer.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include <fmt/core.h>

#include "base/log.hpp"
#include "transport/dtls.hpp"
#include "transport/rtcp.hpp"
#include "transport/rtp_repair.hpp"
#include "transport/rtp_session.hpp"
#include "transport/srtp.hpp"
#include "transport/sctp.hpp"

namespace plugin_webrtc::transport {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_webrtc::transport"};

// The generator is per thread, so it needs no lock, and is seeded from the system once per thread.
// Its numbers serve as SSRCs and first sequence numbers, not as keys.
std::uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// One accepted audio or video section with its RTP state.
struct MediaSectionState {
  // What the answer promised for this section. The info stays as negotiated except for
  // remote_ssrc, which follows the packets that arrive.
  NegotiatedMedia info;
  // Exactly one of out and in is set, by the direction of the media plan, so testing for one of
  // them also tells the direction of the section.
  std::optional<RtpSendState> out;
  std::optional<RtpReceiveState> in;
  // Where the remote may be asked for its lost packets: what it sends is repaired and put in
  // order before anyone sees it.
  std::optional<RtpRepair> repair;
  // Goes up with each FIR sent and wraps from 255 to 0. By this number a sender tells a new
  // request from a repeat of the last one.
  std::uint8_t fir_seq = 0;
};

// One connection, answered by this side. It must be owned by a shared_ptr, because the transport
// callbacks and the loops reach it through weak_from_this(). They hold weak references so that an
// agent or a sleeping loop does not keep a dropped peer alive.
class NativePeer final : public PeerConnection, public std::enable_shared_from_this<NativePeer> {
 public:
  // Stores its arguments and starts nothing. The executor has to be a strand, since the
  // negotiation relies on the gathering callback not running beside it.
  NativePeer(asio::any_io_executor ex, NativeTransportOptions opts, std::shared_ptr<DtlsCertificate> cert)
      : ex_(std::move(ex)), opts_(std::move(opts)), cert_(std::move(cert)) {}
  // Closes the layers without notifying, so the owner's state callback is not run from a peer that
  // is half destroyed. After close() this does nothing, as the state is already final.
  ~NativePeer() override { shutdown(PeerState::Closed, false); }

  // The negotiation runs on the peer's strand, where the transport's callbacks (the end of
  // gathering among them) arrive too: the caller's executor may be any thread of the runtime.
  asio::awaitable<ostrivel::Result<std::string, WebRtcError>> accept_offer(std::string offer_text) override {
    using Answer = ostrivel::Result<std::string, WebRtcError>;
    // Carried in an optional: a coroutine's value passed back through co_spawn is default-made first.
    auto on_strand = [](std::shared_ptr<NativePeer> self, std::string text) -> asio::awaitable<std::optional<Answer>> {
      // The peer and the text are parameters, not captures, so they live in the coroutine's own
      // frame; the shared pointer keeps the peer alive until the negotiation ends.
      co_return co_await self->negotiate(std::move(text));
    };
    // Runs the negotiation on the strand and resumes the caller on the caller's own executor once
    // it is over.
    auto answer = co_await asio::co_spawn(ex_, on_strand(shared_from_this(), std::move(offer_text)), asio::use_awaitable);
    co_return std::move(*answer);
  }

 private:
  // Turns an offer into an answer: picks the leading section, creates ICE and DTLS, waits a
  // bounded time for candidates, builds the answer and sets up the state of each accepted section.
  // The mutex is taken in short blocks and not held across a co_await, as the coroutine may resume
  // on another thread. For that reason the final state is checked again after the wait.
  asio::awaitable<ostrivel::Result<std::string, WebRtcError>> negotiate(std::string offer_text) {
    auto offer = parse_offer(offer_text);
    if (!offer) co_return ostrivel::Err{WebRtcError::invalid_sdp(offer.error())};
    // The first section that can be carried supplies the ICE credentials, candidates and DTLS
    // fingerprint for the whole connection, because all accepted sections share one transport.
    const SdpMedia* first = nullptr;
    for (const auto& m : offer->media)
      if (m.port != 0 && (m.kind == "application" || accepts(plan_, m))) {
        first = &m;
        break;
      }
    if (!first) co_return ostrivel::Err{WebRtcError::invalid_sdp("no section this transport can carry")};
    IceOptions io;
    io.controlling = offer->ice_lite;  // the answerer is controlled unless the offerer is ice-lite
    io.local_addresses = opts_.local_addresses;
    io.stun = opts_.stun;
    io.relays = opts_.relays;
    // With media the path is judged by what arrives (silence, then the recovery bound), so that
    // a short drop is survived; a connection of data channels alone has nothing arriving while
    // idle and keeps the agent's consent checks.
    io.consent_freshness = std::none_of(offer->media.begin(), offer->media.end(),
                                        [this](const SdpMedia& m) { return m.port != 0 && accepts(plan_, m); });
    auto ice = IceAgent::create(GlibLoop::pooled(), ex_, io);
    if (!ice) co_return ostrivel::Err{ice.error()};
    // The peer owns the agent and the agent owns these callbacks; a strong reference in them would
    // be a cycle that keeps both alive.
    std::weak_ptr<NativePeer> weak = weak_from_this();
    // Wired before other threads can reach the agent through the peer.
    (*ice)->on_state([weak](IceState s) {
      if (auto self = weak.lock()) self->ice_state(s);
    });
    (*ice)->on_receive([weak](std::string_view d) {
      if (auto self = weak.lock()) self->datagram(d);
    });
    {
      // A close() from another thread may have come before ice_ was set, when shutdown() had no
      // agent to stop. Checking and storing under one lock leaves no gap: either the agent is
      // closed here or shutdown() finds it.
      std::lock_guard lk(mu_);
      if (is_final(state_.load())) {
        (*ice)->close();
        co_return ostrivel::Err{WebRtcError::connection_closed()};
      }
      ice_ = *ice;
    }
    // The server role goes with the setup:passive line in the answer, so the offerer starts the
    // handshake. The two must change together.
    auto dtls = DtlsTransport::create(cert_, DtlsRole::Server, first->fingerprints.front().value,
                                      [weak](std::string_view d) {
                                        if (auto self = weak.lock(); self && self->ice_) self->ice_->send(d);
                                      });
    if (!dtls) co_return ostrivel::Err{dtls.error()};
    {
      std::lock_guard lk(mu_);
      dtls_ = std::move(*dtls);
      // Data channels only where the offer has a data section; our answer takes its SCTP port.
      for (const auto& m : offer->media)
        if (m.kind == "application" && m.port != 0) {
          sctp_wanted_ = true;
          // An offer without an SCTP port means 5000, and build_answer() uses the same fallback,
          // so the announced port and the one started later agree.
          sctp_port_ = m.sctp_port.value_or(5000);
          break;
        }
      dtls_->on_application_data([weak](std::string_view d) {
        if (auto self = weak.lock(); self && self->sctp_) self->sctp_->receive(d);
      });
    }
    // Shared with the gathering callback, which may outlive this frame if the request is dropped.
    // Both run on the peer's strand, so the callback wakes this frame through its timer.
    struct Gathered {
      bool done = false;
      std::vector<SdpCandidate> local;
      // Wakes the waiting frame in two ways: by expiring at the gathering limit or by being
      // cancelled when the candidates are there.
      asio::steady_timer wake;
    };
    auto gs = std::make_shared<Gathered>(Gathered{false, {}, asio::steady_timer(ex_)});
    IceCredentials ice_creds;
    {
      // The agent is used from request threads too (trickled candidates, close), all under the
      // peer's lock; libnice's own lock is one the thread checkers cannot see.
      std::lock_guard peer_lk(mu_);
      if (auto r = ice_->set_remote_credentials({first->ice_ufrag, first->ice_pwd}); !r) co_return ostrivel::Err{r.error()};
      // A candidate the agent refuses, such as one beyond its limit, is passed over; the others
      // may still give a working path.
      for (const auto& c : first->candidates) (void)ice_->add_remote_candidate(c);
      auto g = ice_->gather([gs](std::vector<SdpCandidate> c) {
        gs->local = std::move(c);
        gs->done = true;
        // Cancelling ends the wait early. With no wait pending it does nothing, which is why done
        // is set as well and tested before waiting.
        gs->wake.cancel();
      });
      if (!g) co_return ostrivel::Err{g.error()};
      ice_creds = ice_->local_credentials();
    }
    // The callback needs the strand that this frame is occupying, so it cannot slip in between
    // this test and the start of the wait.
    if (!gs->done) {
      gs->wake.expires_after(opts_.gather_limit);
      // Expiry and cancellation both just end the wait, so the error code is ignored and gs->done
      // tells which of them it was.
      boost::system::error_code ec;
      co_await gs->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::vector<SdpCandidate> local;
    {
      std::lock_guard peer_lk(mu_);
      // The wait gave other threads time to close the peer. Going on would answer for an agent
      // that has been stopped.
      if (is_final(state_.load())) co_return ostrivel::Err{WebRtcError::connection_closed()};
      // Gathering past its bound: answer with the candidates found so far.
      local = gs->done ? gs->local : ice_->local_candidates();
    }
    if (local.empty()) co_return ostrivel::Err{WebRtcError::ice("no local candidates gathered")};
    if (!opts_.public_ip.empty()) {
      // Added beside the host candidates, not in place of them, so peers on the same network can
      // still connect directly.
      auto extra = public_ip_candidates(local, opts_.public_ip);
      if (extra.empty()) log.warn("Public IP {} matches no host candidate; not announced", opts_.public_ip);
      local.insert(local.end(), extra.begin(), extra.end());
    }
    {
      // The strand may be failing the connection meanwhile, and the state callback is shared.
      std::lock_guard lk(mu_);
      set_state(PeerState::Connecting);
    }
    // The connect limit runs from here, so time spent gathering does not count against it.
    arm_connect_limit();
    std::vector<NegotiatedMedia> negotiated;
    // Fills negotiated with one entry for each accepted audio or video section, in offer order;
    // data sections add none.
    auto answer = build_answer(*offer, ice_creds, local, cert_->sha256_fingerprint(), plan_, &negotiated);
    {
      std::lock_guard lk(mu_);
      sections_.clear();
      for (auto& n : negotiated) {
        MediaSectionState st;
        st.info = n;
        // Packets are kept for retransmission only where the answer lets the viewer NACK them.
        const auto& fb = n.codec.feedback;
        // Only the bare "nack" entry counts. An entry such as "nack pli" asks for keyframes, not
        // for lost packets, and does not match.
        const bool nack = std::find(fb.begin(), fb.end(), "nack") != fb.end();
        if (n.send)
          st.out.emplace(n.local_ssrc, n.codec.payload_type, n.codec.clock_rate, static_cast<std::uint16_t>(random_u32()),
                         nack ? RtpSendState::kHistory : 0);
        else
          st.in.emplace(n.codec.clock_rate);
        if (!n.send && nack) st.repair.emplace();
        // An accepted section becomes visible to senders here, but sending still fails until the
        // DTLS handshake has produced the SRTP keys.
        sections_.push_back(std::move(st));
      }
    }
    co_return answer;
  }

 public:
  // Must be called before accept_offer(): the negotiation reads the plan without the lock, and a
  // later change does not alter sections already agreed.
  void set_media(MediaPlan plan) override { plan_ = std::move(plan); }
  // Returns copies, so the caller may keep them. The list is empty until the negotiation has
  // filled the sections.
  std::vector<NegotiatedMedia> media() const override {
    std::lock_guard lk(mu_);
    std::vector<NegotiatedMedia> out;
    for (const auto& s : sections_) out.push_back(s.info);
    return out;
  }

  // Builds, seals and sends a single packet. It may be called from any thread, and the lock keeps
  // sequence numbers and SRTP state in step with the order of sending.
  ostrivel::Result<void, WebRtcError> send_rtp(MediaKind kind, bool marker, std::uint32_t ts,
                                               std::span<const std::uint8_t> prefix,
                                               const ostrivel::codec::Bytes& body) override {
    if (prefix.size() > RtpSendState::kMaxPrefix) return ostrivel::Err{WebRtcError::internal("RTP payload prefix too long")};
    std::lock_guard lk(mu_);
    if (is_final(state_.load())) return ostrivel::Err{WebRtcError::connection_closed()};
    auto* sec = section(kind, true);
    if (!sec) return ostrivel::Err{WebRtcError::track(fmt::format("no {} section to send on", to_string(kind)))};
    // The session is made when the handshake ends, so a packet offered earlier is refused here
    // before it uses up a sequence number.
    if (!srtp_out_) return ostrivel::Err{WebRtcError::dtls("SRTP not ready")};
    // The packet is built in a buffer that is reused, then sealed in place, so after the next line
    // it holds what goes on the wire.
    sec->out->build(scratch_, marker, ts, prefix, body);
    if (auto r = srtp_out_->protect_rtp(scratch_); !r) return r;
    // The result is not looked at: a datagram that did not go counts as one lost on the network,
    // and a NACK can bring it back where history is kept.
    if (ice_) ice_->send_batch({&scratch_, 1});
    return {};
  }

  // Sends the packets of one frame, all with the same timestamp, in batches of up to 32, so that a
  // direct route needs one system call per batch. For 70 payloads the batches are 32, 32 and 6. On
  // an error the earlier batches have gone out, while the current one is not sent.
  ostrivel::Result<void, WebRtcError> send_rtp_frame(MediaKind kind, std::uint32_t ts,
                                                     const ostrivel::rtp::RtpPayloads& payloads) override {
    // Sealed into buffers of the sending thread, not of the peer: a thousand viewers would
    // otherwise each keep room for a whole batch.
    static thread_local std::vector<std::string> batch;
    constexpr std::size_t kBatch = 32;
    std::lock_guard lk(mu_);
    if (is_final(state_.load())) return ostrivel::Err{WebRtcError::connection_closed()};
    auto* sec = section(kind, true);
    if (!sec) return ostrivel::Err{WebRtcError::track(fmt::format("no {} section to send on", to_string(kind)))};
    if (!srtp_out_) return ostrivel::Err{WebRtcError::dtls("SRTP not ready")};
    // Grows once per thread. The strings keep their capacity from frame to frame, so a thread that
    // sends steadily soon stops allocating here.
    if (batch.size() < kBatch) batch.resize(kBatch);
    for (std::size_t at = 0; at < payloads.size();) {
      const std::size_t n = std::min(kBatch, payloads.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& p = payloads[at + i];
        if (p.prefix_len > RtpSendState::kMaxPrefix) return ostrivel::Err{WebRtcError::internal("RTP payload prefix too long")};
        sec->out->build(batch[i], p.marker, ts, {p.prefix.data(), p.prefix_len}, p.body);
        if (auto r = srtp_out_->protect_rtp(batch[i]); !r) return r;
      }
      // Only the first n strings belong to this round; those behind them may hold packets of an
      // earlier batch or of another peer.
      if (ice_) ice_->send_batch({batch.data(), n});
      at += n;
    }
    return {};
  }

  void on_rtp(std::function<void(MediaKind, const ostrivel::rtp::RtpPacket&)> cb) override {
    std::lock_guard lk(mu_);
    rtp_cb_ = std::move(cb);
  }
  void on_keyframe_request(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    keyframe_cb_ = std::move(cb);
  }

  // Sends a FIR and a PLI together, so a sender that honours just one of them still reacts. The
  // request must name the sender's SSRC, which is learned from the first packet, so nothing can be
  // asked before video has arrived.
  ostrivel::Result<void, WebRtcError> request_keyframe() override {
    std::lock_guard lk(mu_);
    auto* sec = section(MediaKind::Video, false);
    if (!sec) return ostrivel::Err{WebRtcError::track("no video section to receive on")};
    if (!srtp_out_) return ostrivel::Err{WebRtcError::dtls("SRTP not ready")};
    if (!sec->in->ssrc) return ostrivel::Err{WebRtcError::track("no video received yet")};
    std::string p;
    append_fir(p, sec->info.local_ssrc, *sec->in->ssrc, sec->fir_seq++);
    append_pli(p, sec->info.local_ssrc, *sec->in->ssrc);
    ++sec->in->firs_sent;
    ++sec->in->plis_sent;
    return send_rtcp(std::move(p));
  }

  ostrivel::Result<void, WebRtcError> add_remote_candidate(std::string_view text) override {
    // Parsed before the lock is taken, so a malformed candidate costs the connection no waiting.
    auto c = parse_candidate(text);
    if (!c) return ostrivel::Err{WebRtcError::ice("Failed to parse ICE candidate: " + c.error())};
    std::lock_guard lk(mu_);  // close() on another thread may be stopping the agent
    // Before the negotiation has stored an agent there is nothing to hand the candidate to; it is
    // dropped and the call succeeds.
    if (!ice_) return {};
    return ice_->add_remote_candidate(*c);
  }

  // Calling it again is harmless, as shutdown() returns at once in a final state. The state
  // callback runs inside this call with the mutex held.
  void close() override {
    std::lock_guard lk(mu_);
    shutdown(PeerState::Closed, true);
  }
  // Reads the atomic without the lock, so the loops and other threads can poll it cheaply.
  PeerState state() const override { return state_.load(); }
  void on_state_change(std::function<void(PeerState)> cb) override {
    // The transport's strand calls the callback under mu_ (set_state), so it is replaced under it.
    std::lock_guard lk(mu_);
    state_cb_ = std::move(cb);
  }

  asio::awaitable<ostrivel::Result<StatsReport, WebRtcError>> stats() override {
    // Media counters arrive with the RTP paths; the transport pair is reported already.
    StatsReport r;
    // No co_await follows, so the lock is released on the thread that took it and the report is
    // one consistent snapshot.
    std::lock_guard lk(mu_);
    r.push_back({"transport", {{"dtlsState", dtls_ && dtls_->connected() ? "connected" : "new"},
                               {"iceState", std::string(to_string(ice_state_))},
                               {"bytesReceived", bytes_in_},
                               {"packetsReceived", packets_in_}}});
    for (const auto& sec : sections_) {
      const std::string kind = sec.info.kind == MediaKind::Audio ? "audio" : "video";
      if (sec.out) {
        const auto& o = *sec.out;
        r.push_back({"outbound-rtp", {{"ssrc", o.ssrc()}, {"kind", kind}, {"mid", sec.info.mid},
                                      {"packetsSent", o.packets}, {"bytesSent", o.payload_bytes},
                                      {"headerBytesSent", o.header_bytes},
                                      {"retransmittedPacketsSent", o.retransmitted},
                                      {"retransmittedBytesSent", o.retransmitted_bytes}, {"nackCount", o.nacks},
                                      {"pliCount", o.plis}, {"firCount", o.firs}}});
        // Present once the remote has reported on this stream. A fractionLost of 64 stands for
        // 64/256, a quarter of the packets.
        if (o.reports) {
          // As the receiver report carries them: loss in 1/256, jitter in RTP clock units.
          nlohmann::json v = {{"ssrc", o.ssrc()}, {"kind", kind}, {"packetsLost", o.packets_lost},
                              {"fractionLost", o.fraction_lost_256}, {"jitter", o.jitter}};
          // Left out while no round trip is known, so a reader does not mistake a missing value
          // for zero.
          if (o.round_trip_s) v["roundTripTime"] = *o.round_trip_s;
          r.push_back({"remote-inbound-rtp", std::move(v)});
        }
      }
      if (sec.in) {
        const auto& i = *sec.in;
        // The SSRC is given as 0 until the first packet of the section has arrived.
        r.push_back({"inbound-rtp", {{"ssrc", i.ssrc.value_or(0)}, {"kind", kind}, {"mid", sec.info.mid},
                                     {"packetsReceived", i.packets}, {"bytesReceived", i.bytes},
                                     {"packetsLost", i.lost()}, {"jitter", i.jitter_s()},
                                     {"nackCount", i.nacks_sent}, {"pliCount", i.plis_sent},
                                     {"firCount", i.firs_sent}}});
      }
    }
    co_return r;
  }

  // May be called before the handshake: the association is made at once, and datagram() starts it
  // once DTLS is connected and if the offer had a data section.
  ostrivel::Result<std::shared_ptr<DataChannel>, WebRtcError> create_data_channel(const DataChannelOptions& o) override {
    std::lock_guard lk(mu_);
    if (auto r = ensure_sctp(); !r) return ostrivel::Err{r.error()};
    return sctp_->create_channel(o);
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) override {
    std::lock_guard lk(mu_);
    // On a peer that has ended there is no association and the callback is discarded.
    if (ensure_sctp()) sctp_->on_remote_channel(std::move(cb));
  }

 private:
  // Maps the agent's reports onto the peer's state. ICE reaching Connected does not make a new
  // peer Connected; that takes the DTLS handshake, and recover() acts only on a peer that had been
  // connected before.
  void ice_state(IceState s) {
    std::lock_guard lk(mu_);
    ice_state_ = s;
    if (s == IceState::Failed) shutdown(PeerState::Failed, true);
    else if (s == IceState::Disconnected) disconnect(std::chrono::steady_clock::now());
    else if (s == IceState::Connected || s == IceState::Ready) recover();
  }
  // A connection that has stopped carrying anything (the agent says so, or nothing arrived for a
  // while) is Disconnected; it gets kRecoveryLimit to come back, then it has failed.
  void disconnect(std::chrono::steady_clock::time_point now) {
    // Only an established connection can be Disconnected. While it is still being set up the
    // connect limit decides, and in a repeated report the time of the first one stands.
    if (state_.load() != PeerState::Connected) return;
    disconnected_at_ = now;
    set_state(PeerState::Disconnected);
  }
  void recover() {
    if (state_.load() != PeerState::Disconnected) return;
    set_state(PeerState::Connected);
  }
  // Checks the connection every 250 ms. If the last datagram came at 0 ms, the first tick after
  // 2000 ms marks it Disconnected, by about 2250 ms; if nothing brings it back within 5 s of that
  // tick, the next check fails it. It is started with SRTP, so connections of data channels alone
  // do not have it.
  void arm_liveness_watch() {
    std::weak_ptr<NativePeer> weak = weak_from_this();
    asio::co_spawn(
        ex_,
        [weak]() -> asio::awaitable<void> {
          for (;;) {
            const auto coro_executor = co_await asio::this_coro::executor;
            asio::steady_timer t(coro_executor, std::chrono::milliseconds(250));
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Locked only after the sleep, so a waiting loop does not hold the peer; once the
            // owner has let go, the loop ends here.
            auto self = weak.lock();
            if (!self || is_final(self->state())) co_return;
            // Declared after self and so destroyed first: the mutex is unlocked before this
            // reference, possibly the last one, can destroy the peer that contains it.
            std::lock_guard lk(self->mu_);
            const auto now = std::chrono::steady_clock::now();
            if (self->state_.load() == PeerState::Connected && now - self->last_in_ > kSilenceLimit) {
              log.info("Nothing received for {} ms, connection disconnected",
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last_in_).count());
              self->disconnect(now);
            } else if (self->state_.load() == PeerState::Disconnected && now - self->disconnected_at_ >= kRecoveryLimit) {
              log.info("Connection did not recover within {} s", kRecoveryLimit.count());
              self->shutdown(PeerState::Failed, true);
              co_return;
            }
          }
        },
        asio::detached);
  }
  // Entry point for everything the agent receives. Every datagram counts as a sign of life,
  // whatever it holds. It also brings a Disconnected peer back, unless the agent itself still
  // reports Disconnected; then the agent's next state decides.
  void datagram(std::string_view d) {
    std::lock_guard lk(mu_);
    ++packets_in_;
    bytes_in_ += d.size();
    last_in_ = std::chrono::steady_clock::now();
    // A peer heard from again after a gap is connected again (the agent may say so later or never).
    if (state_.load() == PeerState::Disconnected && ice_state_ != IceState::Disconnected) recover();
    // RTCP shares the port with RTP and comes this way too; media_datagram() separates the two.
    if (classify_packet(d) == PacketKind::Rtp) {
      media_datagram(d);
      return;
    }
    // Datagrams that are neither media nor DTLS are counted above and otherwise ignored.
    if (!dtls_ || classify_packet(d) != PacketKind::Dtls) return;
    // Remembered so that the steps below run once, on the datagram that completes the handshake,
    // and not for each later DTLS record.
    bool was = dtls_->connected();
    auto r = dtls_->receive(d);
    if (!r) {
      log.info("DTLS ended: {}", r.error().to_string());
      // An orderly end by the remote is reported as Closed, any other DTLS error as Failed.
      shutdown(r.error().kind() == WebRtcError::Kind::ConnectionClosed ? PeerState::Closed : PeerState::Failed, true);
      return;
    }
    if (!was && dtls_->connected()) {
      // Comes before the change of state, so a state callback that sends media at once finds the
      // SRTP session ready.
      start_srtp();
      set_state(PeerState::Connected);
      log.info("DTLS connected, SRTP profile {}", to_string(dtls_->srtp_keys()->profile));
      // Our answer uses the offer's SCTP port on both sides.
      if (sctp_wanted_ && ensure_sctp()) {
        if (auto s = sctp_->start(sctp_port_, sctp_port_); !s) log.info("SCTP not started: {}", s.error().to_string());
      }
    }
  }

  // Says whether the planned codec is among the section's formats. Only the payload type number is
  // compared, so a planned type 96 needs "96" in the list, and the plan has to use the numbering
  // of this offer. build_answer() applies the same test; if they differed, a leading section could
  // be chosen that the answer refuses.
  static bool accepts(const MediaPlan& plan, const SdpMedia& m) {
    // The conditional yields a temporary optional, whose life the reference extends to the end of
    // the function. For kinds other than audio and video it is empty.
    const auto& c = m.kind == "audio" ? plan.audio : m.kind == "video" ? plan.video : std::nullopt;
    if (!c) return false;
    for (const auto& f : m.formats)
      if (f == std::to_string(c->payload_type)) return true;
    return false;
  }

  // Finds the first section of a kind in the wanted direction. The pointer refers into sections_,
  // so it may be used only while the mutex is held.
  MediaSectionState* section(MediaKind kind, bool sending) {
    for (auto& s : sections_)
      if (s.info.kind == kind && (sending ? s.out.has_value() : s.in.has_value())) return &s;
    return nullptr;
  }

  // Makes both SRTP sessions from the handshake's keys and starts the loops that depend on them.
  // Without media sections it does nothing, which also leaves out the silence watch, as a data
  // connection may rightly be quiet.
  void start_srtp() {
    const auto& keys = dtls_->srtp_keys();
    if (!keys || sections_.empty()) return;
    auto out = SrtpSession::create(keys->profile, keys->local, SrtpSession::Direction::Outbound);
    auto in = SrtpSession::create(keys->profile, keys->remote, SrtpSession::Direction::Inbound);
    // Nothing is stored unless both sessions were made, so the sessions are either both there or
    // both missing.
    if (!out || !in) {
      log.warn("SRTP sessions could not be made: {}", (!out ? out.error() : in.error()).to_string());
      return;
    }
    srtp_out_ = std::move(*out);
    srtp_in_ = std::move(*in);
    // What the remote may send from: the SSRCs its sections name, or the first few of a section
    // we receive on that names none; RTP on a section we only send on is nobody's.
    SsrcPlan plan;
    for (const auto& sec : sections_)
      plan.sections.push_back({sec.info.codec.payload_type, sec.in.has_value(), sec.info.remote_ssrcs});
    srtp_in_->expect(std::move(plan));
    arm_rtcp_reports();
    arm_repair();
    last_in_ = std::chrono::steady_clock::now();
    arm_liveness_watch();
  }

  // Takes the packet by value because it is sealed in place, which also makes it longer. Called
  // with the mutex held.
  ostrivel::Result<void, WebRtcError> send_rtcp(std::string p) {
    if (!srtp_out_ || !ice_) return ostrivel::Err{WebRtcError::dtls("SRTP not ready")};
    if (auto r = srtp_out_->protect_rtcp(p); !r) return r;
    ice_->send_batch({&p, 1});
    return {};
  }

  // Called with mu_ held; user callbacks run after it is released by the caller's scope exit.
  void media_datagram(std::string_view d) {
    // Media that arrives before the handshake is complete cannot be decrypted and is dropped.
    if (!srtp_in_) return;
    // Decryption works in place and shortens the packet, so it needs a copy that can be written
    // to.
    std::string p(d);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.data());
    const auto now = std::chrono::steady_clock::now();
    if (is_rtcp({bytes, p.size()})) {
      if (!srtp_in_->unprotect_rtcp(p)) return;
      // Taken again, because decryption has changed the string and may have moved its storage.
      bytes = reinterpret_cast<const std::uint8_t*>(p.data());
      rtcp_in(parse_rtcp({bytes, p.size()}), now);
      return;
    }
    // A packet that SRTP refuses is dropped before it can touch the statistics or the repair
    // buffer.
    if (!srtp_in_->unprotect_rtp(p)) return;
    // Copied into storage of its own, since the repair may hold the packet long after this
    // function's buffer is gone.
    auto pkt = ostrivel::rtp::RtpPacket::parse(ostrivel::codec::Bytes::copy_from(p.data(), p.size()));
    if (!pkt) return;
    for (auto& sec : sections_) {
      // The payload type alone picks the section, and the first receiving section that carries it
      // takes the packet.
      if (!sec.in || sec.info.codec.payload_type != pkt->payload_type) continue;
      // Counted on arrival, before the repair reorders anything, so loss and jitter describe the
      // network and not the repaired stream.
      sec.in->on_packet(pkt->ssrc, pkt->sequence_number, pkt->timestamp, p.size(), now);
      sec.info.remote_ssrc = pkt->ssrc;
      if (sec.repair) {
        // The packet is moved away here, so whatever is needed from it has to be read above.
        sec.repair->push(std::move(*pkt), now, released_);
        repair(sec, now);
      } else {
        deliver(sec.info.kind, *pkt);
      }
      return;
    }
  }

  // Runs the callback on the strand with the mutex held. The mutex is recursive, so the callback
  // may call back into the peer, for example to request a keyframe, but a slow one holds up
  // senders.
  void deliver(MediaKind kind, const ostrivel::rtp::RtpPacket& pkt) {
    if (!rtp_cb_) return;
    auto cb = rtp_cb_;  // the callback may replace itself
    cb(kind, pkt);
  }

  // Asks for what is due and hands on what the section's repair let go (with what push added).
  void repair(MediaSectionState& sec, std::chrono::steady_clock::time_point now) {
    asks_.clear();
    sec.repair->poll(now, asks_, released_);
    if (!asks_.empty() && sec.repair->ssrc() && srtp_out_) {
      std::string p;
      // A compound RTCP packet begins with a report, so an empty one goes in front of the NACK.
      append_receiver_report(p, sec.info.local_ssrc, {});
      append_nack(p, sec.info.local_ssrc, *sec.repair->ssrc(), asks_);
      if (send_rtcp(std::move(p))) ++sec.in->nacks_sent;
    }
    // Taken out first: a callback may bring another packet through here.
    std::vector<ostrivel::rtp::RtpPacket> ready;
    ready.swap(released_);
    for (const auto& r : ready) deliver(sec.info.kind, r);
    ready.clear();
    // If a callback brought in more packets, released_ already holds them and must not be
    // overwritten; the spare capacity is then let go.
    if (released_.empty()) released_.swap(ready);  // keeps the capacity
  }

  // Gaps are given up and asks repeated on time even while nothing arrives.
  void arm_repair() {
    // Without a section under repair there is nothing to time, and a loop waking every 10 ms would
    // be wasted.
    if (std::none_of(sections_.begin(), sections_.end(), [](const MediaSectionState& s) { return s.repair.has_value(); }))
      return;
    std::weak_ptr<NativePeer> weak = weak_from_this();
    asio::co_spawn(
        ex_,
        [weak]() -> asio::awaitable<void> {
          const auto coro_executor = co_await asio::this_coro::executor;
          asio::steady_timer t(coro_executor);
          for (;;) {
            t.expires_after(kRepairTick);
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self || is_final(self->state())) co_return;
            // Taken anew on each tick and released before the next wait, so senders are held up
            // only while the repair runs.
            std::lock_guard lk(self->mu_);
            const auto now = std::chrono::steady_clock::now();
            for (auto& sec : self->sections_)
              if (sec.repair) self->repair(sec, now);
          }
        },
        asio::detached);
  }

  // Applies one decrypted RTCP packet. Entries are matched to sections by SSRC: reports, keyframe
  // requests and NACKs concern what we send, sender reports what we receive. Those that name an
  // SSRC of no section are ignored.
  void rtcp_in(const RtcpMessages& m, std::chrono::steady_clock::time_point now) {
    const std::uint64_t ntp = ntp_now();
    for (const auto& r : m.reports)
      for (const auto& b : r.blocks)
        for (auto& sec : sections_)
          if (sec.out && sec.out->ssrc() == b.ssrc) sec.out->on_report(b, ntp);
    for (const auto& sr : m.sender_reports)
      for (auto& sec : sections_)
        if (sec.in && sec.in->ssrc == sr.ssrc) sec.in->on_sender_report(sr.info, now);
    // Collects all requests in the packet into a single ask, however many streams it names.
    bool keyframe = false;
    for (std::uint32_t ssrc : m.keyframe_requests)
      for (auto& sec : sections_)
        if (sec.out && sec.out->ssrc() == ssrc) {
          ++sec.out->plis;
          keyframe = true;
        }
    for (const auto& n : m.nacks)
      for (auto& sec : sections_) {
        if (!sec.out || sec.out->ssrc() != n.media_ssrc) continue;
        ++sec.out->nacks;
        // Answered from the history as the original packets (SRTP allows the repeat), within
        // the section's resend bounds.
        for (std::uint16_t seq : n.sequence_numbers) {
          if (!srtp_out_ || !ice_) break;
          // Sent means the packet has been rebuilt in scratch_. In other cases scratch_ must not
          // be sent, as it may still hold a different packet.
          if (sec.out->resend(seq, scratch_, now) != RtpSendState::Resend::Sent) continue;
          if (srtp_out_->protect_rtp(scratch_)) ice_->send_batch({&scratch_, 1});
        }
      }
    // The stream's source hears from all its viewers together at a bounded rate; one viewer
    // repeating itself is not passed on more often than this either.
    if (keyframe && last_keyframe_ask_ && now - *last_keyframe_ask_ < kKeyframeAskInterval) keyframe = false;
    // Only an ask that is passed on moves the time. With asks at 0, 300 and 600 ms the first and
    // third go through; had the one at 300 counted, the third would be held back too.
    if (keyframe) last_keyframe_ask_ = now;
    if (keyframe && keyframe_cb_) {
      auto cb = keyframe_cb_;
      cb();
    }
  }

  // Sends the RTCP reports once a second until the peer is gone or final. They also give the
  // remote something to hear while no media flows.
  void arm_rtcp_reports() {
    std::weak_ptr<NativePeer> weak = weak_from_this();
    asio::co_spawn(
        ex_,
        [weak]() -> asio::awaitable<void> {
          for (;;) {
            const auto coro_executor = co_await asio::this_coro::executor;
            asio::steady_timer t(coro_executor, std::chrono::seconds(1));
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self || is_final(self->state())) co_return;
            std::lock_guard lk(self->mu_);
            self->send_reports();
          }
        },
        asio::detached);
  }

  // Gathers the reports of all sections into one compound packet. A section that has sent gets a
  // sender report, one that has received a receiver report, and one without traffic is left out.
  void send_reports() {
    const auto now = std::chrono::steady_clock::now();
    std::string p;
    for (auto& sec : sections_) {
      std::vector<RtcpReportBlock> blocks;
      if (sec.in)
        if (auto b = sec.in->report(now)) blocks.push_back(*b);
      if (sec.out && sec.out->packets) append_sender_report(p, sec.info.local_ssrc, sec.out->sender_info(now), blocks);
      else if (sec.in && !blocks.empty()) append_receiver_report(p, sec.info.local_ssrc, blocks);
      else continue;
      // The CNAME equals the one on the answer's ssrc lines, which lets the receiver tie audio and
      // video to the same source.
      append_sdes_cname(p, sec.info.local_ssrc, "ostrivel");
    }
    if (!p.empty()) (void)send_rtcp(std::move(p));
  }
  // The association exists before DTLS is up so that channels made with the answer can queue.
  ostrivel::Result<void, WebRtcError> ensure_sctp() {
    if (sctp_) return {};
    // A peer that has ended gets no new association, since shutdown() will not run again to close
    // it.
    if (is_final(state_.load())) return ostrivel::Err{WebRtcError::connection_closed()};
    std::weak_ptr<NativePeer> weak = weak_from_this();
    // SCTP packets leave as DTLS application data and are dropped while DTLS is not connected or
    // already closed. The callback locks for itself; as the mutex is recursive, that also works
    // from inside a peer call.
    auto a = SctpAssociation::create(ex_, false, [weak](std::string_view packet) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      if (self->dtls_ && self->dtls_->connected() && !self->dtls_->closed()) (void)self->dtls_->send_application(packet);
    });
    if (!a) return ostrivel::Err{a.error()};
    sctp_ = std::move(*a);
    return {};
  }
  // Fails a peer that is not connected when its limit runs out, checking every 100 ms, so the
  // failure may come about that much late. The same tick drives the DTLS timeouts during the
  // handshake, so the loop is needed even where the limit is long.
  void arm_connect_limit() {
    std::weak_ptr<NativePeer> weak = weak_from_this();
    auto deadline = std::chrono::steady_clock::now() + opts_.connect_limit;
    asio::co_spawn(
        ex_,
        [weak, deadline]() -> asio::awaitable<void> {
          for (;;) {
            const auto coro_executor = co_await asio::this_coro::executor;
            asio::steady_timer t(coro_executor, std::chrono::milliseconds(100));
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            // Once connected the loop is done for good; from then on the silence watch or the
            // agent judges the connection.
            if (!self || is_final(self->state()) || self->state() == PeerState::Connected) co_return;
            if (std::chrono::steady_clock::now() >= deadline) {
              log.info("Connection not established in time");
              std::lock_guard lk(self->mu_);
              self->shutdown(PeerState::Failed, true);
              co_return;
            }
            std::lock_guard lk(self->mu_);
            // The state is tested again under the lock, as close() may have run since the test
            // above.
            if (self->dtls_ && !is_final(self->state())) self->dtls_->handle_timeout();
          }
        },
        asio::detached);
  }
  // The one way to change state with a notification. Final states stick, so a late report from a
  // lower layer cannot revive a closed peer. Called with the mutex held.
  void set_state(PeerState s) {
    if (is_final(state_.load())) return;
    // Stored before the callback runs, so state() called from inside it gives the new value.
    state_ = s;
    if (state_cb_) state_cb_(s);
  }
  // Ends the connection once, for whatever reason. The layers close from the top down, so that
  // what SCTP and DTLS send on closing still finds the layer below open. The objects are kept,
  // closed, because callers further up the stack may still be using them.
  void shutdown(PeerState final_state, bool notify) {
    if (is_final(state_.load())) return;
    if (sctp_) sctp_->close();
    if (dtls_) dtls_->close();
    if (ice_) ice_->close();
    if (notify) {
      // set_state() ignores calls in a final state, so state_ must not be written before it, or
      // the callback would be lost.
      set_state(final_state);
    } else {
      state_ = final_state;
    }
  }

  // Datagrams arrive in order on the strand; the mutex covers close() from request threads.
  mutable std::recursive_mutex mu_;
  // The peer's strand. The negotiation, the agent's callbacks and the loops run on it, so they do
  // not overlap with each other.
  asio::any_io_executor ex_;
  NativeTransportOptions opts_;
  // Shared by all peers of a factory; the answers carry its fingerprint.
  std::shared_ptr<DtlsCertificate> cert_;
  std::shared_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  MediaPlan plan_;
  std::vector<MediaSectionState> sections_;
  // Null until the handshake has produced keys. Outbound packets are sealed with our key, inbound
  // ones opened with the remote's.
  std::unique_ptr<SrtpSession> srtp_out_, srtp_in_;
  // Working buffer for one outgoing packet, used by send_rtp() and by resends, both under the
  // mutex.
  std::string scratch_;
  // Packets the repair has let go, on their way to the callback; empty between calls.
  std::vector<ostrivel::rtp::RtpPacket> released_;
  std::vector<std::uint16_t> asks_;
  static constexpr std::chrono::milliseconds kRepairTick{10};
  std::function<void(MediaKind, const ostrivel::rtp::RtpPacket&)> rtp_cb_;
  std::function<void()> keyframe_cb_;
  static constexpr std::chrono::milliseconds kKeyframeAskInterval{500};
  // Empty until the first request, so that one is passed on without waiting.
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_ask_;
  std::shared_ptr<SctpAssociation> sctp_;
  std::uint16_t sctp_port_ = 5000;
  bool sctp_wanted_ = false;
  // Atomic so that it can be read without the lock.
  std::atomic<PeerState> state_{PeerState::New};
  // The agent's last report, kept apart from state_: the path may be up while the handshake is
  // still running.
  IceState ice_state_ = IceState::New;
  std::function<void(PeerState)> state_cb_;
  std::uint64_t bytes_in_ = 0, packets_in_ = 0;
  // Peers send RTCP about every second and media or keep-alives besides; this much silence means
  // the path is gone for now.
  static constexpr std::chrono::milliseconds kSilenceLimit{2000};
  static constexpr std::chrono::seconds kRecoveryLimit{5};
  std::chrono::steady_clock::time_point last_in_{};
  // Has a meaning only while the state is Disconnected; the recovery limit counts from it.
  std::chrono::steady_clock::time_point disconnected_at_{};
};

}  // namespace

// Answers for data channels alone: with an empty plan each audio and video section is refused.
std::string build_answer(const SdpOffer& offer, const IceCredentials& ice, const std::vector<SdpCandidate>& candidates,
                         const std::string& fingerprint) {
  return build_answer(offer, ice, candidates, fingerprint, MediaPlan{}, nullptr);
}

// Writes the answer in two passes: the first decides which sections are taken, the second writes
// them. The BUNDLE line stands above the sections and names the accepted ones, so the choice has
// to be complete before it. Refused sections are written too, since an answer must mirror the
// offer's sections in number and order. If two videos, an audio and a data section are offered,
// and both videos have the planned codec, the ports are 9, 0, 9 and 9.
std::string build_answer(const SdpOffer& offer, const IceCredentials& ice, const std::vector<SdpCandidate>& candidates,
                         const std::string& fingerprint, const MediaPlan& plan, std::vector<NegotiatedMedia>* negotiated) {
  // Which sections are taken: the first data section, the first audio and the first video
  // section that offer the planned codec. Everything rides on one bundled transport.
  std::vector<bool> accepted(offer.media.size(), false);
  bool have_app = false, have_audio = false, have_video = false;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    if (m.port == 0) continue;
    // An unknown kind shares the video flag, but as it is not accepted it does not set it.
    bool& taken = m.kind == "application" ? have_app : m.kind == "audio" ? have_audio : have_video;
    if (taken) continue;
    if (m.kind == "application") accepted[i] = true;
    else if (m.kind == "audio" || m.kind == "video") {
      const auto& c = m.kind == "audio" ? plan.audio : plan.video;
      if (c)
        for (const auto& f : m.formats)
          if (f == std::to_string(c->payload_type)) accepted[i] = true;
    }
    // Set only on acceptance, so a video section without the planned codec leaves the chance to a
    // later one.
    if (accepted[i]) taken = true;
  }
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  std::string bundle;
  // Accepted sections with mids 0 and 2 give "a=group:BUNDLE 0 2"; a refused section must not be
  // named in the group.
  for (std::size_t i = 0; i < offer.media.size(); ++i)
    if (accepted[i] && !offer.media[i].mid.empty()) bundle += " " + offer.media[i].mid;
  if (!bundle.empty()) s += "a=group:BUNDLE" + bundle + "\r\n";
  if (plan.send) s += "a=msid-semantic: WMS ostrivel\r\n";
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    const bool media = m.kind == "audio" || m.kind == "video";
    const MediaCodec* codec = nullptr;
    // An accepted section implies that the plan has a codec of this kind, so the optional may be
    // dereferenced.
    if (accepted[i] && media) codec = m.kind == "audio" ? &*plan.audio : &*plan.video;
    std::string formats;
    // An accepted media section names just the chosen payload type. Others repeat the offered
    // formats, because the line needs at least one.
    if (codec) formats = " " + std::to_string(codec->payload_type);
    else
      for (const auto& f : m.formats) formats += " " + f;
    // Port 0 refuses a section. Port 9 is a placeholder, as the real addresses are in the
    // candidate lines.
    s += fmt::format("m={} {} {}{}\r\nc=IN IP4 0.0.0.0\r\n", m.kind, accepted[i] ? 9 : 0, m.protocol, formats);
    if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
    if (!accepted[i]) continue;
    // Every accepted section repeats the same credentials, fingerprint and candidates, because
    // they share one transport.
    s += "a=ice-ufrag:" + ice.ufrag + "\r\na=ice-pwd:" + ice.pwd + "\r\n";
    s += "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:passive\r\n";
    for (const auto& c : candidates) s += "a=" + format_candidate(c) + "\r\n";
    s += "a=end-of-candidates\r\n";
    if (!media) {
      s += fmt::format("a=sctp-port:{}\r\na=max-message-size:262144\r\n", m.sctp_port.value_or(5000));
      continue;
    }
    NegotiatedMedia n;
    n.kind = m.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
    n.mid = m.mid;
    n.codec = *codec;
    n.send = plan.send;
    n.local_ssrc = random_u32() | 1;  // never 0, which some peers treat as unset
    n.remote_ssrcs = m.ssrcs;
    s += "a=rtcp-mux\r\n";
    s += plan.send ? "a=sendonly\r\n" : "a=recvonly\r\n";
    if (codec->channels > 1)
      s += fmt::format("a=rtpmap:{} {}/{}/{}\r\n", codec->payload_type, codec->name, codec->clock_rate, codec->channels);
    else
      s += fmt::format("a=rtpmap:{} {}/{}\r\n", codec->payload_type, codec->name, codec->clock_rate);
    if (!codec->fmtp.empty()) s += fmt::format("a=fmtp:{} {}\r\n", codec->payload_type, codec->fmtp);
    for (const auto& fb : codec->feedback) s += fmt::format("a=rtcp-fb:{} {}\r\n", codec->payload_type, fb);
    if (plan.send) {
      const char* track = n.kind == MediaKind::Audio ? "audio" : "video";
      s += fmt::format("a=msid:ostrivel {}\r\n", track);
      s += fmt::format("a=ssrc:{} cname:ostrivel\r\na=ssrc:{} msid:ostrivel {}\r\n", n.local_ssrc, n.local_ssrc, track);
    }
    // Last use of the entry, so it is moved. Callers that want only the text pass null.
    if (negotiated) negotiated->push_back(std::move(n));
  }
  return s;
}

// Makes one certificate for all peers. If that fails the factory still exists, and create()
// reports the error for each peer.
NativePeerConnectionFactory::NativePeerConnectionFactory(asio::any_io_executor executor, NativeTransportOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  auto c = DtlsCertificate::generate();
  if (c) certificate_ = *c;
  else log.error("WebRTC certificate could not be made: {}", c.error().to_string());
}

// Announces a public address for a host behind a one-to-one address mapping, deriving a
// server-reflexive candidate from each matching host candidate. The port is kept, so the mapping
// has to forward it unchanged. Text that is not a numeric address gives an empty list; no name is
// looked up.
std::vector<SdpCandidate> public_ip_candidates(const std::vector<SdpCandidate>& local, const std::string& public_ip) {
  std::vector<SdpCandidate> out;
  in6_addr v6{};
  in_addr v4{};
  const bool pub_v4 = ::inet_pton(AF_INET, public_ip.c_str(), &v4) == 1;
  const bool pub_v6 = !pub_v4 && ::inet_pton(AF_INET6, public_ip.c_str(), &v6) == 1;
  if (!pub_v4 && !pub_v6) return out;
  for (const auto& c : local) {
    // Only UDP host candidates of component 1 qualify, and one that already has the public address
    // needs no second entry.
    if (c.type != "host" || c.transport != "udp" || c.component != 1 || c.address == public_ip) continue;
    const bool host_v4 = c.address.find(':') == std::string::npos;
    // An IPv4 address cannot stand for an IPv6 host candidate, nor the other way round.
    if (host_v4 != pub_v4) continue;
    SdpCandidate p = c;
    // The prefix keeps the foundation different from that of the host candidate, as candidates of
    // different types must not share one.
    p.foundation = "pub" + c.foundation;
    p.type = "srflx";
    p.address = public_ip;
    // Server-reflexive type preference (100) with the host candidate's local preference.
    p.priority = (100u << 24) | (c.priority & 0x00FFFFFFu);
    // A reflexive candidate names the local address it belongs to. For priority, a host value of
    // 2130706431 (126 in the top byte) becomes 1694498815 (100 there), so direct paths are
    // preferred.
    p.related_address = c.address;
    p.related_port = c.port;
    out.push_back(std::move(p));
  }
  return out;
}

// Gives a host as a numeric address. Literals come back unchanged without taking the lock; names
// are looked up once and kept as long as the factory lives. A failed lookup is not stored, so the
// next peer tries again. The lock is held during the lookup, so a second caller waits for the
// result and does not repeat it.
std::optional<std::string> NativePeerConnectionFactory::numeric_host(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return host;
  std::lock_guard lk(resolved_mu_);
  if (auto it = resolved_.find(host); it != resolved_.end()) return it->second;
  addrinfo hints{};
  // Either address family is accepted, and the first address in the resolver's order is the one
  // used.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* src = res->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  const bool ok = ::inet_ntop(res->ai_family, src, text, sizeof text) != nullptr;
  ::freeaddrinfo(res);
  if (!ok) return std::nullopt;
  resolved_[host] = text;
  return std::string(text);
}

// Merges the peer's own settings into a copy of the factory's options and creates the peer. A
// server that cannot be understood or resolved is skipped with a warning, since host candidates
// may be enough to connect.
ostrivel::Result<std::shared_ptr<PeerConnection>, WebRtcError> NativePeerConnectionFactory::create(const PeerConfig& config) {
  if (!certificate_) return ostrivel::Err{WebRtcError::dtls("no certificate")};
  // A strand for each peer keeps its callbacks in order, while different peers run in parallel on
  // the threads of the executor.
  asio::any_io_executor strand = asio::make_strand(executor_);
  NativeTransportOptions o = options_;
  o.public_ip = config.public_ip;
  // The agent takes one STUN server: the first usable one; every TURN URL becomes a relay.
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto a = parse_ice_server_url(url);
      if (!a) {
        log.warn("ICE server URL {} not understood; ignored", url);
        continue;
      }
      // Tested before the lookup, so surplus STUN servers cost no name resolution. A STUN server
      // already in the factory's options takes precedence over those in the configuration.
      if (a->kind == IceServerAddress::Kind::Stun && o.stun) continue;
      auto host = numeric_host(a->host);
      if (!host) {
        log.warn("ICE server {} could not be resolved; ignored", a->host);
        continue;
      }
      a->host = *host;
      if (a->kind == IceServerAddress::Kind::Stun) o.stun = *a;
      else o.relays.push_back(IceRelay{*a, server.username, server.credential});
    }
  }
  return std::shared_ptr<PeerConnection>(std::make_shared<NativePeer>(strand, std::move(o), certificate_));
}

}  // namespace plugin_webrtc::transport
