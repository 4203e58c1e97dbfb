#include "http/server/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "base/async/fault.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "http/server/conn_socket.hpp"
#include "http/server/detail.hpp"
#include "http/server/http_server.hpp"
#include "http/server/serve_loops.hpp"
#include "sdk/network/accept_backoff.hpp"
#include "sdk/network/bind.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
const Logger log{"ostrivel::http::server"};

// The text of an IPv4 address is written here directly: the library's way formats it through
// the printf machinery, a visible share of a short request.
sdk::http::SocketAddr to_socket_addr(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) {
    const auto b = ep.address().to_v4().to_bytes();
    char text[16];
    char* p = text;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) *p++ = '.';
      unsigned v = b[i];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
    }
    return sdk::http::SocketAddr{std::string(text, p), ep.port()};
  }
  return sdk::http::SocketAddr{ep.address().to_string(), ep.port()};
}
}  // namespace

void ShutdownSignal::fire() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    cbs.swap(callbacks_);
  }
  for (auto& f : cbs) f();
}

bool ShutdownSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void ShutdownSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Result<tcp::acceptor, std::string> bind_http_listener(const HttpServer& server, const asio::any_io_executor& executor) {
  const auto& addr = server.addr();
  if (!addr) return Err{"Failed to bind HTTP server to " + server.addr_text() + ": " + addr.error()};
  auto bound = sdk::network::bind_tcp_listener(executor, *addr);
  if (!bound) return Err{"Failed to bind HTTP server to " + server.addr_text() + ": " + bound.error().message()};
  return std::move(bound).value();
}

namespace {

// The open connections of one listener, against its bound.
//
// While the listener is busy, the kernel keeps each new connection until its first bytes arrive
// (an HTTP client speaks first): the request is then there at the first read, so no connection
// joins a loop's reactor to wait for it (a registration, a wake-up and a removal at close), and
// connections that say nothing hold no descriptor or place of ours. A silent one is handed over
// after about the read time-out all the same. A quiet listener takes connections as they come:
// its one client's request then arrives while the accept is done.
struct ConnectionCount {
  static constexpr std::size_t kBusyFrom = 4;   // open connections that make the listener busy
  static constexpr std::size_t kQuietUpTo = 1;  // and that make it quiet again

  // The cap, the share per address, the refusal and failure lines and the back-off, shared by
  // all the listener's loops.
  std::shared_ptr<sdk::network::ConnectionGate> gate;

  // The listening descriptor to hold connections on while busy (none: never held).
  void hold_when_busy(int fd, std::chrono::seconds wait) {
    listen_fd = fd;
    hold_secs = static_cast<int>(std::clamp<std::chrono::seconds::rep>(wait.count(), 1, 30));
  }
  // Called when `open` has just become `now`; acts only where it crosses a bound.
  void opened(std::size_t now) {
    if (now == kBusyFrom) set_holding();
  }
  void closed(std::size_t now) {
    if (now == kQuietUpTo) set_holding();
  }
  // Before the descriptor is closed: its number may be another's afterwards.
  void stop_holding() {
    std::lock_guard lock(hold_mutex);
    listen_fd = -1;
  }

 private:
  void set_holding() {
    std::lock_guard lock(hold_mutex);
    if (listen_fd < 0) return;
    const std::size_t now = gate->open();
    const bool want = holding ? now > kQuietUpTo : now >= kBusyFrom;
    if (want == holding) return;
    const int secs = want ? hold_secs : 0;
    if (::setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs) == 0) holding = want;
  }
  int listen_fd = -1;
  int hold_secs = 0;
  std::mutex hold_mutex;
  bool holding = false;
};

// Holds one place of the count for the life of a connection.
using ConnectionSlot = sdk::network::ConnectionGate::Admission;

// The listener's count, with its holding of new connections told of every change.
std::shared_ptr<ConnectionCount> connection_count(const HttpServer& server) {
  auto count = std::make_shared<ConnectionCount>();
  const auto& settings = server.settings();
  count->gate = settings.connection_gate
                    ? settings.connection_gate
                    : sdk::network::ConnectionGate::create(
                          {"HTTP", log, {}, {}}, {settings.max_connections, settings.max_connections_per_address});
  std::weak_ptr<ConnectionCount> weak = count;
  count->gate->on_count([weak](std::size_t now, bool opened) {
    if (auto c = weak.lock()) opened ? c->opened(now) : c->closed(now);
  });
  return count;
}

// One listening socket with the pause timer of its back-off. Both are used only on `exec`, where
// the shutdown also closes them.
struct ListenSocket {
  ListenSocket(tcp::acceptor a, asio::any_io_executor ex) : exec(std::move(ex)), acceptor(std::move(a)), pause(exec) {}
  asio::any_io_executor exec;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  // Shared with the loop's connections; forgets the descriptor before it is closed.
  std::shared_ptr<LoopQuiet> quiet = std::make_shared<LoopQuiet>();
  // The count that holds new connections on this descriptor while busy, if any.
  std::shared_ptr<ConnectionCount> holder;
  void close() {
    if (holder) holder->stop_holding();
    quiet->listen_fd.store(-1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

void close_on_shutdown(const std::shared_ptr<ListenSocket>& sock, ShutdownSignal& shutdown) {
  std::weak_ptr<ListenSocket> weak = sock;
  auto exec = sock->exec;
  shutdown.on_fire([weak, exec] {
    asio::post(exec, [weak] {
      auto s = weak.lock();
      if (!s) return;
      // The loop's idle keep-alive connections close first, before the accept loop can end.
      s->quiet->close_idle();
      s->close();
      s->pause.cancel();
    });
  });
}

// Counts a connection among its loop's open ones while it lives.
struct OpenOnLoop {
  explicit OpenOnLoop(std::shared_ptr<LoopQuiet> l) : loop(std::move(l)) {
    if (loop) loop->open.fetch_add(1, std::memory_order_relaxed);
  }
  OpenOnLoop(OpenOnLoop&& o) noexcept : loop(std::move(o.loop)) {}
  OpenOnLoop& operator=(OpenOnLoop&&) = delete;
  ~OpenOnLoop() {
    if (loop) loop->open.fetch_sub(1, std::memory_order_relaxed);
  }
  std::shared_ptr<LoopQuiet> loop;
};

// Until its first request, and while idle between requests, the connection may give way to a new
// one at the cap: its socket is shut down from its own executor, where it is known to be still
// open while `alive` lives (the descriptor is closed, and `alive` dropped, in one run of the
// connection's handlers).
std::shared_ptr<int> offer_until_first_request(ConnectionSlot& slot, ConnSocket& conn, int fd,
                                               const asio::any_io_executor& exec) {
  auto alive = std::make_shared<int>(fd);
  auto spoke = slot.quiet_until_spoken([weak = std::weak_ptr<int>(alive), exec] {
    asio::post(exec, [weak] {
      if (auto a = weak.lock()) ::shutdown(*a, SHUT_RDWR);
    });
  });
  conn.on_first_request(std::move(spoke));
  return alive;
}

asio::awaitable<void> serve_connection(ConnSocket conn, sdk::http::SocketAddr peer, std::shared_ptr<HttpServer> server,
                                       ConnectionSlot slot, std::shared_ptr<int> alive,
                                       OpenOnLoop on_loop = OpenOnLoop(nullptr)) {
  sdk::http::SocketAddr who = peer;
  auto op = handle_http_connection(std::move(conn), std::move(peer), std::move(server), slot.marker());
  auto r = co_await std::move(op);
  if (!r) log.debug("HTTP connection from {} ended: {}", who.to_string(), r.error());
}

// What an accept loop does with a failed accept: logs it (rate-limited across the listener's
// loops) and pauses as the back-off says.
asio::awaitable<void> accept_failed(ListenSocket& sock, ConnectionCount& count, const boost::system::error_code& ec) {
  const auto wait = count.gate->accept_failed(ec);
  if (wait.count() > 0) {
    sock.pause.expires_after(wait);
    boost::system::error_code ignored;
    auto pause = sock.pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(pause);
  }
}

// Takes a place of the bound, or says why the connection is refused (and logs it, rate-limited).
std::optional<ConnectionSlot> take_slot(const std::shared_ptr<ConnectionCount>& count, const tcp::endpoint& peer) {
  auto slot = count->gate->admit(peer);
  if (!slot) return std::nullopt;
  return slot;
}

// Accepts on a listening socket shared by several threads (its executor a strand): each
// connection gets a strand of its own.
asio::awaitable<void> accept_on_strand(std::shared_ptr<HttpServer> server, std::shared_ptr<ListenSocket> sock,
                                       std::shared_ptr<ShutdownSignal> shutdown,
                                       std::shared_ptr<ConnectionCount> count) {
  auto& acc = sock->acceptor;
  const auto conn_exec = acc.get_executor();
  while (!shutdown->fired()) {
    boost::system::error_code ec;
    tcp::socket socket(asio::make_strand(conn_exec));
    tcp::endpoint peer_ep;  // from the accept itself: no further call to ask for it
    auto op = acc.async_accept(socket, peer_ep, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (shutdown->fired()) break;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      if (!acc.is_open()) break;
      continue;
    }
    if (ec) {
      auto failed = accept_failed(*sock, *count, ec);
      co_await std::move(failed);
      continue;
    }
    count->gate->accept_succeeded();
    auto slot = take_slot(count, peer_ep);
    if (!slot) continue;  // the socket closes here
    auto exec = socket.get_executor();
    const int fd = socket.native_handle();
    ConnSocket conn(std::move(socket));
    auto alive = offer_until_first_request(*slot, conn, fd, exec);
    asio::co_spawn(exec, serve_connection(std::move(conn), to_socket_addr(peer_ep), server, std::move(*slot),
                                          std::move(alive)),
                   async::report_faults("HTTP connection"));
  }
  boost::system::error_code ignored;
  acc.close(ignored);
}

// Several loops wait on the one listening socket, and by default the kernel wakes each of them
// for every new connection: all but one find nothing to accept and go back to sleep, which costs
// a few system calls on every loop and the first loop's cache on each request. With
// EPOLLEXCLUSIVE the socket wakes only one of the loops that sleep on it. The reactor cannot be
// asked for that, so its registration of this loop's descriptor (a duplicate of its own) is
// replaced by the same one with EPOLLEXCLUSIVE added; the kernel lists every epoll instance's
// registrations (descriptor, inode, the reactor's data word) under /proc/self/fdinfo. The
// reactor's later attempts to re-arm the registration fail harmlessly: an accept loop takes
// every waiting connection before it waits again, so the next connection raises a new edge.
// When anything does not match, the registration stays as it was and every loop wakes.
bool wake_one_loop_only(int fd) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  int epfd = -1;
  unsigned events = 0;
  unsigned long long data = 0;
  int found = 0;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    char link[64];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(path.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    if (std::string_view(link, static_cast<std::size_t>(len)) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(info, line)) {
      int tfd = -1;
      unsigned ev = 0;
      unsigned long long word = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %llx pos:%*s ino:%lx", &tfd, &ev, &word, &ino) != 4)
        continue;
      if (tfd != fd || ino != static_cast<unsigned long>(self.st_ino)) continue;
      epfd = static_cast<int>(n);
      events = ev;
      data = word;
      ++found;
    }
  }
  ::closedir(dir);
  if (found != 1) return false;
  epoll_event ev{};
  ev.events = (events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET)) | EPOLLEXCLUSIVE;
  ev.data.u64 = data;
  epoll_event old{};
  old.events = events;
  old.data.u64 = data;
  if (::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) return false;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &old);
  return false;
}

// Accepts on a loop of its own: every connection waiting is taken at once (non-blocking
// descriptors from the accept itself), served on this loop, and joins the loop's reactor only
// when it has to wait. After a run of accepts the loop lets its connections go first.
asio::awaitable<void> accept_on_loop(std::shared_ptr<HttpServer> server, std::shared_ptr<ListenSocket> sock,
                                     std::shared_ptr<ShutdownSignal> shutdown,
                                     std::shared_ptr<ConnectionCount> count, bool shared) {
  constexpr int kRun = 32;
  auto& acc = sock->acceptor;
  const auto exec = acc.get_executor();
  if (shared && !wake_one_loop_only(acc.native_handle()))
    log.debug("HTTP listener: every serving loop wakes for each new connection");
  const auto quiet = sock->quiet;
  quiet->listen_on(acc.native_handle());
  int run = 0;
  while (!shutdown->fired() && acc.is_open()) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(acc.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      boost::system::error_code ec;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Every waiting connection was taken, so the next one raises a new readiness event.
        run = 0;
        auto op = acc.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (!ec) continue;
      } else {
        ec = boost::system::error_code(e, boost::system::system_category());
      }
      if (shutdown->fired()) break;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        if (!acc.is_open()) break;
        continue;
      }
      auto failed = accept_failed(*sock, *count, ec);
      co_await std::move(failed);
      continue;
    }
    count->gate->accept_succeeded();
    tcp::endpoint peer_ep;
    std::memcpy(peer_ep.data(), &addr, std::min<std::size_t>(len, sizeof addr));
    peer_ep.resize(len);
    auto slot = take_slot(count, peer_ep);
    if (!slot) {
      ::close(fd);
      continue;
    }
    ConnSocket conn(fd, peer_ep.protocol(), exec, quiet);
    auto alive = offer_until_first_request(*slot, conn, fd, exec);
    asio::co_spawn(exec, serve_connection(std::move(conn), to_socket_addr(peer_ep), server, std::move(*slot),
                                          std::move(alive), OpenOnLoop(quiet)),
                   async::report_faults("HTTP connection"));
    if (++run >= kRun) {
      run = 0;
      auto yield = asio::post(exec, asio::use_awaitable);
      co_await std::move(yield);
    }
  }
  sock->close();
}

}  // namespace

asio::awaitable<void> serve_http_listener(std::shared_ptr<HttpServer> server, tcp::acceptor acceptor,
                                          std::shared_ptr<ShutdownSignal> shutdown) {
  // The acceptor may belong to a loop run by several threads: it is used only on this strand.
  asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
  auto sock = std::make_shared<ListenSocket>(std::move(acceptor), strand);
  close_on_shutdown(sock, *shutdown);
  auto count = connection_count(*server);
  auto loop = async::reporting_faults("TCP Listener " + server->addr_text(),
                                      accept_on_strand(server, sock, shutdown, count));
  auto op = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_await std::move(op);
  log.info("HTTP server shutting down");
}

asio::awaitable<Result<void, std::string>> run_http_accept_loop(std::shared_ptr<HttpServer> server,
                                                                std::shared_ptr<ShutdownSignal> shutdown) {
  const auto& addr = server->addr();
  if (!addr) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + addr.error()};
  auto loops = server->serve_loops();
  // One listening socket; every loop accepts on a descriptor of its own for it (a duplicate), so
  // whichever loop is free takes the next connection and serves it where it accepted it.
  std::vector<std::shared_ptr<ListenSocket>> sockets;
  {
    asio::any_io_executor first = loops->at(0).get_executor();
    auto bound = sdk::network::bind_tcp_listener(first, *addr);
    if (!bound) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + bound.error().message()};
    const auto protocol = bound->local_endpoint().protocol();
    const int fd = bound->native_handle();
    boost::system::error_code nb;
    // The descriptors share one open file, so this makes all of them non-blocking.
    bound->non_blocking(true, nb);
    if (nb) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + nb.message()};
    sockets.push_back(std::make_shared<ListenSocket>(std::move(*bound), first));
    for (std::size_t i = 1; i < loops->size(); ++i) {
      asio::any_io_executor ex = loops->at(i).get_executor();
      const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + std::strerror(errno)};
      tcp::acceptor acc(ex);
      boost::system::error_code ec;
      acc.assign(protocol, dup, ec);
      if (!ec) acc.non_blocking(true, ec);
      if (ec) {
        if (!acc.is_open()) ::close(dup);
        co_return Err{"Failed to bind HTTP server to " + server->addr_text() + ": " + ec.message()};
      }
      sockets.push_back(std::make_shared<ListenSocket>(std::move(acc), ex));
    }
  }
  log.info("HTTP server listening on {}", server->addr_text());
  auto count = connection_count(*server);
  count->hold_when_busy(sockets.front()->acceptor.native_handle(), server->settings().read_timeout);
  sockets.front()->holder = count;
  std::vector<async::JoinHandle> running;
  const bool shared = sockets.size() > 1;
  for (auto& sock : sockets) {
    close_on_shutdown(sock, *shutdown);
    auto loop = async::reporting_faults("TCP Listener " + server->addr_text(),
                                        accept_on_loop(server, sock, shutdown, count, shared));
    running.push_back(async::spawn(sock->exec, std::move(loop)));
  }
  sockets.clear();
  for (auto& r : running) {
    auto join = r.join();
    co_await std::move(join);
  }
  log.info("HTTP server shutting down");
  co_return Result<void, std::string>{};
}

}  // namespace ostrivel::http
