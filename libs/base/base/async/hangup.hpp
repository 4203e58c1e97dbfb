#pragma once
// Closes a TCP connection as soon as its peer hangs up, for the time a session waits on something
// other than its socket (a player waiting for its stream to be published, reading nothing
// meanwhile): without it the session notices the peer is gone only when that wait ends, and the
// socket sits in CLOSE-WAIT, its descriptor held, all the while.
//
//   async::HangupWatch watch(socket_, [&] { abort(); });     // watches from here...
//   auto sub = co_await subscribe(...);
//   if (watch.stop()) { ...the peer left... }                 // ...to here
//
// Keep: bytes the peer sends stay for the session (it reads them later); while some are pending,
// the watch looks every 250 ms (poll for POLLRDHUP) instead of waiting for readability.
// Discard: the session never reads this connection again (an RTMP player), so what the peer sends
// (acknowledgements, pings) is read and dropped, and the watch costs nothing until the peer acts.
// The watch runs on the socket's executor and is stopped on it: the session and its socket live on
// one single-threaded loop. Without a callback, a hang-up closes the socket.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace ostrivel::async {

class HangupWatch {
 public:
  enum class Mode { Keep, Discard };

  explicit HangupWatch(boost::asio::ip::tcp::socket& socket, std::function<void()> on_hangup = {},
                       Mode mode = Mode::Keep)
      : st_(std::make_shared<State>(socket, std::move(on_hangup), mode)) {
    wait(st_);
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch() { stop(); }

  // Ends the watch; true when the peer hung up.
  bool stop() {
    if (!st_->stopped) {
      st_->stopped = true;
      st_->timer.cancel();
      // The wait for readability is the only operation on the socket meanwhile.
      if (st_->socket.is_open()) {
        boost::system::error_code ignored;
        st_->socket.cancel(ignored);
      }
    }
    return st_->hung_up;
  }

  bool hung_up() const { return st_->hung_up; }

  // True for a socket whose peer has hung up (or that has failed); never blocks, reads nothing.
  static bool peer_gone(boost::asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return true;
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  struct State {
    State(boost::asio::ip::tcp::socket& s, std::function<void()> f, Mode m)
        : socket(s), timer(s.get_executor()), on_hangup(std::move(f)), mode(m) {}
    boost::asio::ip::tcp::socket& socket;
    boost::asio::steady_timer timer;
    std::function<void()> on_hangup;
    Mode mode;
    bool stopped = false;
    bool hung_up = false;
  };

  static void hang_up(const std::shared_ptr<State>& st) {
    st->hung_up = true;
    st->stopped = true;
    if (st->on_hangup) {
      st->on_hangup();
      return;
    }
    boost::system::error_code ignored;
    st->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    st->socket.close(ignored);
  }

  // Drops what the peer sent; false when the peer has closed its side.
  static bool drain(const std::shared_ptr<State>& st) {
    std::array<char, 4096> sink;
    for (;;) {
      const auto n = ::recv(st->socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

  static void wait(const std::shared_ptr<State>& st) {
    st->socket.async_wait(boost::asio::ip::tcp::socket::wait_read, [st](const boost::system::error_code& ec) {
      // A stopped watch never touches the socket: its session may be gone.
      if (ec || st->stopped) return;
      if (peer_gone(st->socket)) return hang_up(st);
      if (st->mode == Mode::Discard) {
        if (!drain(st)) return hang_up(st);
        return wait(st);
      }
      look_later(st);
    });
  }

  static void look_later(const std::shared_ptr<State>& st) {
    st->timer.expires_after(std::chrono::milliseconds(250));
    st->timer.async_wait([st](const boost::system::error_code& ec) {
      if (ec || st->stopped) return;
      if (peer_gone(st->socket)) return hang_up(st);
      look_later(st);
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace ostrivel::async
