#pragma once
// Writes an HttpResponse to a connection as HTTP/1.1. Include only where replies are written
// (the HTTP server); it pulls in Boost.Asio.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {

// Bodies longer than this go out in a write of their own after the head.
inline constexpr std::size_t kInlineBodyLimit = 4096;

// Status line, framing and headers, ending with the empty line. Every reply is framed:
// "Content-Length" is written for every status that may carry a body (also when the body is
// empty, so keep-alive clients know where the reply ends), and left out for 1xx, 204 and 304.
// A Content-Length the handler set itself is kept and not written twice.
std::string build_raw_head(const HttpResponse& response);
// The same head appended to `out` without its closing empty line, so that a server can add lines
// of its own into a buffer it keeps from reply to reply.
void append_raw_head_lines(std::string& out, const HttpResponse& response);

namespace detail {
template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_complete(AsyncWriteStream& stream, const char* data,
                                                                 std::size_t size) {
  boost::system::error_code ec;
  auto buf = boost::asio::buffer(data, size);
  auto op = boost::asio::async_write(stream, buf, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::size_t n = co_await std::move(op);
  if (!ec && n < size) ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
  co_return ec;
}

// The file region in pieces of 256 KiB; a read error or a file that shrank ends the connection's
// reply with an error, since the promised length can no longer be kept.
template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_file_body(AsyncWriteStream& stream, const FileBody& file) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.length())));
  std::uint64_t pos = 0;
  while (pos < file.length()) {
    long n = file.read_at(pos, buf.data(), buf.size());
    if (n <= 0) co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
    auto op = write_complete(stream, buf.data(), static_cast<std::size_t>(n));
    boost::system::error_code ec = co_await std::move(op);
    if (ec) co_return ec;
    pos += static_cast<std::uint64_t>(n);
  }
  co_return boost::system::error_code{};
}
}  // namespace detail

// Writes head and body. Yields the first I/O error, an error when the stream accepts no bytes,
// or success. Nothing is retried; the connection is left to the caller.
template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_raw_response(const HttpResponse& response,
                                                                     AsyncWriteStream& stream) {
  std::string head = build_raw_head(response);
  if (response.file) {
    auto op = detail::write_complete(stream, head.data(), head.size());
    boost::system::error_code ec = co_await std::move(op);
    if (ec) co_return ec;
    auto op2 = detail::write_file_body(stream, *response.file);
    co_return co_await std::move(op2);
  }
  const Bytes body = response.body;
  if (body.size() > kInlineBodyLimit) {
    auto op = detail::write_complete(stream, head.data(), head.size());
    boost::system::error_code ec = co_await std::move(op);
    if (ec) co_return ec;
    auto op2 = detail::write_complete(stream, body.data(), body.size());
    co_return co_await std::move(op2);
  }
  head.append(body.data(), body.size());
  auto op = detail::write_complete(stream, head.data(), head.size());
  co_return co_await std::move(op);
}

}  // namespace ostrivel::sdk::http
