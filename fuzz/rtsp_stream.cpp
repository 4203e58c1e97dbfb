// What an RTSP peer sends on the connection: request and response heads with their bodies, and
// RTP/RTCP in "$" interleaved frames between them, read through the same buffered reads as the
// sessions, delivered in pieces of varying size. Every message is read both as a request (the
// server side) and as a response (the pull client), with the headers the sessions look at and
// the authentication challenges a camera may offer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rtsp/auth.hpp"
#include "rtsp/message.hpp"
#include "sdk/util/mask.hpp"

namespace asio = boost::asio;
using namespace plugin_rtsp;

namespace {

// A connection that hands out the input at most `step` bytes per read, then end of file.
struct FakeStream {
  using executor_type = asio::any_io_executor;
  executor_type ex;
  const uint8_t* p;
  std::size_t left;
  std::size_t step;

  executor_type get_executor() { return ex; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, b](auto handler) {
          const asio::mutable_buffer dst = *asio::buffer_sequence_begin(b);
          const std::size_t n = std::min({dst.size(), left, step});
          if (n > 0) std::memcpy(dst.data(), p, n);
          p += n;
          left -= n;
          const boost::system::error_code ec = n == 0 ? asio::error::eof : boost::system::error_code{};
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }
};

void look_at(const RawMessage& m) {
  if (auto req = RtspServerRequest::parse(m.head, m.body)) {
    (void)req->cseq();
    (void)req->scale();
    (void)req->speed();
    (void)req->header("Transport");
    (void)parse_stream_path(req->uri);
    (void)ostrivel::sdk::mask_url_secrets(req->uri);
    (void)options_response(*req).to_bytes();
  }
  if (auto resp = RtspResponse::parse(m.head, m.body)) {
    (void)resp->get_header("Session");
    (void)resp->get_header("Content-Base");
    if (auto auth = RtspAuth::from_challenges(resp->www_authenticate, "user", "pass"); auth && *auth)
      (void)(*auth)->authorization("DESCRIBE", "rtsp://127.0.0.1/live/x", "0a4f113b");
  }
}

asio::awaitable<void> run(FakeStream& s) {
  InBuf in;
  for (int rounds = 0; rounds < 10000; ++rounds) {
    if (in.size() == 0) {
      auto f = co_await fill(s, in);
      if (!f || *f == 0) co_return;
      continue;
    }
    const uint8_t first = in.data()[0];
    if (first == '$') {
      auto ok = co_await fill_exact(s, in, 4);
      if (!ok || !*ok) co_return;
      const std::size_t len = (std::size_t{in.data()[2]} << 8) | in.data()[3];
      auto body = co_await fill_exact(s, in, 4 + len);
      if (!body || !*body) co_return;
      in.consume(4 + len);
      continue;
    }
    if (first >= 'A' && first <= 'Z') {
      auto m = co_await read_message(s, in);
      if (!m || m->status != RawMessage::Status::Message) co_return;
      look_at(*m);
      in.shrink();
      continue;
    }
    std::size_t i = 0;
    while (i < in.size() && in.data()[i] != '$' && !(in.data()[i] >= 'A' && in.data()[i] <= 'Z')) ++i;
    in.consume(i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  FakeStream s{io.get_executor(), data + 1, size - 1, std::size_t{1} + data[0] % 64 * 37};
  asio::co_spawn(io, run(s), asio::detached);
  io.run();
  return 0;
}
