/*
 * Tests the FLV pull client over real loopback connections, and its URL parser without a network.
 * flv_body builds a small stream and chunked wraps it in HTTP chunks; pull then serves one canned
 * reply while flv_pull_loop runs on the same io_context. The tests compare the result, the bytes
 * the server received and the calls that FakeStreams recorded. Server and client share one thread,
 * so the locals they capture need no lock.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/core.h>

#include "fake_publisher.hpp"
#include "flv/client.hpp"
#include "codec/flv_writer.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::FakeStreams;
using namespace ostrivel::codec::flv;

// The rows fix three rules: a fragment is dropped while the query stays, a default port is left
// out of the Host header even when written (":443" with https gives "h", ":8080" with http gives
// "h:8080"), and IPv6 brackets stay in the header but not in the host used to connect.
TEST(FlvUrl, Parsing) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: parses
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"http://h/live/a.flv?a=1#frag", nullptr, false, "h", 80, "/live/a.flv?a=1", "h"},
      {"http://h:8080/x.flv", nullptr, false, "h", 8080, "/x.flv", "h:8080"},
      {"https://cdn.example/live/a.flv", nullptr, true, "cdn.example", 443, "/live/a.flv", "cdn.example"},
      {"https://h:443/a", nullptr, true, "h", 443, "/a", "h"},
      {"http://[::1]:99/a", nullptr, false, "::1", 99, "/a", "[::1]:99"},
      {"http://h", nullptr, false, "h", 80, "/", "h"},
      {"rtmp://h/live/a", "Invalid request: Invalid URL: unsupported scheme rtmp, expected http or https"},
      {"http:///a.flv", "Invalid request: Missing host"},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_flv_url(c.url);
    // This row has a null error like the rows that parse, so it must be handled before the c.error
    // test. Only the start of its message is compared.
    if (std::string_view(c.url) == "not a url") {
      ASSERT_FALSE(u.ok());
      EXPECT_TRUE(u.error().to_string().starts_with("Invalid request: Invalid URL: ")) << u.error().to_string();
      continue;
    }
    // Rows with an error leave the remaining fields null or zero, so the loop must go on before it
    // compares them.
    if (c.error) {
      ASSERT_FALSE(u.ok()) << c.url;
      EXPECT_EQ(u.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
  }
  auto u = parse_flv_url("http://h/live/a.flv?a=1");
  ASSERT_TRUE(u.ok());
  // The text is compared in full, so the header order and the closing blank line are part of what
  // is tested.
  EXPECT_EQ(build_flv_request(*u, "Ostrivel FLV Client"),
            "GET /live/a.flv?a=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: Ostrivel FLV Client\r\nAccept: */*\r\n"
            "Connection: keep-alive\r\n\r\n");
}

// The first two tags reach the publisher as its video and audio sequence headers. The other two,
// 3000 bytes of video at timestamp 0 and 100 bytes of audio at 23, are the two frames the tests
// count.
std::string flv_body() {
  FlvWriterState st{false, true, true};
  std::string s = flv_write_header(st);
  // The explicit length is needed because the data holds a zero byte, at which a plain literal
  // would end.
  s += flv_write_video_tag(st, 0, true, true, 0, std::string("\x01\x64\x00\x1f\xff", 5));
  s += flv_write_audio_tag(st, 0, true, std::string("\x12\x10", 2), kSoundFormatAac);
  s += flv_write_video_tag(st, 0, true, false, 0, std::string(3000, 'v'));
  s += flv_write_audio_tag(st, 23, false, std::string(100, 'a'), kSoundFormatAac);
  return s;
}

// Each chunk is a size in hex, a line end, the data and another line end, and a chunk of size 0
// closes the body. Ten bytes with a piece of 4 give chunks of 4, 4 and 2; a piece of 1000 is
// written "3e8". The piece must be above zero or the loop never advances.
std::string chunked(const std::string& body, std::size_t piece, bool with_extension) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    auto part = body.substr(i, piece);
    out += fmt::format("{:x}{}\r\n", part.size(), with_extension ? ";name=value" : "");
    out += part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An empty result means that the pull had not finished when the run time was over, so tests check
// has_value before they look inside.
struct Outcome {
  std::optional<Result<void, FlvError>> result;
  std::string request;  // what the server received
};

// One connection: reads the request, answers `reply`, closes.
Outcome pull(const std::string& reply, FakeStreams& streams, bool https = false, FlvPullLimits limits = {},
             bool keep_open = false) {
  asio::io_context io;
  // Holds the server's socket once its coroutine has ended. It is declared after io so that the
  // socket is destroyed before the context it belongs to.
  std::optional<tcp::socket> held;
  // Port 0 lets the system pick a free port, which is read back for the URL.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acc.async_accept(asio::use_awaitable);
        boost::system::error_code ec;
        char buf[4096];
        while (out.request.find("\r\n\r\n") == std::string::npos) {
          std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          out.request.append(buf, n);
          // Bytes are stored before this test, so the test can inspect them even when the server
          // gives up. A first byte other than "G", as in a TLS handshake, makes it close without a
          // reply.
          if (ec || !out.request.starts_with("G")) co_return;
        }
        co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        // Without this move the socket closes with the coroutine, and the client sees the end of
        // the connection after the reply.
        if (keep_open) held.emplace(std::move(s));
      },
      asio::detached);
  // The streams object belongs to the caller, so the deleter does nothing.
  auto sp = std::shared_ptr<ostrivel::sdk::StreamManager>(&streams, [](auto*) {});
  FlvPuller p;
  p.url = fmt::format("{}://127.0.0.1:{}/live/a.flv", https ? "https" : "http", port);
  p.stream_path = "live/pulled";
  p.stream_manager = sp;
  p.timeout = std::chrono::seconds(5);
  p.limits = limits;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.result = co_await flv_pull_loop(p); }, asio::detached);
  // The run returns early once no work is left. The three seconds for a kept-open connection are
  // shorter than p.timeout, so a client that waits for the close leaves the result empty.
  io.run_for(std::chrono::seconds(keep_open ? 3 : 10));
  return out;
}

TEST(FlvPullClient, PlainAndChunkedBodiesGiveTheSameFrames) {
  const std::string body = flv_body();
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  // Pieces of 7 bytes cut through the 9-byte file header and the 11-byte tag headers, while pieces
  // of 1000 cut the large frame and carry chunk extensions. The frames must come out the same.
  for (const std::string& reply : {plain, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 7, false),
                                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 1000, true)}) {
    FakeStreams streams;
    auto o = pull(reply, streams);
    ASSERT_TRUE(o.result.has_value());
    ASSERT_TRUE(o.result->ok()) << o.result->error().to_string();
    EXPECT_TRUE(o.request.starts_with("GET /live/a.flv HTTP/1.1\r\nHost: 127.0.0.1:"));
    EXPECT_EQ(streams.published, std::vector<std::string>{"live/pulled"});
    EXPECT_EQ(streams.unpublished, std::vector<std::string>{"live/pulled"});
    // FakeStreams still owns the last publisher after the unpublish, so it can be inspected here.
    auto& f = streams.last->fake;
    EXPECT_EQ(f.plugin, "flv");
    EXPECT_EQ(f.type, "flv-pull");
    EXPECT_TRUE(f.vseq.has_value());
    EXPECT_TRUE(f.aseq.has_value());
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[0].data, std::string(3000, 'v'));
    EXPECT_EQ(f.frames[1].data, std::string(100, 'a'));
  }
}

// The server neither closes nor sends FLV after the body, so the client has to stop at exactly
// Content-Length bytes and must not read the trailing text as a tag.
TEST(FlvPullClient, BodyWithALengthEndsOnAKeptAliveConnection) {
  const std::string body = flv_body();
  FakeStreams streams;
  auto o = pull("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                    "trailing bytes of the next reply",
                streams, false, {}, true);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_TRUE(o.result->ok()) << o.result->error().to_string();
  EXPECT_EQ(streams.unpublished, std::vector<std::string>{"live/pulled"});
  EXPECT_EQ(streams.last->fake.frames.size(), 2u);
}

TEST(FlvPullClient, FailuresAndLimits) {
  const std::string body = flv_body();
  FlvPullLimits small;
  small.max_chunk = 64;
  struct Case {
    const char* name;
    std::string reply;
    FlvPullLimits limits;
    std::string error;
    bool published;
  };
  // The published column shows how far a pull gets: a bad status or an overlong header line fails
  // before publishing, a bad signature or chunk after it. In the last row the size "400" is hex
  // for 1024, but only 100 bytes follow before the close.
  const std::vector<Case> cases = {
      {"error page", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>missing</html>", {},
       "Invalid request: HTTP status 404", false},
      {"not flv", "HTTP/1.1 200 OK\r\n\r\n<html>this is no stream</html>", {}, "Invalid request: Invalid FLV signature",
       true},
      {"long header line", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'x') + "\r\n\r\n", {},
       "Invalid request: HTTP line longer than 8192 bytes", false},
      {"large chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 100, false), small,
       "Invalid request: HTTP chunk of 100 bytes exceeds the limit of 64 bytes", true},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + body.substr(0, 100), {},
       "IO error: early eof", true},
  };
  for (const auto& c : cases) {
    FakeStreams streams;
    auto o = pull(c.reply, streams, false, c.limits);
    ASSERT_TRUE(o.result.has_value()) << c.name;
    ASSERT_FALSE(o.result->ok()) << c.name;
    EXPECT_EQ(o.result->error().to_string(), c.error) << c.name;
    EXPECT_EQ(streams.published.size(), c.published ? 1u : 0u) << c.name;
    EXPECT_EQ(streams.unpublished, streams.published) << c.name;  // published streams always end
  }
}

// The server speaks no TLS and hangs up on the handshake. A non-empty request proves that the
// client sent something, and the absence of "GET" that it did not fall back to plain HTTP.
TEST(FlvPullClient, HttpsIsNeverSentInClear) {
  FakeStreams streams;
  auto o = pull("HTTP/1.1 200 OK\r\n\r\n", streams, true);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_FALSE(o.result->ok());
  EXPECT_TRUE(o.result->error().to_string().starts_with("IO error: TLS handshake failed")) << o.result->error().to_string();
  EXPECT_FALSE(o.request.empty());
  EXPECT_EQ(o.request.find("GET"), std::string::npos);
  EXPECT_TRUE(streams.published.empty());
}

TEST(FlvPullClient, CancelledRunEndsWithSuccess) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakeStreams streams;
  FlvPuller p;
  p.url = fmt::format("http://127.0.0.1:{}/live/a.flv", acc.local_endpoint().port());
  p.stream_path = "live/pulled";
  p.stream_manager = std::shared_ptr<ostrivel::sdk::StreamManager>(&streams, [](auto*) {});
  std::optional<tcp::socket> held;
  // The server answers the header and then sends nothing more.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto accepted = co_await acc.async_accept(asio::use_awaitable);
        // Keeping the socket in the outer scope leaves the connection open, so the pull ends
        // through the cancel and not through a close.
        held.emplace(std::move(accepted));
        char buf[4096];
        co_await held->async_read_some(asio::buffer(buf), asio::use_awaitable);
        std::string head = "HTTP/1.1 200 OK\r\n\r\n" + flv_body();
        co_await asio::async_write(*held, asio::buffer(head), asio::use_awaitable);
        // The pause gives the client time to deliver both frames before the cancel; the frame
        // count at the end depends on it.
        asio::steady_timer t(io, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        p.cancel.cancel();
      },
      asio::detached);
  std::optional<Result<void, FlvError>> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await flv_pull_loop(p); }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  // Cancelling counts as a normal end, and the stream must still be unpublished.
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(streams.unpublished, std::vector<std::string>{"live/pulled"});
  EXPECT_EQ(streams.last->fake.frames.size(), 2u);
}

}  // namespace
}  // namespace plugin_flv
