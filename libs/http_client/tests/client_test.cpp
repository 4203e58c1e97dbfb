// The client against a loopback server of the test's own: what goes on the wire.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "http_client/client.hpp"
#include "http_client/testing/one_shot_server.hpp"

using namespace ostrivel::http_client;
namespace asio = boost::asio;

namespace {

using ostrivel::http_client::testing::OneShotServer;

std::string url_of(const OneShotServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v"; }

ostrivel::Result<HttpGetResult, std::string> run(HttpClient& c, OutgoingRequest request) {
  using Outcome = std::optional<ostrivel::Result<HttpGetResult, std::string>>;
  auto job = [&c](OutgoingRequest s) -> asio::awaitable<Outcome> {
    auto r = co_await c.send(std::move(s), {});
    co_return Outcome(std::move(r));
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, job(std::move(request)), asio::use_future);
  io.run();
  return std::move(*f.get());
}

}  // namespace

TEST(HttpClient, GetCarriesHeadersAndBodyAsGiven) {
  OneShotServer server("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  HttpClient client(1);
  OutgoingRequest request;
  request.method = "GET";
  request.url = url_of(server);
  request.headers = {{"Authorization", "Bearer t1"}, {"Content-Type", "text/plain"}};
  request.body = R"({"token":"t1"})";
  request.has_body = true;
  auto r = run(client, request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().status, 201);
  EXPECT_EQ(r.value().body, "{}");
  EXPECT_EQ(server.request.rfind("GET /v HTTP/1.1\r\n", 0), 0u) << server.request;
  EXPECT_NE(server.request.find("Authorization: Bearer t1\r\n"), std::string::npos);
  EXPECT_NE(server.request.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_TRUE(server.request.ends_with("\r\n\r\n{\"token\":\"t1\"}")) << server.request;
}

// Where a reply redirects to is the peer's choice: the caller's login does not follow it to
// another host, while the request itself does.
TEST(HttpClient, ARedirectToAnotherHostCarriesNoLogin) {
  OneShotServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmoved", "127.0.0.2");
  const std::string target = "http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/next";
  OneShotServer first("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
  HttpClient client(1);
  OutgoingRequest request;
  request.method = "GET";
  request.url = "http://cam-user:cam-pass@127.0.0.1:" + std::to_string(first.port()) + "/v";
  request.headers = {{"Authorization", "Bearer t1"}, {"X-Other", "kept"}};
  auto r = run(client, request);
  if (!r || r.value().status != 200) {
    // The redirect was not followed: the other server still waits for its one connection.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.2"), elsewhere.port()}, ec);
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_NE(first.request.find("Authorization: "), std::string::npos) << first.request;
  EXPECT_EQ(elsewhere.request.rfind("GET /next HTTP/1.1\r\n", 0), 0u) << elsewhere.request;
  EXPECT_NE(elsewhere.request.find("X-Other: kept\r\n"), std::string::npos) << elsewhere.request;
  EXPECT_EQ(elsewhere.request.find("Authorization"), std::string::npos) << elsewhere.request;
  EXPECT_EQ(elsewhere.request.find("Bearer t1"), std::string::npos) << elsewhere.request;
}

// A body that carries a login stays with the host it was sent to: without redirects the 3xx is
// the reply, and nothing goes where it points.
TEST(HttpClient, WithoutRedirectsTheBodyGoesNowhereElse) {
  asio::io_context io;
  asio::ip::tcp::acceptor elsewhere(io, {asio::ip::make_address("127.0.0.2"), 0});
  elsewhere.non_blocking(true);
  OneShotServer first("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:" +
                      std::to_string(elsewhere.local_endpoint().port()) + "/next\r\nContent-Length: 0\r\n\r\n");
  HttpClient client(1);
  OutgoingRequest request;
  request.method = "POST";
  request.url = url_of(first);
  request.body = "<Security>digest</Security>";
  request.has_body = true;
  request.options.follow_redirects = false;
  auto r = run(client, request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().status, 307);
  asio::ip::tcp::socket peer(io);
  boost::system::error_code ec;
  elsewhere.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the request followed the redirect";
}

TEST(HttpClient, HeadersThatCannotGoOnTheWireAreRefusedUnsent) {
  HttpClient client(1);
  for (auto h : std::vector<std::pair<std::string, std::string>>{
           {"X-Token", "a\r\nInjected: yes"}, {"Bad Name", "v"}, {"", "v"}, {"X", std::string("a\0b", 3)}}) {
    OutgoingRequest request;
    request.url = "http://127.0.0.1:9/";  // never reached
    request.headers = {h};
    auto r = run(client, request);
    ASSERT_FALSE(r) << h.first;
    EXPECT_EQ(r.error().rfind("invalid header", 0), 0u) << r.error();
  }
}

TEST(HttpClient, DecodeText) {
  EXPECT_EQ(decode_text("\xEF\xBB\xBFok", ""), "ok");
  EXPECT_EQ(decode_text(std::string("\xFF\xFEo\0k\0", 6), ""), "ok");
  EXPECT_EQ(decode_text("\xE9", "application/vnd.apple.mpegurl; charset=ISO-8859-1"), "\xC3\xA9");
  EXPECT_EQ(decode_text("\xE9", "text/plain"), "\xEF\xBF\xBD");
}

TEST(HttpClient, StreamHandsOverPiecesAndStopsWhenTheReaderSaysSo) {
  const std::string body(200000, 'x');
  OneShotServer server("HTTP/1.1 200 OK\r\nLocation: /webrtc/play/7\r\nContent-Length: 200000\r\n\r\n" + body);
  HttpClient client(1);
  OutgoingRequest request;
  request.url = url_of(server);
  std::size_t seen = 0;
  long status_seen = 0;
  auto job = [&]() -> asio::awaitable<HttpStreamOutcome> {
    co_return co_await client.stream(
        request,
        [&](long status, std::string_view chunk) {
          status_seen = status;
          seen += chunk.size();
          return seen <= 65535;
        },
        {});
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, job(), asio::use_future);
  io.run();
  HttpStreamOutcome out = f.get();
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(status_seen, 200);
  EXPECT_GT(seen, 65535u);
  EXPECT_LT(seen, body.size());
  ASSERT_EQ(out.headers.size(), 2u);
  HttpGetResult as_result;
  as_result.headers = out.headers;
  EXPECT_EQ(as_result.header("location"), "/webrtc/play/7");
}
