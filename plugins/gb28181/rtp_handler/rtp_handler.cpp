#include "rtp_handler/rtp_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "rtp_handler/media.hpp"
#include "session/session_manager.hpp"

namespace plugin_gb28181::rtp_handler {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {
const ostrivel::Logger kLog{"plugin_gb28181::rtp_handler"};

std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Event loops for the receivers, one thread each; sessions are spread round-robin and stay on
// their loop, so a session's packets are handled one at a time and in order.
struct RtpHandler::Pool {
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto io = std::make_unique<asio::io_context>(1);
      udp::socket warm_up(*io);  // makes the loop's reactor now, not at the first session
      guards.push_back(asio::make_work_guard(*io));
      loops.push_back(std::move(io));
    }
    for (auto& io : loops)
      threads.emplace_back([p = io.get()] { ostrivel::async::run_reporting_faults(*p, "GB28181 RTP loop"); });
  }
  ~Pool() {
    guards.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (auto& io : loops) {
      while (!io->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      io->stop();
    }
    for (auto& t : threads) t.join();
  }
  asio::any_io_executor next() { return loops[cursor.fetch_add(1) % loops.size()]->get_executor(); }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> cursor{0};
};

void RtpHandler::Media::close_all() {
  boost::system::error_code ec;
  if (udp) udp->close(ec);
  if (acceptor) acceptor->close(ec);
  if (accept_loop) accept_loop->close();
  if (tcp) tcp->close(ec);
  if (ticker) ticker->cancel();
}

ostrivel::Result<std::shared_ptr<RtpHandler>, std::string> RtpHandler::create(
    std::shared_ptr<session::SessionManager> sessions, std::shared_ptr<ostrivel::sdk::StreamManager> streams,
    std::uint16_t port_min, std::uint16_t port_max, ostrivel::async::CancellationToken shutdown,
    RtpHandlerOptions options) {
  if (port_min == 0) return ostrivel::Err{std::string("RTP port range must not include port 0")};
  if (port_min > port_max) {
    return ostrivel::Err{fmt::format("RTP port range is inverted: rtp_port_min {} is above rtp_port_max {}", port_min,
                                     port_max)};
  }
  return std::shared_ptr<RtpHandler>(
      new RtpHandler(std::move(sessions), std::move(streams), port_min, port_max, std::move(shutdown), std::move(options)));
}

RtpHandler::RtpHandler(std::shared_ptr<session::SessionManager> sessions,
                       std::shared_ptr<ostrivel::sdk::StreamManager> streams, std::uint16_t port_min,
                       std::uint16_t port_max, ostrivel::async::CancellationToken shutdown, RtpHandlerOptions options)
    : sessions_(std::move(sessions)), streams_(std::move(streams)), min_(port_min), max_(port_max),
      shutdown_(std::move(shutdown)), options_(std::move(options)),
      device_budget_(options_.device_media.total ? MediaBudget::create(options_.device_media) : nullptr),
      next_port_(port_min) {
  unsigned n = options_.threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  pool_ = std::make_unique<Pool>(n);
}

RtpHandler::~RtpHandler() {
  std::unordered_map<std::string, std::shared_ptr<Media>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(media_);
  }
  for (auto& [id, m] : all) end_receiver(m);
  // A receiver's sockets and timers belong to a loop of the pool: they go with the loop's last
  // handlers, never after the loop itself.
  all.clear();
  pool_.reset();
}

void RtpHandler::end_receiver(const std::shared_ptr<Media>& m) {
  m->token.cancel();
  asio::post(m->ex, [m] { m->close_all(); });
}

asio::awaitable<void> RtpHandler::wait_finished(const std::shared_ptr<Media>& m) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!m->finished.load() && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<ostrivel::Result<std::uint16_t, MediaError>> RtpHandler::allocate_port(std::string session_id,
                                                                                       MediaTransport transport) {
  co_return co_await allocate(std::move(session_id), transport, std::nullopt);
}

asio::awaitable<ostrivel::Result<std::uint16_t, MediaError>> RtpHandler::allocate_port_from(std::string session_id,
                                                                                            MediaTransport transport,
                                                                                            asio::ip::address peer) {
  co_return co_await allocate(std::move(session_id), transport, peer);
}

MediaBudget::Hold RtpHandler::budget_hold(const std::shared_ptr<Media>& m, const asio::ip::address& peer) {
  auto hold = device_budget_->hold(peer.to_string());
  hold.on_give_way([weak = std::weak_ptr<Media>(m)] {
    if (auto s = weak.lock()) asio::post(s->ex, [s] { s->ps.gave_way(); });
  });
  return hold;
}

asio::awaitable<ostrivel::Result<std::uint16_t, MediaError>> RtpHandler::allocate(
    std::string session_id, MediaTransport transport, std::optional<asio::ip::address> peer) {
  std::shared_ptr<Media> m;
  {
    std::lock_guard lock(mu_);
    if (auto it = media_.find(session_id); it != media_.end()) co_return it->second->port;
    if (transport == MediaTransport::TcpActive) {
      m = std::make_shared<Media>(session_id, transport, 0, pool_->next(), sessions_, streams_, shutdown_, options_.now);
      m->device_ip = peer;
      // A session a device opened itself (its address given) holds of the devices' budget.
      if (peer && device_budget_) m->ps.use_budget(budget_hold(m, *peer));
      media_.emplace(session_id, m);
    }
  }
  if (m) {
    kLog.debug("Allocated RTP port {} for session {}", 0, session_id);
    co_return std::uint16_t{0};
  }

  // Selection, bind and reservation happen under one lock: two sessions can never be handed the
  // same port, and the socket that passed the bind is the receiver's own, so no other process
  // can take the port between a probe and the receiver's bind.
  std::optional<udp::socket> usock;
  std::optional<tcp::acceptor> acc;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    const std::uint32_t size = std::uint32_t{max_} - min_ + 1;
    auto ex = pool_->next();
    for (std::uint32_t i = 0; i < size && port == 0; ++i) {
      const auto cand = static_cast<std::uint16_t>(min_ + (std::uint32_t{next_port_} - min_ + i) % size);
      if (ports_.count(cand)) continue;
      boost::system::error_code ec;
      if (transport == MediaTransport::TcpPassive) {
        tcp::acceptor a(ex);
        tcp::endpoint ep(options_.bind_address, cand);
        a.open(ep.protocol(), ec);
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(16, ec);
        if (ec) continue;
        acc.emplace(std::move(a));
      } else {
        udp::socket s(ex);
        udp::endpoint ep(options_.bind_address, cand);
        s.open(ep.protocol(), ec);
        if (!ec) s.bind(ep, ec);
        if (ec) continue;
        boost::system::error_code ignore;
        s.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignore);
        usock.emplace(std::move(s));
      }
      port = cand;
      ports_.insert(cand);
      next_port_ = static_cast<std::uint16_t>(min_ + (std::uint32_t{cand} - min_ + 1) % size);
    }
    if (port == 0) co_return ostrivel::Err{MediaError::internal("No available RTP ports in configured range")};
    m = std::make_shared<Media>(session_id, transport, port, ex, sessions_, streams_, shutdown_, options_.now);
    // Set before the receiver starts on its loop, which then owns it.
    m->device_ip = peer;
    if (peer && device_budget_) m->ps.use_budget(budget_hold(m, *peer));
    m->running = true;
    m->finished = false;
    media_.emplace(session_id, m);
  }
  asio::post(m->ex, [m, u = std::move(usock), a = std::move(acc)]() mutable {
    if (m->token.is_cancelled() || m->shutdown.is_cancelled()) {
      m->finished = true;
      return;
    }
    if (u) {
      m->udp.emplace(std::move(*u));
      asio::co_spawn(m->ex, run_udp_receiver(m), ostrivel::async::report_faults("GB28181 UDP receiver"));
    } else {
      m->acceptor.emplace(std::move(*a));
      asio::co_spawn(m->ex, run_tcp_passive_receiver(m), ostrivel::async::report_faults("GB28181 TCP receiver"));
    }
  });
  kLog.debug("Allocated RTP port {} for session {}", port, session_id);
  co_return port;
}

void RtpHandler::start_tcp_active_receiver(const std::string& session_id, const Endpoint& device_rtp) {
  std::shared_ptr<Media> m;
  {
    std::lock_guard lock(mu_);
    auto it = media_.find(session_id);
    if (it == media_.end() || it->second->transport != MediaTransport::TcpActive || it->second->running) return;
    m = it->second;
    m->running = true;
    m->finished = false;
  }
  asio::co_spawn(m->ex, run_tcp_active_receiver(m, device_rtp), ostrivel::async::report_faults("GB28181 TCP receiver"));
}

asio::awaitable<void> RtpHandler::release_session(std::string session_id) {
  std::shared_ptr<Media> m;
  {
    std::lock_guard lock(mu_);
    auto it = media_.find(session_id);
    if (it == media_.end()) co_return;
    m = std::move(it->second);
    media_.erase(it);
  }
  end_receiver(m);
  co_await wait_finished(m);
  if (m->port != 0) {
    std::lock_guard lock(mu_);
    ports_.erase(m->port);
  }
  kLog.debug("Released RTP port {} for session {}", m->port, session_id);
}

asio::awaitable<std::vector<std::string>> RtpHandler::release_silent() {
  const auto now_ns = ns_of(options_.now());
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.silence_timeout).count();
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : media_) {
      const auto last = std::max(ns_of(m->created), m->last_packet_ns.load());
      if (now_ns - last > limit) candidates.emplace_back(id, (now_ns - last) / 1'000'000'000);
    }
  }
  std::vector<std::string> out;
  for (auto& [id, idle] : candidates) {
    // A session with a record is the session monitor's to end.
    if (sessions_ && sessions_->get_session(id)) continue;
    kLog.warn("Releasing RTP resources of session {}: no session and no media for {}s", id, idle);
    co_await release_session(id);
    out.push_back(id);
  }
  co_return out;
}

asio::awaitable<void> RtpHandler::start() {
  kLog.info("RTP handler initialized with port range {}..{} (per-session transport, on-demand allocation)", min_, max_);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto reg = shutdown_.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  while (!shutdown_.is_cancelled()) {
    timer->expires_after(options_.sweep_period);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (shutdown_.is_cancelled()) break;
    co_await release_silent();
  }
  co_await stop();
}

asio::awaitable<void> RtpHandler::stop() {
  std::unordered_map<std::string, std::shared_ptr<Media>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(media_);
  }
  for (auto& [id, m] : all) end_receiver(m);
  for (auto& [id, m] : all) {
    co_await wait_finished(m);
    kLog.debug("Cleaned up RTP receiver for session {}", id);
  }
  {
    std::lock_guard lock(mu_);
    // Ports of sessions allocated meanwhile stay taken.
    for (auto& [id, m] : all)
      if (m->port) ports_.erase(m->port);
  }
  kLog.info("RTP handler stopped");
}

bool RtpHandler::is_tcp_connected(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(session_id);
  return it != media_.end() && it->second->tcp_connected.load();
}

std::optional<std::uint16_t> RtpHandler::port_of(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(session_id);
  if (it == media_.end()) return std::nullopt;
  return it->second->port;
}

std::size_t RtpHandler::allocated_ports() const {
  std::lock_guard lock(mu_);
  return ports_.size();
}

std::size_t RtpHandler::receivers() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, m] : media_) n += m->running && !m->finished ? 1 : 0;
  return n;
}

std::optional<RtpSessionStats> RtpHandler::stats(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(session_id);
  if (it == media_.end()) return std::nullopt;
  const auto& m = *it->second;
  return RtpSessionStats{m.packets.load(), m.refused.load(), m.malformed.load(), m.frame_count.load(),
                         m.published.load()};
}

}  // namespace plugin_gb28181::rtp_handler
