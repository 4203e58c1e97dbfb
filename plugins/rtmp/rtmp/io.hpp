#pragma once
// Asynchronous RTMP I/O over any Asio stream (TCP socket, TLS stream): exact reads,
// the server handshake, message reading and writing.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rtmp/chunk.hpp"
#include "rtmp/handshake.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

namespace asio = boost::asio;

// Reads until `in` holds `n` bytes. Only the bytes still missing are asked for: a connection that
// has not finished its handshake holds no more than the handshake (the chunk reader's larger
// reads begin after it), however many such connections a client keeps open.
template <typename Stream>
asio::awaitable<Result<void, RtmpError>> fill_exact(Stream& s, InputBuffer& in, std::size_t n) {
  while (in.size() < n) {
    boost::system::error_code ec;
    const std::size_t want = n - in.size();
    uint8_t* dst = in.prepare(want);
    std::size_t got = co_await s.async_read_some(asio::buffer(dst, want), asio::redirect_error(asio::use_awaitable, ec));
    in.commit(got);
    if (ec == asio::error::eof || (!ec && got == 0)) {
      if (in.size() >= n) break;
      co_return Err{RtmpError::eof(true)};
    }
    if (ec) co_return Err{RtmpError::io(ec)};
  }
  co_return Result<void, RtmpError>{};
}

template <typename Stream>
asio::awaitable<Result<void, RtmpError>> write_all(Stream& s, const uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  std::size_t w = co_await asio::async_write(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{RtmpError::io(ec)};
  if (w != n) co_return Err{RtmpError::write_zero()};
  co_return Result<void, RtmpError>{};
}

// Server handshake. Bytes the peer sent after C2 stay in `in` for the chunk reader.
template <typename Stream>
asio::awaitable<Result<void, RtmpError>> server_handshake(Stream& s, InputBuffer& in, Handshake& hs) {
  auto r = co_await fill_exact(s, in, kC0C1Size);
  if (!r) co_return r;
  auto reply = handshake_reply(std::span<const uint8_t>(in.data(), kC0C1Size), handshake_time_now(), hs);
  if (!reply) co_return Err{std::move(reply).error()};
  in.consume(kC0C1Size);
  auto w = co_await write_all(s, reply->data(), reply->size());
  if (!w) co_return w;
  auto c2 = co_await fill_exact(s, in, kC2Size);
  if (!c2) co_return c2;
  handshake_check_c2(std::span<const uint8_t>(in.data(), kC2Size), hs);
  in.consume(kC2Size);
  co_return Result<void, RtmpError>{};
}

// Client handshake: C0+C1 out, S0+S1+S2 in, C2 (echo of S1) out.
template <typename Stream>
asio::awaitable<Result<void, RtmpError>> client_handshake(Stream& s, InputBuffer& in) {
  const uint32_t now = handshake_time_now();
  auto c0c1 = client_c0c1(now);
  auto w = co_await write_all(s, c0c1.data(), c0c1.size());
  if (!w) co_return w;
  auto r = co_await fill_exact(s, in, kS0S1S2Size);
  if (!r) co_return r;
  if (in.data()[0] != kRtmpVersion) {
    co_return Err{RtmpError::handshake("Invalid RTMP version: " + std::to_string(in.data()[0]) + ", expected 3")};
  }
  // C2: the S1 time, our C1 time, then S1's random bytes.
  std::vector<uint8_t> c2(in.data() + 1, in.data() + 1 + kC2Size);
  for (int i = 0; i < 4; ++i) c2[4 + i] = static_cast<uint8_t>(now >> (24 - 8 * i));
  in.consume(kS0S1S2Size);
  co_return co_await write_all(s, c2.data(), c2.size());
}

// Reads the next complete message. `bytes_read` grows by every byte received.
template <typename Stream>
asio::awaitable<Result<RtmpMessage, RtmpError>> read_message(Stream& s, InputBuffer& in, ChunkReader& reader,
                                                             uint64_t* bytes_read = nullptr) {
  for (;;) {
    auto m = reader.poll(in);
    if (!m) co_return Err{std::move(m).error()};
    if (m->has_value()) co_return std::move(**m);
    boost::system::error_code ec;
    uint8_t* dst = in.prepare(65536);
    std::size_t got = co_await s.async_read_some(asio::buffer(dst, 65536), asio::redirect_error(asio::use_awaitable, ec));
    in.commit(got);
    if (bytes_read) *bytes_read += got;
    if (got > 0) continue;
    if (ec == asio::error::eof || !ec) co_return Err{RtmpError::eof(in.size() > 0)};
    co_return Err{RtmpError::io(ec)};
  }
}

// Encodes one message and writes it.
template <typename Stream>
asio::awaitable<Result<void, RtmpError>> write_message(Stream& s, ChunkWriter& writer, const RtmpMessage& msg,
                                                       uint32_t csid) {
  auto buf = acquire_buffer();
  encode_rtmp_message(writer, buf, msg, csid);
  auto r = co_await write_all(s, buf.data(), buf.size());
  if (r) release_buffer(std::move(buf));
  co_return r;
}

}  // namespace plugin_rtmp
