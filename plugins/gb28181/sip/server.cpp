#include "sip/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cctype>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "network/tcp_splitter.hpp"
#include "sdk/network/assembly_budget.hpp"
#include "sdk/network/accept_backoff.hpp"
#include "sdk/network/accept_loop.hpp"
#include "sdk/network/descriptor_share.hpp"

namespace plugin_gb28181::sip {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::sip::server"};

// The lines each datagram or message causes: once per source address and kind, then counted, so a
// flood from one address adds a bounded amount to the log whatever it sends.
ostrivel::RepeatLog::Keyed& message_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
constexpr auto kSentRequestLifetime = std::chrono::minutes(5);
// After a failed receive or accept (EMFILE, ENOBUFS) give the system a moment, then go on.
constexpr auto kErrorPause = std::chrono::milliseconds(100);
// SIP over TCP holds a descriptor per connection: like every other listener it serves at most
// this many at once and closes any further one as soon as it is accepted.
constexpr std::size_t kMaxTcpConnections = 10000;
// A connection must bring its first complete message soon (as an RTMP handshake must), and a
// registered device talks at least once a keepalive interval (60 s by default); one that sends no
// complete message for longer than these is closed.
constexpr auto kFirstMessageWait = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(300);
// How long a last answer (the 400 before a close) may take to leave.
constexpr auto kLastWriteWait = std::chrono::seconds(2);

Endpoint to_endpoint(const asio::ip::tcp::endpoint& e) { return Endpoint(e.address(), e.port()); }

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}
}  // namespace

TcpConnection::TcpConnection(asio::ip::tcp::socket s) : socket_(std::move(s)) {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = to_endpoint(ep);
}

Result<void, MediaError> TcpConnection::write(std::string text) {
  if (!open()) return Err(MediaError::network("TCP send error: connection closed"));
  bool start = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(text));
    start = !writing_;
    writing_ = true;
  }
  // Outside the lock: the writer may begin at once on this thread and take it itself.
  if (start) asio::co_spawn(socket_.get_executor(), [self = shared_from_this()] { return self->drain(); },
                            ostrivel::async::report_faults("SIP TCP writer"));
  return {};
}

asio::awaitable<void> TcpConnection::drain() {
  while (true) {
    std::string next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || !open()) {
        writing_ = false;
        co_return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(next), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      kLog.warn("TCP send error: {}", ec.message());
      close();
    }
  }
}

bool TcpConnection::writes_pending() {
  std::lock_guard lock(mu_);
  return writing_ || !queue_.empty();
}

void TcpConnection::close() {
  open_ = false;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

SipServer::SipServer(asio::any_io_executor ex, SipServerSettings settings, SipServices services,
                     ostrivel::async::CancellationToken cancel)
    : ex_(std::move(ex)),
      settings_(std::move(settings)),
      services_(std::move(services)),
      cancel_(std::move(cancel)),
      nonces_(std::chrono::seconds(settings_.nonce_lifetime_secs)),
      new_devices_(settings_.max_new_devices_per_ip) {
  if (!services_.devices) services_.devices = std::make_shared<MemoryDeviceRegistry>();
}

asio::awaitable<Result<void, MediaError>> SipServer::start() {
  auto loop = settings_.tcp() ? run_tcp() : run_udp();
  // On a strand: the server runs on the shared runtime, and the two branches of the wait must not
  // complete on two threads together.
  auto r = co_await ostrivel::async::on_strand(ostrivel::async::first_of(std::move(loop), cancel_.cancelled()));
  // A cancellation that came before the loop took its socket leaves it here: it closes now, not
  // when the last holder of the server goes.
  close_listener();
  {
    std::lock_guard lock(mu_);
    udp_.reset();
  }
  if (r.index() == 1) {
    kLog.info("SIP server cancelled");
    co_return Result<void, MediaError>{};
  }
  auto out = std::get<0>(std::move(r));
  std::string outcome = out.ok() ? "Ok(())" : fmt::format("Err({})", out.error().debug_string());
  kLog.error("{} server stopped: {}", settings_.tcp() ? "TCP" : "UDP", outcome);
  co_return out;
}

Result<void, MediaError> SipServer::bind() {
  std::string addr = fmt::format("{}:{}", settings_.lan_ip.to_string(), settings_.port);
  boost::system::error_code ec;
  if (settings_.tcp()) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ex_);
    asio::ip::tcp::endpoint ep(settings_.lan_ip, settings_.port);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(1024, ec);
    if (ec) return Err(MediaError::network(fmt::format("Failed to bind TCP listener to {}: {}", addr, ec.message())));
    bound_tcp_ = std::move(acceptor);
    return Result<void, MediaError>{};
  }
  auto sock = std::make_shared<asio::ip::udp::socket>(ex_);
  sock->open(asio::ip::udp::v4(), ec);
  if (!ec) sock->bind(Endpoint(settings_.lan_ip, settings_.port), ec);
  if (ec) return Err(MediaError::network(fmt::format("Failed to bind UDP socket to {}: {}", addr, ec.message())));
  bound_udp_ = std::move(sock);
  return Result<void, MediaError>{};
}

void SipServer::close_listener() {
  bound_tcp_.reset();
  bound_udp_.reset();
}

asio::awaitable<Result<void, MediaError>> SipServer::run_udp() {
  if (!bound_udp_) {
    if (auto b = bind(); !b) co_return Err(std::move(b).error());
  }
  auto sock = std::exchange(bound_udp_, nullptr);
  boost::system::error_code ec;
  local_port_ = sock->local_endpoint().port();
  kLog.info("GB28181 SIP UDP server listening on {}:{}", settings_.lan_ip.to_string(), local_port_.load());
  {
    std::lock_guard lock(mu_);
    udp_ = sock;
  }
  std::vector<char> buf(65536);
  ReplyPath path{sock, nullptr};
  while (!cancel_.is_cancelled()) {
    Endpoint src;
    std::size_t n = co_await sock->async_receive_from(asio::buffer(buf), src, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || cancel_.is_cancelled()) break;
      // One bad turn of the socket (an ICMP error, EMFILE) must not end the service.
      kLog.error("UDP receive error: {}", ec.message());
      co_await pause(kErrorPause);
      continue;
    }
    std::string_view text(buf.data(), n);
    // Only the start line: the headers may carry digest credentials (offline-guessing material).
    kLog.debug("UDP received {} bytes from {}: {}", n, endpoint_text(src), text.substr(0, std::min<std::size_t>(200, text.find_first_of("\r\n"))));
    if (blank(text)) {
      kLog.debug("Received keepalive/empty from {}", endpoint_text(src));
      continue;
    }
    auto msg = SipMessage::parse(text);
    const std::string source = src.address().to_string();
    if (!msg) {
      if (message_lines().first(source, "unparsed"))
        kLog.error("Failed to parse SIP message from {}: {}", endpoint_text(src), msg.error().to_string());
      continue;
    }
    const std::string_view method = msg->method ? method_name(*msg->method) : "RESPONSE";
    if (message_lines().first(source, method))
      kLog.info("Received SIP {} from {}: {} (body length: {})", method, endpoint_text(src), msg->uri, msg->body.size());
    auto r = co_await dispatch(std::move(*msg), src, path);
    if (!r && message_lines().first(source, "not handled"))
      kLog.error("Failed to handle SIP message from {}: {}", endpoint_text(src), r.error().to_string());
  }
  kLog.info("UDP server cancelled");
  co_return Result<void, MediaError>{};
}

asio::awaitable<Result<void, MediaError>> SipServer::run_tcp() {
  if (!bound_tcp_) {
    if (auto b = bind(); !b) co_return Err(std::move(b).error());
  }
  const auto held = std::exchange(bound_tcp_, nullptr);
  asio::ip::tcp::acceptor& acceptor = *held;
  boost::system::error_code ec;
  local_port_ = acceptor.local_endpoint().port();
  kLog.info("GB28181 SIP TCP server listening on {}:{}", settings_.lan_ip.to_string(), local_port_.load());
  (void)acceptor;
  ostrivel::sdk::network::AcceptTexts texts{"SIP TCP", kLog, {}, {}};
  texts.cap_reached = [](std::size_t limit, const std::string& peer, std::uint64_t refused) {
    kLog.warn("SIP TCP connection limit of {} reached, closing the connection from {} ({} refused since the last line)",
              limit, peer, refused);
  };
  texts.accept_failed = [](const boost::system::error_code& e, std::uint64_t failures) {
    kLog.error("TCP accept error: {} ({} since the last line)", e.message(), failures);
  };
  auto gate = ostrivel::sdk::network::ConnectionGate::create(std::move(texts), {kMaxTcpConnections, 0});
  ostrivel::sdk::network::share_descriptors(gate);
  std::weak_ptr<SipServer> weak = shared_from_this();
  auto on_accepted = [weak](ostrivel::sdk::network::Accepted c) {
    auto self = weak.lock();
    if (!self || self->cancel_.is_cancelled()) return;
    auto conn = std::make_shared<TcpConnection>(std::move(c.socket));
    {
      std::lock_guard lock(self->mu_);
      std::erase_if(self->tcp_by_peer_, [](const auto& kv) { return kv.second.expired(); });
      self->tcp_by_peer_[conn->peer()] = conn;
    }
    // A strand of its own: the connection waits for its end or the server's cancellation at once.
    // The place is given back however the connection ends (a fault included).
    auto strand = asio::make_strand(self->ex_);
    // Until its first message the connection may give way to a new one at the cap.
    auto spoke = c.admission.quiet_until_spoken([strand, weak_conn = std::weak_ptr<TcpConnection>(conn)] {
      asio::post(strand, [weak_conn] {
        if (auto c = weak_conn.lock()) c->close();
      });
    });
    conn->set_place(spoke);
    asio::co_spawn(
        strand,
        [self, conn, spoke, place = std::make_shared<ostrivel::sdk::network::ConnectionGate::Admission>(
                                std::move(c.admission))]() -> asio::awaitable<void> {
          co_await ostrivel::async::first_of(self->serve_connection(conn, spoke), self->cancel_.cancelled());
          conn->close();
          place->release();
        },
        ostrivel::async::report_faults("SIP TCP connection"));
  };
  auto loop = ostrivel::sdk::network::AcceptLoop::create(std::move(*held), gate, on_accepted, [ex = ex_] {
    return asio::any_io_executor(ex);
  });
  tcp_gate_ = gate;
  co_await loop->run();
  kLog.info("TCP server cancelled");
  co_return Result<void, MediaError>{};
}

asio::awaitable<void> SipServer::serve_connection(std::shared_ptr<TcpConnection> conn,
                                                  ostrivel::sdk::network::ConnectionGate::FirstMessage spoke) {
  network::TcpSplitter splitter;
  // Taken when the peer first has something to say: a silent connection holds no read buffer.
  std::vector<char> buf;
  ReplyPath path{nullptr, conn};
  auto peer = endpoint_text(conn->peer());
  // What its message in assembly holds is held of the budget all clients share; at the total the
  // connection of the address holding the most is closed.
  auto assembly = ostrivel::sdk::network::AssemblyBudget::in_assembly()->hold(conn->peer().address().to_string(),
                                                                               "SIP message");
  const auto strand = co_await asio::this_coro::executor;
  assembly.on_give_way([strand, weak = std::weak_ptr<TcpConnection>(conn)] {
    asio::post(strand, [weak] {
      if (auto c = weak.lock()) c->close();
    });
  });
  // The time by which the next complete message must have arrived.
  auto due = std::chrono::steady_clock::now() + kFirstMessageWait;
  bool first = true;
  while (conn->open()) {
    const auto left = due - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // At most a line a second, however many connections time out together.
      std::uint64_t closed = 0;
      if (quiet_log_.should_log(closed)) {
        kLog.info("Closing TCP connection from {}: no complete SIP message within {} s ({} such since the last line)", peer,
                  std::chrono::duration_cast<std::chrono::seconds>(first ? kFirstMessageWait : kIdleLimit).count(), closed);
      }
      break;
    }
    boost::system::error_code ec;
    if (buf.empty()) {
      auto ready = conn->socket().async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      if (!co_await ostrivel::async::with_timeout(std::move(ready), left)) continue;
      if (ec) {
        kLog.error("TCP read error from {}: {}", peer, ec.message());
        break;
      }
      buf.resize(4096);
    }
    auto read = conn->socket().async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    auto got = co_await ostrivel::async::with_timeout(std::move(read), left);
    if (!got) continue;  // the deadline passed: the check above ends the connection
    const std::size_t n = *got;
    if (ec == asio::error::eof) {
      kLog.debug("TCP connection closed by {}", peer);
      break;
    }
    if (ec) {
      kLog.error("TCP read error from {}: {}", peer, ec.message());
      break;
    }
    auto out = splitter.feed(std::string_view(buf.data(), n));
    if (!out.messages.empty()) {
      spoke();
      first = false;
      due = std::chrono::steady_clock::now() + kIdleLimit;
    }
    for (auto& raw : out.messages) {
      if (blank(raw)) continue;
      auto msg = SipMessage::parse(raw);
      if (!msg) {
        kLog.debug("Failed to parse TCP SIP message from {}: {}", peer, msg.error().to_string());
        continue;
      }
      auto r = co_await dispatch(std::move(*msg), conn->peer(), path);
      if (!r && message_lines().first(conn->peer().address().to_string(), "not handled over TCP"))
        kLog.error("Failed to handle TCP SIP message: {}", r.error().to_string());
    }
    // Answered, and nothing on it that a full door keeps (a device that proved itself, or whose
    // media is in use): one message every idle limit must not hold a place that a camera needs.
    if (!out.messages.empty() && !keeps_place(*conn)) spoke.idle();
    if (out.unreadable_length) {
      std::uint64_t closed = 0;
      if (framing_log_.should_log(closed)) {
        kLog.warn("Closing TCP connection from {}: a SIP message whose Content-Length cannot be read ({} such since the last "
                  "line)",
                  peer, closed);
      }
      co_await refuse_framing(*out.unreadable_length, conn);
      break;
    }
    if (out.overflow) {
      // Any client can claim a length past the bound on every connection it opens.
      if (message_lines().first(conn->peer().address().to_string(), "larger than the bound"))
        kLog.warn("Closing TCP connection from {}: SIP message larger than {} bytes", peer, network::TcpSplitter::kLimit);
      break;
    }
    // Refused room in all (the budget says so once per address): the message cannot be dropped
    // alone, its end being where the stream resumes, so the connection ends.
    if (splitter.buffered() > 0 && assembly.held() == 0) assembly.unit_began();
    if (assembly.hold_bytes(splitter.buffered()) != ostrivel::sdk::network::AssemblyBudget::Refusal::None) break;
  }
  conn->close();
}

bool SipServer::keeps_place(TcpConnection& conn) {
  const std::string id = conn.device();
  if (id.empty()) return false;
  auto d = services_.devices->get_device(id);
  if (!d || d->sip_addr != conn.peer() || std::chrono::steady_clock::now() >= d->registration_expires) return false;
  // With a password every registration passed its digest. Without one, any address can register a
  // made-up id per connection and answer our queries: such a device, with no media in use, is
  // nobody's publisher, and its connection gives way at a full door as an idle one does (from the
  // address holding the most). It stays registered and may connect again.
  return settings_.password.has_value() || device_busy(id);
}

asio::awaitable<void> SipServer::refuse_framing(std::string_view head, std::shared_ptr<TcpConnection> conn) {
  // The head without its length lines is enough to answer a request (a response gets no answer).
  std::string rest;
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto nl = head.find('\n', pos);
    auto end = nl == std::string_view::npos ? head.size() : nl + 1;
    auto line = head.substr(pos, end - pos);
    pos = end;
    std::string lower;
    for (char c : line.substr(0, 16)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.starts_with("content-length") || lower.starts_with("l:") || lower.starts_with("l ")) continue;
    rest.append(line);
  }
  auto req = SipMessage::parse(rest);
  if (!req || !req->method) co_return;
  auto text = build_response(*req, 400, "Bad Request", true);
  if (!text) co_return;
  if (!conn->write(std::move(*text))) co_return;
  // The answer leaves before the close; a peer that reads nothing does not hold the connection.
  const auto until = std::chrono::steady_clock::now() + kLastWriteWait;
  while (conn->open() && conn->writes_pending() && std::chrono::steady_clock::now() < until) {
    co_await pause(std::chrono::milliseconds(10));
  }
}

asio::awaitable<Result<void, MediaError>> SipServer::send_response(const std::string& text, const Endpoint& target,
                                                                   const ReplyPath& path) {
  if (path.tcp) {
    auto r = path.tcp->write(text);
    if (!r) co_return r;
  } else if (path.udp) {
    boost::system::error_code ec;
    co_await path.udp->async_send_to(asio::buffer(text), target, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err(MediaError::network("UDP send error: " + ec.message()));
  }
  kLog.debug("Sent SIP response to {}: {}", endpoint_text(target), text.substr(0, text.find("\r\n")));
  co_return Result<void, MediaError>{};
}

void SipServer::remember_request(const std::string& call_id, const Endpoint& target, std::string method) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(sent_, [&](const auto& kv) { return now - kv.second.at > kSentRequestLifetime; });
  sent_[call_id] = SentRequest{target, std::move(method), now};
}

std::optional<SipServer::SentRequest> SipServer::sent_request(const std::string& call_id) {
  std::lock_guard lock(mu_);
  auto it = sent_.find(call_id);
  if (it == sent_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<Result<void, MediaError>> SipServer::send_request(const Endpoint& target, std::string text,
                                                                  std::string call_id, std::string method) {
  const bool asks_media = method == "INVITE";
  remember_request(call_id, target, std::move(method));
  if (settings_.tcp()) {
    std::shared_ptr<TcpConnection> conn;
    {
      std::lock_guard lock(mu_);
      if (auto it = tcp_by_peer_.find(target); it != tcp_by_peer_.end()) conn = it->second.lock();
    }
    if (!conn || !conn->open()) {
      co_return Err(MediaError::network(fmt::format("No TCP connection to {}", endpoint_text(target))));
    }
    // Media is asked for on it: from now until the device's next message says otherwise, the
    // connection is a publisher's and keeps its place at a full door.
    if (asks_media) conn->mark_busy();
    auto r = conn->write(text);
    if (!r) co_return r;
  } else {
    std::shared_ptr<asio::ip::udp::socket> sock;
    {
      std::lock_guard lock(mu_);
      sock = udp_;
    }
    if (!sock) co_return Err(MediaError::internal("UDP socket not initialized"));
    boost::system::error_code ec;
    co_await sock->async_send_to(asio::buffer(text), target, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err(MediaError::network("Failed to send SIP request: " + ec.message()));
  }
  kLog.debug("Sent SIP request to {}: {} bytes", endpoint_text(target), text.size());
  co_return Result<void, MediaError>{};
}

asio::awaitable<Result<SipMessage, MediaError>> SipServer::send_request_and_wait(const Endpoint& target, std::string text,
                                                                                 std::string call_id, std::string method,
                                                                                 std::chrono::milliseconds limit) {
  auto w = std::make_shared<Waiter>(ex_);
  w->timer.expires_after(limit);
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(call_id); it != pending_.end()) it->second->timer.cancel();
    pending_[call_id] = w;
  }
  auto sent = co_await send_request(target, std::move(text), call_id, std::move(method));
  if (!sent) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(call_id); it != pending_.end() && it->second == w) pending_.erase(it);
    co_return Err(sent.error());
  }
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  if (w->response) co_return std::move(*w->response);
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(call_id); it != pending_.end() && it->second == w) {
      pending_.erase(it);
      co_return Err(MediaError::protocol(fmt::format("Timeout waiting for SIP response (call_id={})", call_id)));
    }
  }
  co_return Err(MediaError::internal("Response channel closed"));
}

bool is_routable_ip(const asio::ip::address& a) {
  if (a.is_v6()) return !a.is_unspecified() && !a.is_loopback();
  auto v = a.to_v4().to_uint();
  if (v == 0) return false;
  auto in = [&](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16));
}

void SipServer::learn_public_ip_from_via(std::string_view via) {
  auto received = header_param(via, "received");
  if (!received || received->empty()) return;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(*received, ec);
  if (ec || !is_routable_ip(addr)) return;
  std::lock_guard lock(mu_);
  if (learned_public_ip_ != addr) {
    learned_public_ip_ = addr;
    kLog.info("Learned public media IP from SIP Via received={}", addr.to_string());
  }
}

std::optional<asio::ip::address> SipServer::learned_public_ip() const {
  std::lock_guard lock(mu_);
  return learned_public_ip_;
}

asio::awaitable<std::string> SipServer::resolve_media_ip(Endpoint device) {
  const bool public_device = is_routable_ip(device.address());
  const auto dev = endpoint_text(device);
  const auto lan = settings_.lan_ip;
  const auto wan = settings_.wan_ip;
  if (public_device) {
    if (auto learned = learned_public_ip()) {
      kLog.info("Using learned public media IP={} for device {}", learned->to_string(), dev);
      co_return learned->to_string();
    }
    if (!wan.is_unspecified()) {
      if (is_routable_ip(wan)) {
        kLog.info("Using configured public wan_ip={} for public GB28181 device {} (lan_ip={})", wan.to_string(), dev,
                  lan.to_string());
        co_return wan.to_string();
      }
      kLog.warn("Ignoring non-routable wan_ip={} for SDP toward public GB28181 device {} (need public address for TCP "
                "passive / RTP)",
                wan.to_string(), dev);
    }
  }
  bool probe_local = lan.is_unspecified();
  if (!lan.is_unspecified()) {
    if (!public_device || is_routable_ip(lan)) co_return lan.to_string();
    kLog.warn("Ignoring non-routable lan_ip={} for SDP toward public GB28181 device {}", lan.to_string(), dev);
    probe_local = true;
  }
  if (probe_local) {
    // The local address the routing table picks toward the device (connecting a UDP socket
    // sends nothing).
    boost::system::error_code ec;
    asio::ip::udp::socket probe(ex_);
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
      kLog.warn("Failed to create temp UDP socket for media IP resolution: {}", ec.message());
    } else {
      probe.connect(device, ec);
      asio::ip::address local;
      if (!ec) local = probe.local_endpoint(ec).address();
      if (!ec && !local.is_unspecified()) {
        if (!public_device || is_routable_ip(local)) {
          kLog.info("Resolved GB28181 media IP for {} to {} (configured lan_ip='{}')", dev, local.to_string(),
                    lan.to_string());
          co_return local.to_string();
        }
        kLog.warn("Ignoring non-routable resolved local media IP {} for public GB28181 device {} (UDP connect "
                  "heuristic behind NAT)",
                  local.to_string(), dev);
      }
    }
  }
  kLog.warn("Failed to auto-resolve media IP for {}, fallback to configured lan_ip='{}'", dev, lan.to_string());
  if (!wan.is_unspecified() && (!public_device || is_routable_ip(wan))) {
    kLog.warn("Fallback to configured wan_ip='{}' for device {}", wan.to_string(), dev);
    co_return wan.to_string();
  }
  if (public_device && services_.public_ip) {
    auto op = services_.public_ip();
    std::string text = co_await std::move(op);
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(t), ec);
    if (!t.empty() && !ec && is_routable_ip(addr)) {
      kLog.info("Using engine utility public IP={} for SDP toward public GB28181 device {}", addr.to_string(), dev);
      co_return addr.to_string();
    }
  }
  co_return lan.to_string();
}

std::uint32_t SipServer::next_sn() {
  static std::atomic<std::uint32_t> counter{1};
  return counter.fetch_add(1);
}

std::string SipServer::new_session_id(std::string_view device_id) {
  static std::atomic<std::int64_t> last{0};
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto prev = last.load();
  std::int64_t ms = 0;
  do {
    ms = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, ms));
  return fmt::format("{}_{}", device_id, ms);
}

}  // namespace plugin_gb28181::sip
