#include "http/server/conn_socket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "fanout/send_buffer.hpp"

namespace ostrivel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {
error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
// A reply's last short segment must not wait for the peer's ACK of the one before (Nagle): a
// keep-alive player asking for the next segment, or an HTTP-FLV player's last bytes of a batch,
// would otherwise stall up to the peer's delayed ACK.
//
// Every connection's kernel queue is bounded from the start: any reply may turn out to be a file,
// a segment or a large body, and a reader that stops taking it would hold the kernel's grown
// buffer, megabytes of the memory every socket of the host shares. What waits unsent is bounded,
// not the buffer, so the kernel still grows it for what a fast, distant reader has in flight. A
// player's connection gets its own bound from the fan-out later.
void prepare_socket(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fanout::bound_unsent(fd, fanout::kReplyUnsent);
}
}  // namespace

ConnSocket::ConnSocket(int fd, asio::ip::tcp protocol, asio::any_io_executor executor,
                       std::shared_ptr<LoopQuiet> loop)
    : fd_(fd), protocol_(protocol), executor_(std::move(executor)), loop_(std::move(loop)) {
  prepare_socket(fd_);
}

ConnSocket::ConnSocket(asio::ip::tcp::socket socket)
    : fd_(socket.native_handle()), protocol_(asio::ip::tcp::v4()), executor_(socket.get_executor()) {
  stream_.emplace(std::move(socket));
  prepare_socket(fd_);
}

ConnSocket::ConnSocket(ConnSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      protocol_(other.protocol_),
      executor_(std::move(other.executor_)),
      loop_(std::move(other.loop_)),
      stream_(std::move(other.stream_)),
      waits_(std::move(other.waits_)),
      read_deadline_(std::move(other.read_deadline_)),
      in_quiet_set_(other.in_quiet_set_),
      next_request_later_(other.next_request_later_),
      mark_(std::move(other.mark_)),
      marked_(other.marked_),
      phase_(other.phase_),
      earned_until_(other.earned_until_),
      last_grace_(other.last_grace_),
      kept_pace_(other.kept_pace_) {
  other.stream_.reset();
}

ConnSocket::~ConnSocket() {
  if (!stream_ && fd_ >= 0) ::close(fd_);
}

void ConnSocket::arriving(std::size_t n, bool fresh) {
  if (phase_ == Phase::quiet) return;
  earn(Phase::arriving, n, fresh ? Grace::body : Grace::none);
}

void ConnSocket::earn(Phase phase, std::size_t n, Grace grace) {
  if (!marked_) return;
  const auto now = Clock::now();
  kept_pace_ = phase_ != phase || earned_until_ >= now;
  if (phase_ != phase) {
    phase_ = phase;
    earned_until_ = now;
    if (grace == Grace::reply) {
      earned_until_ += kGrace;
    } else if (grace == Grace::body && (last_grace_ == Clock::time_point{} || now - last_grace_ >= kWindow)) {
      earned_until_ += kGrace;
      last_grace_ = now;
    }
  }
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(kFloorRate)));
  earned_until_ = std::min(std::max(earned_until_, now) + earned, now + kWindow);
  mark_.busy_for(earned_until_ - now);
}

error_code ConnSocket::ensure_stream() {
  if (stream_) return {};
  if (fd_ < 0) return asio::error::bad_descriptor;
  asio::ip::tcp::socket socket(executor_);
  error_code ec;
  socket.assign(protocol_, fd_, ec);
  if (ec) return ec;  // the descriptor stays ours and is closed with this object
  stream_.emplace(std::move(socket));
  return {};
}

// A client's request usually follows its connect by microseconds, but the accept is woken by the
// handshake, before the request is sent. Joining the reactor for that gap costs a registration,
// a timer, a wake-up and a removal at close; when this is the loop's only connection nothing else
// needs the thread meanwhile, so it sleeps in poll on the connection and the listening socket
// (a new connection ends the wait at once) for at most a millisecond. The same holds for a
// connection already known to the reactor, which has no operation queued while it waits so:
// the readiness the reactor sees meanwhile finds nothing to complete.
int ConnSocket::wait_while_quiet(Clock::time_point deadline) {
  constexpr auto kQuietWait = std::chrono::milliseconds(1);
  if (!loop_) return -1;
  const int listen_fd = loop_->listen_fd.load(std::memory_order_relaxed);
  if (listen_fd < 0 || loop_->open.load(std::memory_order_relaxed) != 1) return -1;
  const auto now = Clock::now();
  if (deadline - now < kQuietWait) return -1;
  // An epoll set keeps both registrations from wait to wait, where poll would set up and take
  // down a wait on both descriptors every time; poll remains when the set cannot be had.
  if (loop_->quiet_set >= 0 && !in_quiet_set_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd_;
    in_quiet_set_ = ::epoll_ctl(loop_->quiet_set, EPOLL_CTL_ADD, fd_, &ev) == 0 || errno == EEXIST;
  }
  int r;
  if (in_quiet_set_) {
    epoll_event events[4];
    do r = ::epoll_wait(loop_->quiet_set, events, 4, static_cast<int>(kQuietWait.count()));
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    // Anything else ready is the listening socket (or a connection that closed meanwhile).
    for (int i = 0; i < r; ++i)
      if (events[i].data.fd == fd_) return 1;
    return 0;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
  do r = ::poll(fds, 2, static_cast<int>(kQuietWait.count()));
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return r > 0 && fds[0].revents != 0 ? 1 : 0;
}

void LoopQuiet::listen_on(int fd) {
  if (quiet_set < 0) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (set >= 0 && ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0) quiet_set = set;
    else if (set >= 0) ::close(set);
  }
  listen_fd.store(fd, std::memory_order_relaxed);
}

LoopQuiet::~LoopQuiet() {
  if (quiet_set >= 0) ::close(quiet_set);
}

void LoopQuiet::close_idle() {
  closing = true;
  while (idle.listed()) {
    IdleWait* w = idle.next;
    w->unlink();
    error_code ignored;
    w->socket->cancel(ignored);
  }
}

asio::awaitable<std::size_t> ConnSocket::read_some(char* data, std::size_t size, Clock::time_point deadline,
                                                   error_code& ec, bool idle) {
  // A connection already in the reactor goes straight to it (no frame of this call in between).
  if (stream_) return receive(data, size, deadline, ec, idle);
  return read_direct(data, size, deadline, ec, idle);
}

bool ConnSocket::read_now(char* data, std::size_t size, Clock::time_point deadline, error_code& ec, bool idle,
                          std::size_t& n) {
  ec = {};
  n = 0;
  // A connection in the reactor reads through it: the reactor's own first try reads what is
  // there, and a try of ours before it would be one more failing call per request.
  if (stream_) return false;
  if (fd_ < 0) {
    ec = asio::error::bad_descriptor;
    return true;
  }
  if (idle && closing()) {
    ec = asio::error::operation_aborted;
    return true;
  }
  // Outside the reactor the descriptor is asked itself. On a quiet loop a connection that has
  // to wait sleeps in poll briefly; one waiting for its next request does so before asking, since
  // that request seldom follows our reply at once (a first request mostly came with the
  // connection).
  int quiet = idle ? wait_while_quiet(deadline) : -1;
  bool waited = quiet >= 0;
  while (quiet != 0) {
    const ssize_t got = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (got >= 0) {
      n = static_cast<std::size_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) {
      ec = errno_code(errno);
      return true;
    }
    if (waited) break;
    waited = true;
    quiet = wait_while_quiet(deadline);
    if (quiet != 1) break;
  }
  return false;
}

asio::awaitable<std::size_t> ConnSocket::read_direct(char* data, std::size_t size, Clock::time_point deadline,
                                                     error_code& ec, bool idle) {
  std::size_t n = 0;
  if (read_now(data, size, deadline, ec, idle, n)) co_return n;
  // The reactor reads the bytes when they come. A receive is queued without touching the
  // descriptor's registration, where a bare readiness wait would re-arm it (one epoll_ctl per
  // wait, a visible share of a short keep-alive request).
  auto op = receive(data, size, deadline, ec, idle);
  co_return co_await std::move(op);
}

error_code ConnSocket::send_now(const char*& a, std::size_t& a_size, const char*& b, std::size_t& b_size) {
  if (fd_ < 0) return asio::error::bad_descriptor;
  while (a_size + b_size > 0) {
    ssize_t n;
    if (a_size == 0 || b_size == 0) {
      // One piece (a fixed reply, a head without a body) needs no vector for the kernel to read.
      n = a_size ? ::send(fd_, a, a_size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::send(fd_, b, b_size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      iovec iov[2] = {{const_cast<char*>(a), a_size}, {const_cast<char*>(b), b_size}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) break;
      return errno_code(errno);
    }
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_a = std::min(sent, a_size);
    a += from_a;
    a_size -= from_a;
    sent -= from_a;
    b += sent;
    b_size -= sent;
  }
  return {};
}

namespace {
// Cancels the socket's operations at `deadline` while one reactor wait of the connection goes on.
// The timer's handler runs on the connection's executor and acts only while this very wait goes
// on (the connection lives and has not counted a later wait).
class WaitDeadline {
 public:
  WaitDeadline(const asio::any_io_executor& ex, ConnSocket::Clock::time_point deadline,
               std::shared_ptr<std::uint64_t>& waits, asio::ip::tcp::socket& socket)
      : waits_(waits), timer_(ex) {
    if (!waits_) waits_ = std::make_shared<std::uint64_t>(0);
    const std::uint64_t mine = ++*waits_;
    timer_.expires_at(deadline);
    timer_.async_wait([w = std::weak_ptr<std::uint64_t>(waits_), mine, &socket](const error_code& e) {
      auto waits = w.lock();
      if (!e && waits && *waits == mine) {
        error_code ignored;
        socket.cancel(ignored);
      }
    });
  }
  ~WaitDeadline() {
    ++*waits_;
    timer_.cancel();
  }
  WaitDeadline(const WaitDeadline&) = delete;
  WaitDeadline& operator=(const WaitDeadline&) = delete;

 private:
  std::shared_ptr<std::uint64_t>& waits_;
  asio::steady_timer timer_;
};

// The time-out of a reply's writes: it passes once the peer has taken nothing of the reply for
// that long. One timer serves all the waits of the reply, armed at the deadline as it stood at the
// first wait; when it fires after the peer took more, it is armed again at the moved deadline, so
// a reply costs a timer per time-out's worth of writing, not one per wait.
class TakenDeadline {
 public:
  explicit TakenDeadline(std::chrono::seconds timeout)
      : timeout_(timeout), deadline_(ConnSocket::Clock::now() + timeout) {}
  void taken() { deadline_ = ConnSocket::Clock::now() + timeout_; }
  bool passed() const { return ConnSocket::Clock::now() >= deadline_; }
  // Arms the timer for a wait on `socket` unless it is armed already.
  void arm(const asio::any_io_executor& ex, std::shared_ptr<std::uint64_t>& waits, asio::ip::tcp::socket& socket) {
    if (timer_) return;
    armed_ = deadline_;
    timer_.emplace(ex, armed_, waits, socket);
  }
  // Whether a cancelled wait was this timer's doing; if so the timer is spent and the next wait
  // arms it again.
  bool fired() {
    if (!timer_ || ConnSocket::Clock::now() < armed_) return false;
    timer_.reset();
    return true;
  }

 private:
  std::chrono::seconds timeout_;
  ConnSocket::Clock::time_point deadline_;
  ConnSocket::Clock::time_point armed_{};
  std::optional<WaitDeadline> timer_;
};
}  // namespace

asio::awaitable<error_code> ConnSocket::write_all(const char* a, std::size_t a_size, const char* b,
                                                  std::size_t b_size, std::chrono::seconds timeout) {
  if (fd_ < 0) co_return asio::error::bad_descriptor;
  // Directly first: a reply that fits the send buffer goes out in one call.
  const std::size_t whole = a_size + b_size;
  if (auto ec = send_now(a, a_size, b, b_size)) co_return ec;
  if (a_size + b_size == 0) co_return error_code{};
  sent(whole - (a_size + b_size));
  // The rest as the peer makes room, until the peer takes nothing for the write time-out; what it
  // takes meanwhile keeps the connection's place as the reply's (see earn).
  if (auto ec = ensure_stream()) co_return ec;
  TakenDeadline limit(timeout);
  while (a_size + b_size > 0) {
    if (limit.passed()) co_return asio::error::timed_out;
    auto& socket = stream_->socket();
    limit.arm(executor_, waits_, socket);
    error_code ec;
    auto op = socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec == asio::error::operation_aborted && limit.fired()) {
      if (limit.passed()) co_return asio::error::timed_out;
      continue;
    }
    if (ec) co_return ec;
    const std::size_t before = a_size + b_size;
    if (auto e = send_now(a, a_size, b, b_size)) co_return e;
    if (a_size + b_size != before) limit.taken();
    sent(before - (a_size + b_size));
  }
  co_return error_code{};
}

asio::awaitable<error_code> ConnSocket::wait_ready(asio::ip::tcp::socket::wait_type what, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return asio::error::timed_out;
  if (auto ec = ensure_stream()) co_return ec;
  auto& socket = stream_->socket();
  error_code ec;
  {
    // The wait has no time-out of its own: a timer cancels it.
    WaitDeadline limit(executor_, deadline, waits_, socket);
    auto op = socket.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
  if (ec == asio::error::operation_aborted && Clock::now() >= deadline) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<error_code> ConnSocket::wait_readable(Clock::time_point deadline) {
  if (readable() > 0) co_return error_code{};
  auto op = wait_ready(asio::ip::tcp::socket::wait_read, deadline);
  co_return co_await std::move(op);
}

std::size_t ConnSocket::readable() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void ConnSocket::stop_reading_from_any_thread() const {
  // shutdown(2) is safe beside the loop's own use of the descriptor: the wait in the reactor
  // wakes and the read finds the end of the stream.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

// The reads of a keep-alive connection wait one after another, each until a deadline later than
// the one before (the idle time-out counts from the last reply). One timer serves them all: it
// stays armed at the earliest deadline it was given and, when it fires before the read then
// waiting is due, moves on to that read's deadline. A read costs no timer of its own (an insert
// into the loop's timer queue, a cancellation and its completion, often a timerfd update); the
// timer is set again only when a read's deadline comes before the armed one.
struct ConnSocket::ReadDeadline {
  explicit ReadDeadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Clock::time_point deadline{};
  // The socket of the read that waits now, null between reads.
  asio::ip::tcp::socket* waiting = nullptr;
  bool armed = false;
  // Listed with the loop while an idle read waits.
  IdleWait idle;
  // Counts the arming, so that a completion queued before a later arming is known as stale.
  std::uint64_t generation = 0;

  static void arm(const std::shared_ptr<ReadDeadline>& self, Clock::time_point at) {
    self->armed = true;
    const std::uint64_t mine = ++self->generation;
    self->timer.expires_at(at);
    self->timer.async_wait([weak = std::weak_ptr<ReadDeadline>(self), mine](const error_code& e) {
      auto d = weak.lock();
      if (e || !d || d->generation != mine) return;
      d->armed = false;
      if (!d->waiting) return;  // no read waits: the next one arms the timer
      if (Clock::now() < d->deadline) {
        arm(d, d->deadline);
        return;
      }
      error_code ignored;
      d->waiting->cancel(ignored);
    });
  }
};

asio::awaitable<std::size_t> ConnSocket::receive(char* data, std::size_t size, Clock::time_point deadline,
                                                 error_code& ec, bool idle) {
  ec = {};
  // An idle wait's deadline was set from the idle time-out just before; another read's may have
  // passed already.
  if (!idle && Clock::now() >= deadline) {
    ec = asio::error::timed_out;
    co_return 0;
  }
  if ((ec = ensure_stream())) co_return 0;
  if (idle && !std::exchange(next_request_later_, false)) {
    // The next request of a keep-alive client follows our reply by the client's own turn-around.
    // The loop's only connection sleeps in poll for it (as one outside the reactor does); on a
    // busy loop the other ready work goes first, which makes the request there more often than
    // not. Either way it is then read directly: a request that is there costs no reactor
    // operation (its queueing, its completion and a turn of the loop to resume this read).
    if (wait_while_quiet(deadline) != 1) {
      auto yield = asio::post(executor_, asio::use_awaitable);
      co_await std::move(yield);
    }
    if (loop_ && loop_->closing) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    while (true) {
      const ssize_t got = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (got >= 0) co_return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (would_block(errno)) break;
      ec = errno_code(errno);
      co_return 0;
    }
  }
  auto& socket = stream_->socket();
  if (!read_deadline_) read_deadline_ = std::make_shared<ReadDeadline>(executor_);
  auto& limit = *read_deadline_;
  limit.deadline = deadline;
  limit.waiting = &socket;
  if (!limit.armed || limit.timer.expiry() > deadline) ReadDeadline::arm(read_deadline_, deadline);
  // An idle wait is listed with the loop, which ends it when the server shuts down.
  LoopQuiet* listed = idle && loop_ ? loop_.get() : nullptr;
  if (listed) {
    if (listed->closing) {
      limit.waiting = nullptr;
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    limit.idle.socket = &socket;
    limit.idle.link_after(listed->idle);
  }
  struct EndWait {
    ReadDeadline& d;
    ~EndWait() {
      d.waiting = nullptr;
      d.idle.unlink();
    }
  } end_wait{limit};
  auto op = socket.async_receive(asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  const std::size_t n = co_await std::move(op);
  if (ec == asio::error::eof) ec = {};  // 0 bytes and no error: the peer closed
  else if (ec == asio::error::operation_aborted && Clock::now() >= deadline) ec = asio::error::timed_out;
  co_return n;
}

asio::awaitable<error_code> ConnSocket::send_file(const char* head, std::size_t head_size, int file_fd,
                                                  std::uint64_t offset, std::uint64_t length,
                                                  std::chrono::seconds timeout) {
  std::uint64_t pos = offset;
  std::uint64_t rest = length;
  if (auto ec = send_file_now(head, head_size, file_fd, pos, rest)) co_return ec;
  if (head_size == 0 && rest == 0) co_return error_code{};
  auto op = send_file_rest(head, head_size, file_fd, pos, rest, timeout);
  co_return co_await std::move(op);
}

error_code ConnSocket::send_file_now(const char*& head, std::size_t& head_size, int file_fd, std::uint64_t& pos,
                                     std::uint64_t& rest) {
  if (fd_ < 0) return asio::error::bad_descriptor;
  // sendfile has no flag of its own for not waiting: a socket accepted by the reactor is made
  // non-blocking once (those of a serving loop are accepted so). The flag is remembered by the
  // socket object, so a keep-alive connection pays the ioctl at most once, not per reply.
  if (stream_ && !stream_->socket().non_blocking()) {
    error_code ec;
    stream_->socket().non_blocking(true, ec);
    if (ec) return ec;
  }
  // The head goes with MSG_MORE: the kernel holds it for the file's first pages, which fill the
  // same packets. The file's last piece goes without it, so the end of the reply is sent at
  // once; no cork (two more calls per reply) is needed when the socket takes the whole reply.
  while (head_size > 0) {
    const ssize_t n = ::send(fd_, head, head_size, MSG_NOSIGNAL | MSG_DONTWAIT | (rest ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) return {};
      return errno_code(errno);
    }
    head += n;
    head_size -= static_cast<std::size_t>(n);
  }
  // Every call offers the whole rest: the kernel takes what the send buffer holds, so a segment
  // that fits goes out in one call.
  while (rest > 0) {
    constexpr std::uint64_t kMaxCall = std::uint64_t{1} << 30;
    auto at = static_cast<off_t>(pos);
    const ssize_t n = ::sendfile(fd_, file_fd, &at, static_cast<std::size_t>(std::min(rest, kMaxCall)));
    if (n > 0) {
      pos += static_cast<std::uint64_t>(n);
      rest -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return boost::system::errc::make_error_code(boost::system::errc::io_error);
    if (errno == EINTR) continue;
    if (would_block(errno)) return {};
    return errno_code(errno);
  }
  return {};
}

asio::awaitable<error_code> ConnSocket::send_file_rest(const char* head, std::size_t head_size, int file_fd,
                                                       std::uint64_t pos, std::uint64_t rest,
                                                       std::chrono::seconds timeout) {
  if (fd_ < 0) co_return asio::error::bad_descriptor;
  // A reply that waits for room is corked until it ends: a call that ends where the send buffer is
  // full leaves its last partial segment for the next call to fill instead of sending it short.
  // The uncork at the end sends what is left at once.
  struct Cork {
    int fd;
    explicit Cork(int f) : fd(f) { set(1); }
    ~Cork() { set(0); }
    void set(int on) const { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  } cork(fd_);
  if (head_size > 0) {
    auto op = write_all(head, head_size, nullptr, 0, timeout);
    if (auto ec = co_await std::move(op)) co_return ec;
  }
  // The reply goes on while the peer takes some of it within each write time-out: a reader as
  // slow as a player at its stream's rate gets a file of any length whole.
  TakenDeadline limit(timeout);
  while (rest > 0) {
    const char* no_head = nullptr;
    std::size_t no_head_size = 0;
    const std::uint64_t before = rest;
    if (auto ec = send_file_now(no_head, no_head_size, file_fd, pos, rest)) co_return ec;
    sent(static_cast<std::size_t>(before - rest));
    if (rest == 0) break;
    if (rest != before) limit.taken();
    else if (limit.passed()) co_return asio::error::timed_out;
    if (auto ec = ensure_stream()) co_return ec;
    auto& socket = stream_->socket();
    limit.arm(executor_, waits_, socket);
    error_code ec;
    auto op = socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec == asio::error::operation_aborted && limit.fired()) {
      if (limit.passed()) co_return asio::error::timed_out;
      continue;
    }
    if (ec) co_return ec;
  }
  co_return error_code{};
}

beast::tcp_stream ConnSocket::take() {
  if (auto ec = ensure_stream()) {
    // Nothing can be served on it: hand out a closed stream and release the descriptor.
    ::close(std::exchange(fd_, -1));
    return beast::tcp_stream(asio::ip::tcp::socket(executor_));
  }
  fd_ = -1;
  auto out = std::move(*stream_);
  stream_.reset();
  return out;
}

}  // namespace ostrivel::http
