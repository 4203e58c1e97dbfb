#pragma once
// The end of a WebSocket connection this side closes because its client broke a rule: the
// client's last bytes are read and dropped until it closes its side, for a while. A socket
// closed with bytes unread resets the connection, and a reset can destroy the close frame
// before the client has read it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>

#include "base/async/select.hpp"

namespace ostrivel::sdk::http::ws {

// Reads and drops what the client sends until its side ends (or the read fails or is cancelled).
inline boost::asio::awaitable<void> drain_until_closed(boost::asio::ip::tcp::socket& socket) {
  std::array<char, 4096> buf;
  for (;;) {
    boost::system::error_code ec;
    auto op = socket.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) co_return;
  }
}

// After this side's close: nothing more is sent, and the client is read until it closes, for
// at most `wait`.
inline boost::asio::awaitable<void> linger_after_close(boost::asio::ip::tcp::socket& socket,
                                                       std::chrono::steady_clock::duration wait) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  auto op = async::with_timeout(drain_until_closed(socket), wait);
  co_await std::move(op);
}

}  // namespace ostrivel::sdk::http::ws
