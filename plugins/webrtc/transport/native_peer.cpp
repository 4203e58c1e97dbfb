#include "transport/native_peer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "base/log.hpp"
#include "transport/dtls.hpp"
#include "transport/sctp.hpp"

namespace plugin_webrtc::transport {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_webrtc::transport"};

class NativePeer final : public PeerConnection, public std::enable_shared_from_this<NativePeer> {
 public:
  NativePeer(asio::any_io_executor ex, NativeTransportOptions opts, std::shared_ptr<DtlsCertificate> cert)
      : ex_(std::move(ex)), opts_(std::move(opts)), cert_(std::move(cert)) {}
  ~NativePeer() override { shutdown(PeerState::Closed, false); }

  asio::awaitable<ostrivel::Result<std::string, WebRtcError>> accept_offer(std::string offer_text) override {
    auto offer = parse_offer(offer_text);
    if (!offer) co_return ostrivel::Err{WebRtcError::invalid_sdp(offer.error())};
    const SdpMedia* first = nullptr;
    for (const auto& m : offer->media)
      if (m.port != 0 && m.kind == "application") {
        first = &m;
        break;
      }
    if (!first) co_return ostrivel::Err{WebRtcError::invalid_sdp("no section this transport can carry")};
    IceOptions io;
    io.controlling = offer->ice_lite;  // the answerer is controlled unless the offerer is ice-lite
    io.local_addresses = opts_.local_addresses;
    auto ice = IceAgent::create(GlibLoop::shared(), ex_, io);
    if (!ice) co_return ostrivel::Err{ice.error()};
    {
      std::lock_guard lk(mu_);
      ice_ = *ice;
    }
    std::weak_ptr<NativePeer> weak = weak_from_this();
    ice_->on_state([weak](IceState s) {
      if (auto self = weak.lock()) self->ice_state(s);
    });
    ice_->on_receive([weak](std::string_view d) {
      if (auto self = weak.lock()) self->datagram(d);
    });
    auto dtls = DtlsTransport::create(cert_, DtlsRole::Server, first->fingerprints.front().value,
                                      [weak](std::string_view d) {
                                        if (auto self = weak.lock(); self && self->ice_) self->ice_->send(d);
                                      });
    if (!dtls) co_return ostrivel::Err{dtls.error()};
    {
      std::lock_guard lk(mu_);
      dtls_ = std::move(*dtls);
      sctp_port_ = first->sctp_port.value_or(5000);
      dtls_->on_application_data([weak](std::string_view d) {
        if (auto self = weak.lock(); self && self->sctp_) self->sctp_->receive(d);
      });
    }
    if (auto r = ice_->set_remote_credentials({first->ice_ufrag, first->ice_pwd}); !r) co_return ostrivel::Err{r.error()};
    for (const auto& c : first->candidates) (void)ice_->add_remote_candidate(c);
    // Shared with the gathering callback, which may outlive this frame if the request is dropped.
    struct Gathered {
      bool done = false;
      std::vector<SdpCandidate> local;
      asio::steady_timer wake;
    };
    auto gs = std::make_shared<Gathered>(Gathered{false, {}, asio::steady_timer(ex_)});
    auto g = ice_->gather([gs](std::vector<SdpCandidate> c) {
      gs->local = std::move(c);
      gs->done = true;
      gs->wake.cancel();
    });
    if (!g) co_return ostrivel::Err{g.error()};
    if (!gs->done) {
      gs->wake.expires_after(opts_.gather_limit);
      boost::system::error_code ec;
      co_await gs->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!gs->done || gs->local.empty()) co_return ostrivel::Err{WebRtcError::ice("no local candidates gathered")};
    auto local = gs->local;
    set_state(PeerState::Connecting);
    arm_connect_limit();
    co_return build_answer(*offer, ice_->local_credentials(), local, cert_->sha256_fingerprint());
  }

  ostrivel::Result<void, WebRtcError> add_remote_candidate(std::string_view text) override {
    auto c = parse_candidate(text);
    if (!c) return ostrivel::Err{WebRtcError::ice("Failed to parse ICE candidate: " + c.error())};
    if (!ice_) return {};
    return ice_->add_remote_candidate(*c);
  }

  void close() override {
    std::lock_guard lk(mu_);
    shutdown(PeerState::Closed, true);
  }
  PeerState state() const override { return state_.load(); }
  void on_state_change(std::function<void(PeerState)> cb) override { state_cb_ = std::move(cb); }

  asio::awaitable<ostrivel::Result<StatsReport, WebRtcError>> stats() override {
    // Media counters arrive with the RTP paths; the transport pair is reported already.
    StatsReport r;
    std::lock_guard lk(mu_);
    r.push_back({"transport", {{"dtlsState", dtls_ && dtls_->connected() ? "connected" : "new"},
                               {"iceState", std::string(to_string(ice_state_))},
                               {"bytesReceived", bytes_in_},
                               {"packetsReceived", packets_in_}}});
    co_return r;
  }

  ostrivel::Result<std::shared_ptr<DataChannel>, WebRtcError> create_data_channel(const DataChannelOptions& o) override {
    std::lock_guard lk(mu_);
    if (auto r = ensure_sctp(); !r) return ostrivel::Err{r.error()};
    return sctp_->create_channel(o);
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) override {
    std::lock_guard lk(mu_);
    if (ensure_sctp()) sctp_->on_remote_channel(std::move(cb));
  }

 private:
  void ice_state(IceState s) {
    std::lock_guard lk(mu_);
    ice_state_ = s;
    if (s == IceState::Failed) shutdown(PeerState::Failed, true);
  }
  void datagram(std::string_view d) {
    std::lock_guard lk(mu_);
    ++packets_in_;
    bytes_in_ += d.size();
    if (!dtls_ || classify_packet(d) != PacketKind::Dtls) return;
    bool was = dtls_->connected();
    auto r = dtls_->receive(d);
    if (!r) {
      log.info("DTLS ended: {}", r.error().to_string());
      shutdown(r.error().kind() == WebRtcError::Kind::ConnectionClosed ? PeerState::Closed : PeerState::Failed, true);
      return;
    }
    if (!was && dtls_->connected()) {
      set_state(PeerState::Connected);
      log.info("DTLS connected, SRTP profile {}", to_string(dtls_->srtp_keys()->profile));
      // Our answer uses the offer's SCTP port on both sides.
      if (auto r = ensure_sctp(); r) {
        if (auto s = sctp_->start(sctp_port_, sctp_port_); !s) log.info("SCTP not started: {}", s.error().to_string());
      }
    }
  }
  // The association exists before DTLS is up so that channels made with the answer can queue.
  ostrivel::Result<void, WebRtcError> ensure_sctp() {
    if (sctp_) return {};
    if (is_final(state_.load())) return ostrivel::Err{WebRtcError::connection_closed()};
    std::weak_ptr<NativePeer> weak = weak_from_this();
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
  void arm_connect_limit() {
    std::weak_ptr<NativePeer> weak = weak_from_this();
    auto deadline = std::chrono::steady_clock::now() + opts_.connect_limit;
    asio::co_spawn(
        ex_,
        [weak, deadline]() -> asio::awaitable<void> {
          for (;;) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self || is_final(self->state()) || self->state() == PeerState::Connected) co_return;
            if (std::chrono::steady_clock::now() >= deadline) {
              log.info("Connection not established in time");
              self->shutdown(PeerState::Failed, true);
              co_return;
            }
            std::lock_guard lk(self->mu_);
            if (self->dtls_ && !is_final(self->state())) self->dtls_->handle_timeout();
          }
        },
        asio::detached);
  }
  void set_state(PeerState s) {
    if (is_final(state_.load())) return;
    state_ = s;
    if (state_cb_) state_cb_(s);
  }
  void shutdown(PeerState final_state, bool notify) {
    if (is_final(state_.load())) return;
    if (sctp_) sctp_->close();
    if (dtls_) dtls_->close();
    if (ice_) ice_->close();
    if (notify) {
      set_state(final_state);
    } else {
      state_ = final_state;
    }
  }

  // Datagrams arrive in order on the strand; the mutex covers close() from request threads.
  std::recursive_mutex mu_;
  asio::any_io_executor ex_;
  NativeTransportOptions opts_;
  std::shared_ptr<DtlsCertificate> cert_;
  std::shared_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpAssociation> sctp_;
  std::uint16_t sctp_port_ = 5000;
  std::atomic<PeerState> state_{PeerState::New};
  IceState ice_state_ = IceState::New;
  std::function<void(PeerState)> state_cb_;
  std::uint64_t bytes_in_ = 0, packets_in_ = 0;
};

}  // namespace

std::string build_answer(const SdpOffer& offer, const IceCredentials& ice, const std::vector<SdpCandidate>& candidates,
                         const std::string& fingerprint) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  std::string bundle;
  for (const auto& m : offer.media)
    if (m.port != 0 && m.kind == "application" && !m.mid.empty()) bundle = m.mid;
  if (!bundle.empty()) s += "a=group:BUNDLE " + bundle + "\r\n";
  bool carried = false;
  for (const auto& m : offer.media) {
    std::string formats;
    for (const auto& f : m.formats) formats += " " + f;
    bool accept = !carried && m.port != 0 && m.kind == "application";
    s += fmt::format("m={} {} {}{}\r\nc=IN IP4 0.0.0.0\r\n", m.kind, accept ? 9 : 0, m.protocol, formats);
    if (!m.mid.empty()) s += "a=mid:" + m.mid + "\r\n";
    if (!accept) continue;
    carried = true;
    s += "a=ice-ufrag:" + ice.ufrag + "\r\na=ice-pwd:" + ice.pwd + "\r\n";
    s += "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:passive\r\n";
    for (const auto& c : candidates) s += "a=" + format_candidate(c) + "\r\n";
    s += "a=end-of-candidates\r\n";
    s += fmt::format("a=sctp-port:{}\r\na=max-message-size:262144\r\n", m.sctp_port.value_or(5000));
  }
  return s;
}

NativePeerConnectionFactory::NativePeerConnectionFactory(asio::any_io_executor executor, NativeTransportOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  auto c = DtlsCertificate::generate();
  if (c) certificate_ = *c;
  else log.error("WebRTC certificate could not be made: {}", c.error().to_string());
}

ostrivel::Result<std::shared_ptr<PeerConnection>, WebRtcError> NativePeerConnectionFactory::create(const PeerConfig&) {
  if (!certificate_) return ostrivel::Err{WebRtcError::dtls("no certificate")};
  asio::any_io_executor strand = asio::make_strand(executor_);
  return std::shared_ptr<PeerConnection>(std::make_shared<NativePeer>(strand, options_, certificate_));
}

}  // namespace plugin_webrtc::transport
