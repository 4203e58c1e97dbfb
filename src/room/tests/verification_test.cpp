// What a join verification against a loopback service of the test's own writes to the log, and
// that the token, the room password and the URL's password are never among it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "http_client/testing/one_shot_server.hpp"
#include "room/service.hpp"

#include "io_support.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;

// The verification service: answers one request with `body` as JSON.
struct OneShotService : ostrivel::http_client::testing::OneShotServer {
  explicit OneShotService(const std::string& body)
      : OneShotServer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body) {}
  std::string port() const { return std::to_string(OneShotServer::port()); }
};

TEST(Verification, LogLinesNameTheOutcomeAndNoSecret) {
  struct Case {
    const char* method;
    const char* path;  // of the configured URL, after the port
    std::string reply;
    std::vector<std::string> lines;  // besides the "Verifying" line
  };
  const std::string get_warning =
      "warn ostrivel::room: GET method used for verification - token and password are excluded from URL for "
      "security";
  const std::vector<Case> cases = {
      {"POST", "/v", R"({"valid":true,"role":"HOST"})",
       {"info ostrivel::room: User u1 verified successfully for room r1, role: Some(Host)"}},
      {"post", "/v", R"({"valid":true,"role":"Co_Host","error":"ignored"})",
       {"info ostrivel::room: User u1 verified successfully for room r1, role: Some(CoHost)"}},
      {"PUT", "/v", R"({"valid":true,"role":"owner"})",
       {"info ostrivel::room: User u1 verified successfully for room r1, role: None"}},
      {"POST", "/v", R"({"valid":false,"error":"no \"entry\" today"})",
       {R"(warn ostrivel::room: User u1 verification failed for room r1: Some("no \"entry\" today"))"}},
      {"POST", "/v", R"({"valid":false})", {"warn ostrivel::room: User u1 verification failed for room r1: None"}},
      {"get", "/v", R"({"valid":true,"role":"admin"})",
       {get_warning, "info ostrivel::room: User u1 verified successfully for room r1, role: Some(Admin)"}},
      {"GET", "/v?key=k3y", R"({"valid":false,"error":"gone"})",
       {get_warning, R"(warn ostrivel::room: User u1 verification failed for room r1: Some("gone"))"}},
  };
  for (const auto& c : cases) {
    OneShotService service(c.reply);
    RoomSettings s;
    s.verifier.method = c.method;
    s.verifier.url = "http://ann:s3cret@127.0.0.1:" + service.port() + c.path;
    asio::io_context io;
    auto svc = RoomService::create(io.get_executor(), s, nullptr);
    ostrivel::testing::LogCapture cap;
    auto verify = [](std::shared_ptr<RoomService> svc) -> asio::awaitable<std::optional<VerifyOutcome>> {
      co_return co_await svc->verify("u1", "t0k3n", "r1", std::string("pa55"));
    };
    auto out = testing::run(io, verify(svc));
    ASSERT_TRUE(out && *out) << c.method << " " << c.reply << ": " << (out ? out->error() : "");

    std::vector<std::string> want = {"info ostrivel::room: Verifying user u1 for room r1 via http://ann:****@127.0.0.1:" +
                                     service.port() + (std::string(c.path) == "/v" ? "/v" : "/v?key=****")};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> room_lines;
    for (const auto& l : cap.lines())
      if (l.starts_with("info ostrivel::room:") || l.starts_with("warn ostrivel::room:")) room_lines.push_back(l);
    EXPECT_EQ(room_lines, want) << c.method << " " << c.reply;
    for (const auto& l : cap.lines())
      for (const char* secret : {"t0k3n", "pa55", "s3cret", "k3y"})
        EXPECT_EQ(l.find(secret), std::string::npos) << l;

    // The GET form keeps the token and the password out of the request; a URL with a query of its
    // own gets the ids after "&".
    if (std::string(c.path) == "/v?key=k3y") {
      EXPECT_EQ(service.request.rfind("GET /v?key=k3y&user_id=u1&room_id=r1 HTTP/1.1\r\n", 0), 0u) << service.request;
    }
    if (service.request.starts_with("GET ")) {
      EXPECT_EQ(service.request.find("t0k3n"), std::string::npos);
      EXPECT_EQ(service.request.find("pa55"), std::string::npos);
    }
  }
}

// A service that cannot be reached is a network error whose text reads as a quoted string, as the
// join's WARN line shows it.
TEST(Verification, UnreachableServiceIsANetworkErrorWithItsTextQuoted) {
  std::uint16_t closed = 0;
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  RoomSettings s;
  s.verifier.url = "http://127.0.0.1:" + std::to_string(closed) + "/v";
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), s, nullptr);
  auto verify = [](std::shared_ptr<RoomService> svc) -> asio::awaitable<std::optional<VerifyOutcome>> {
    co_return co_await svc->verify("u1", "t0k3n", "r1", std::nullopt);
  };
  auto out = testing::run(io, verify(svc));
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  const std::string& e = out->error();
  EXPECT_TRUE(e.starts_with("NetworkError(\"") && e.ends_with("\")")) << e;
}

// A service that redirects does not take the token, the password or the configured headers to
// the host it names: the redirect is the answer, an HTTP error, and nothing reaches that host.
TEST(Verification, ARedirectOfTheServiceIsNotFollowed) {
  for (const char* method : {"POST", "GET"}) {
    asio::io_context elsewhere_io;
    asio::ip::tcp::acceptor elsewhere(elsewhere_io, {asio::ip::make_address("127.0.0.2"), 0});
    elsewhere.non_blocking(true);
    ostrivel::http_client::testing::OneShotServer service(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:" +
        std::to_string(elsewhere.local_endpoint().port()) + "/v\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    RoomSettings s;
    s.verifier.method = method;
    s.verifier.url = "http://127.0.0.1:" + std::to_string(service.port()) + "/v";
    s.verifier.headers = {{"X-Api-Key", "k3y"}};
    asio::io_context io;
    auto svc = RoomService::create(io.get_executor(), s, nullptr);
    auto verify = [](std::shared_ptr<RoomService> svc) -> asio::awaitable<std::optional<VerifyOutcome>> {
      co_return co_await svc->verify("u1", "t0k3n", "r1", std::string("pa55"));
    };
    auto out = testing::run(io, verify(svc));
    ASSERT_TRUE(out) << method;
    ASSERT_FALSE(*out) << method;
    EXPECT_EQ(out->error(), "HttpError(307)") << method;
    asio::ip::tcp::socket peer(elsewhere_io);
    boost::system::error_code ec;
    elsewhere.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block) << method << ": the verification followed the redirect";
  }
}

}  // namespace
}  // namespace ostrivel::room
