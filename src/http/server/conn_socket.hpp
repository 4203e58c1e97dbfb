#pragma once
// The socket of one accepted HTTP connection while its requests are read and answered.
//
// Most requests arrive whole and their reply fits the send buffer, so the descriptor is read and
// written directly; it joins the loop's reactor (one more registration, and a timer that all its
// reads share) only when a read or a write would block, or when the connection goes on as a stream (WebSocket, HTTP-FLV, event stream, a body still arriving).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "sdk/network/accept_loop.hpp"

namespace ostrivel::http {

// A connection's place in its loop's list of connections waiting for their next request (a
// ring: an entry alone is not listed). Linked and unlinked without an allocation.
struct IdleWait {
  IdleWait() = default;
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;
  ~IdleWait() { unlink(); }
  bool listed() const { return next != this; }
  void link_after(IdleWait& head) {
    next = head.next;
    prev = &head;
    head.next->prev = this;
    head.next = this;
  }
  void unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  IdleWait* prev = this;
  IdleWait* next = this;
  boost::asio::ip::tcp::socket* socket = nullptr;
};

// What a serving loop's connections know of their loop: its listening descriptor (-1 once it is
// closed), how many of its connections are open, and whether the server shuts down. Used only on
// the loop's thread.
struct LoopQuiet {
  std::atomic<int> listen_fd{-1};
  std::atomic<std::size_t> open{0};
  // Once set, connections carry no further request and none waits for one.
  bool closing = false;
  // The connections that wait in the reactor for their next request.
  IdleWait idle;
  // The loop's only connection waits for its next request in this epoll set of the listening
  // descriptor and the connections that waited so (level-triggered; a connection leaves it when
  // it closes). Made with the listener, so the loop's descriptors stay as they were from its
  // start; -1 when it could not be had (poll serves instead).
  int quiet_set = -1;
  // The loop starts accepting on `fd`.
  void listen_on(int fd);
  LoopQuiet() = default;
  LoopQuiet(const LoopQuiet&) = delete;
  LoopQuiet& operator=(const LoopQuiet&) = delete;
  ~LoopQuiet();
  // Sets `closing` and ends the waits of the idle connections (each then closes).
  void close_idle();
};

class ConnSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a non-blocking descriptor accepted for `protocol`, served on `executor` (a serving loop
  // described by `loop`, which may be empty).
  ConnSocket(int fd, boost::asio::ip::tcp protocol, boost::asio::any_io_executor executor,
             std::shared_ptr<LoopQuiet> loop = nullptr);
  // Takes a socket already known to the reactor.
  explicit ConnSocket(boost::asio::ip::tcp::socket socket);
  ConnSocket(ConnSocket&& other) noexcept;
  ConnSocket& operator=(ConnSocket&&) = delete;
  ~ConnSocket();

  // Reads what is there, waiting for it until `deadline` (then `timed_out`). 0 bytes and no
  // error: the peer closed. `idle`: the read waits for a further request, which a loop that
  // shuts down ends at once (`operation_aborted`).
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size, Clock::time_point deadline,
                                                boost::system::error_code& ec, bool idle = false);
  // read_some without a coroutine frame for the common case: true when the read is done (`n` and
  // `ec` as read_some gives them), false when the connection has to wait in the reactor, which
  // wait_and_read then does.
  bool read_now(char* data, std::size_t size, Clock::time_point deadline, boost::system::error_code& ec, bool idle,
                std::size_t& n);
  boost::asio::awaitable<std::size_t> wait_and_read(char* data, std::size_t size, Clock::time_point deadline,
                                                    boost::system::error_code& ec, bool idle) {
    return receive(data, size, deadline, ec, idle);
  }
  // Waits until something can be read (or the peer has closed), at most until `deadline` (then
  // `timed_out`); nothing is read.
  boost::asio::awaitable<boost::system::error_code> wait_readable(Clock::time_point deadline);
  // The bytes that a read would take at once (0 when none has come, or the peer closed).
  std::size_t readable() const;
  // Ends the reading side from any thread: a read waiting now, and every later one, finds the
  // end of the stream. The socket can still be written.
  void stop_reading_from_any_thread() const;
  // Sends what the socket takes now of both pieces (either may be empty) and moves them past it;
  // a full send buffer is no error.
  boost::system::error_code send_now(const char*& a, std::size_t& a_size, const char*& b, std::size_t& b_size);
  // The server shuts down: the connection should end after the request it serves.
  bool closing() const { return loop_ && loop_->closing; }
  // Writes both pieces whole (either may be empty), waiting for room at most `timeout` in all.
  boost::asio::awaitable<boost::system::error_code> write_all(const char* a, std::size_t a_size, const char* b,
                                                              std::size_t b_size, std::chrono::seconds timeout);
  // Writes `head`, then `length` bytes of the file `file_fd` from `offset` with sendfile(2): the
  // kernel sends the file's pages without copying them through this process. Waiting for room
  // takes at most `timeout` in all; a file shorter than promised is an error.
  boost::asio::awaitable<boost::system::error_code> send_file(const char* head, std::size_t head_size, int file_fd,
                                                              std::uint64_t offset, std::uint64_t length,
                                                              std::chrono::seconds timeout);
  // send_file without a coroutine frame for the common case: sends what the socket takes now of
  // the head and then of the file region from `pos` (head, sizes and `pos` move past what went);
  // a full send buffer is no error. When something is left, send_file_rest() sends it.
  boost::system::error_code send_file_now(const char*& head, std::size_t& head_size, int file_fd, std::uint64_t& pos,
                                          std::uint64_t& rest);
  boost::asio::awaitable<boost::system::error_code> send_file_rest(const char* head, std::size_t head_size,
                                                                   int file_fd, std::uint64_t pos, std::uint64_t rest,
                                                                   std::chrono::seconds timeout);
  // The next request cannot be there yet when its wait begins (the client is still taking a large
  // reply): the wait goes to the reactor at once, without a read of its own first.
  void next_request_later() { next_request_later_ = true; }
  // The connection as a stream, for the paths that go on with it; this object is empty after.
  boost::beast::tcp_stream take();
  // The connection's place at its door's cap, which it marks as it goes: quiet (new, or waiting
  // for its next request) gives way to a new connection; answering (a head parsed, a handler at
  // work) holds for kGrace, past which a handler still waiting on another party (a device, a
  // queue, another node) may give way as an idle one; a request still arriving or a reply still
  // being taken holds only for what its bytes earn (see earn).
  void on_first_request(sdk::network::ConnectionGate::FirstMessage mark) {
    mark_ = std::move(mark);
    marked_ = true;
    phase_ = Phase::quiet;
  }
  // A request's head is read (or the body it waited for): the server works on it now.
  void first_request() { answering(); }
  void answering() {
    if (phase_ == Phase::answering) return;
    phase_ = Phase::answering;
    if (marked_) mark_.busy_for(kGrace);
  }
  void between_requests() {
    if (phase_ == Phase::quiet) return;
    phase_ = Phase::quiet;
    if (marked_) mark_.idle();
  }
  // `n` more bytes of a request have come and more are awaited: the connection holds its place
  // for what they earn. `fresh`: a body begins, which may be given the grace of a request's start.
  // A connection still quiet (a first head, or the next one after an idle wait) stays quiet
  // until its head is whole, as a connection that has said nothing.
  void arriving(std::size_t n, bool fresh = false);
  // Whether what has arrived of the request so far keeps the floor rate (its grace included).
  bool keeps_pace() const { return phase_ == Phase::arriving && kept_pace_; }

 private:
  // What the bytes of a request arriving, or of a reply taken, earn: each byte holds the place
  // for 1/kFloorRate s, at most kWindow ahead, so that a peer keeping the floor rate over the
  // last kWindow stays busy and one below it lapses within kWindow of falling behind. A body
  // begins with kGrace (at most once per kWindow, so that short bodies one after another do not
  // live on graces), and a body sent whole just after its head, or after the client's turn-around
  // for 100 Continue, is read; a reply that waits for room begins with kGrace too, for the
  // client's first acknowledgements. Read on the connection's own thread, where its reads and
  // writes complete: no timer, no lock.
  static constexpr std::size_t kFloorRate = 1024;  // bytes a second
  static constexpr auto kWindow = std::chrono::seconds(10);
  static constexpr auto kGrace = std::chrono::seconds(3);
  enum class Phase : std::uint8_t { quiet, answering, arriving, sending };
  enum class Grace : std::uint8_t { none, body, reply };
  // `n` bytes earned in `phase`, which begins (with its grace) when it is not the phase already;
  // the place is told how long it holds.
  void earn(Phase phase, std::size_t n, Grace grace);
  // The reply waits for the client to take it: what it took so far earns its place.
  void sent(std::size_t n) {
    if (phase_ == Phase::answering || phase_ == Phase::sending) earn(Phase::sending, n, Grace::reply);
  }
  // Joins the reactor (once) so that the connection can wait.
  boost::system::error_code ensure_stream();

  // Waits in the loop's reactor until the socket can be read or written (`what`), at most until
  // `deadline` (then `timed_out`).
  boost::asio::awaitable<boost::system::error_code> wait_ready(boost::asio::ip::tcp::socket::wait_type what,
                                                               Clock::time_point deadline);

  // read_some for a connection outside the reactor: the descriptor first, the reactor when it
  // must wait.
  boost::asio::awaitable<std::size_t> read_direct(char* data, std::size_t size, Clock::time_point deadline,
                                                  boost::system::error_code& ec, bool idle);

  // Receives through the reactor, at most until `deadline` (then `timed_out`); 0 bytes and no
  // error: the peer closed.
  boost::asio::awaitable<std::size_t> receive(char* data, std::size_t size, Clock::time_point deadline,
                                              boost::system::error_code& ec, bool idle);

  // On a loop with nothing else to serve, waits briefly for the descriptor to become readable
  // instead of waiting in the reactor: 1 readable, 0 not (the wait ended), -1 no wait was made.
  int wait_while_quiet(Clock::time_point deadline);

  // The one timer of the connection's reactor reads (see conn_socket.cpp).
  struct ReadDeadline;

  int fd_ = -1;
  boost::asio::ip::tcp protocol_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<LoopQuiet> loop_;
  std::optional<boost::beast::tcp_stream> stream_;
  // Counts the reactor waits, so that a wait's timer knows whether its wait is still going on.
  std::shared_ptr<std::uint64_t> waits_;
  std::shared_ptr<ReadDeadline> read_deadline_;
  // Whether the descriptor is in the loop's quiet set.
  bool in_quiet_set_ = false;
  bool next_request_later_ = false;
  sdk::network::ConnectionGate::FirstMessage mark_;
  bool marked_ = false;
  Phase phase_ = Phase::quiet;
  // While arriving or sending: the time through which what came (or went) holds the place.
  Clock::time_point earned_until_{};
  // The last grace of a body's start.
  Clock::time_point last_grace_{};
  // Whether the last bytes earned came before what came earlier had run out.
  bool kept_pace_ = false;
};

}  // namespace ostrivel::http
