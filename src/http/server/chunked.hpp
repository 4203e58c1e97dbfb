#pragma once
// One chunk of HTTP chunked transfer encoding: hexadecimal length, CRLF, payload, CRLF.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdio>
#include <string_view>

namespace ostrivel::http {

// Writes the three parts completely; the first failing write's error, or success.
template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_chunk(AsyncWriteStream& stream, std::string_view payload) {
  char size_line[24];
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", payload.size());
  std::array<boost::asio::const_buffer, 3> parts{boost::asio::buffer(size_line, static_cast<std::size_t>(n)),
                                                 boost::asio::buffer(payload.data(), payload.size()),
                                                 boost::asio::buffer("\r\n", 2)};
  boost::system::error_code ec;
  auto op = boost::asio::async_write(stream, parts, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  co_return ec;
}

}  // namespace ostrivel::http
