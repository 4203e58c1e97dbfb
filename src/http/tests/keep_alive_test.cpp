// Persistent connections: several requests on one connection, the cases that end it, the idle
// time-out and the bound on requests per connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/prepared_reply.hpp"
#include "http/server/request_head.hpp"
#include "sdk/http/file_body.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

// One whole reply (head and the body its Content-Length announces) taken from the front of
// `acc`, reading as needed; empty when the connection ends first. `head_only`: a HEAD reply.
std::string read_reply(Client& c, std::string& acc, bool head_only = false) {
  char buf[8192];
  auto fill = [&] {
    ssize_t n = ::recv(c.sock.native_handle(), buf, sizeof buf, 0);
    if (n > 0) acc.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::size_t end;
  while ((end = acc.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return {};
  std::size_t length = 0;
  if (auto p = acc.find("Content-Length: "); p != std::string::npos && p < end)
    length = std::stoul(acc.substr(p + 16));
  const std::size_t total = end + 4 + (head_only ? 0 : length);
  while (acc.size() < total)
    if (!fill()) return {};
  std::string reply = acc.substr(0, total);
  acc.erase(0, total);
  return reply;
}

// Echoes method, path and body; "/chunked" answers with a transfer coding it does not apply.
void register_echo(TestServer& ts) {
  ts.server->register_handler("echo", sdk::http::make_http_handler([](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_text(r.method + " " + r.path + " " + r.body.to_string());
  }));
  ts.server->register_handler("odd", sdk::http::make_http_handler([](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_header("Transfer-Encoding", "chunked").with_text("not chunked");
  }));
  ts.server->register_handler("file", sdk::http::make_http_handler([](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    auto body = sdk::http::FileBody::from_memory("bytes of a shared file", "test");
    co_return HttpResponse::ok().with_file(std::move(body).value());
  }));
}

}  // namespace

TEST(KeepAlive, PipelinedAndSequentialRequestsShareOneConnection) {
  TestServer ts;
  register_echo(ts);
  Client c(ts.port);
  // Three requests in one write, a body and a file reply among them, answered in order.
  c.send("GET /echo/a HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /echo/b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         "GET /file/f HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string acc;
  EXPECT_EQ(body_of(read_reply(c, acc)), "GET /a ");
  EXPECT_EQ(body_of(read_reply(c, acc)), "POST /b hello");
  EXPECT_EQ(body_of(read_reply(c, acc)), "bytes of a shared file");
  // Later, on the same connection: a HEAD reply has no body, so the next reply follows its head.
  c.send("HEAD /echo/c HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/d HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = read_reply(c, acc, true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(read_reply(c, acc)), "GET /d ");
  // The client's close is honoured: announced, then done.
  c.send("GET /echo/e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = read_reply(c, acc);
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
  EXPECT_EQ(body_of(last), "GET /e ");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(KeepAlive, ConnectionStaysOpenOnlyWhenBothSidesCanGoOn) {
  TestServer ts;
  register_echo(ts);
  struct Case {
    const char* request;
    bool stays_open;
    const char* connection_line;  // the server's Connection header, "" for none
  };
  for (const Case& c : {
           Case{"GET /echo/x HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
           Case{"GET /echo/x HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, close\r\n\r\n", false, "close"},
           Case{"GET /echo/x HTTP/1.0\r\n\r\n", false, "close"},
           Case{"GET /echo/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
           // A chunked body is read to its end: the next request follows it.
           Case{"POST /echo/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, ""},
           // A reply whose end the client cannot find ends the connection.
           Case{"GET /odd/x HTTP/1.1\r\nHost: x\r\n\r\n", false, "close"},
           Case{"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
       }) {
    Client client(ts.port, 5);
    client.send(c.request);
    std::string acc;
    const std::string reply = read_reply(client, acc, std::string_view(c.request).starts_with("GET /odd"));
    ASSERT_FALSE(reply.empty()) << c.request;
    const auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    const std::string line = std::string("\r\nConnection: ") + c.connection_line + "\r\n";
    if (*c.connection_line) EXPECT_NE(head.find(line), std::string::npos) << c.request << head;
    else EXPECT_EQ(head.find("Connection:"), std::string::npos) << c.request << head;
    if (c.stays_open) {
      // The effect: a second request on the connection is answered.
      client.send("GET /echo/again HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(body_of(read_reply(client, acc)), "GET /again ") << c.request;
    } else {
      // The effect: the server ends the connection (end of stream, not the client's time-out).
      char buf[256];
      ssize_t n;
      while ((n = ::recv(client.sock.native_handle(), buf, sizeof buf, 0)) > 0) {
      }
      EXPECT_EQ(n, 0) << c.request;
    }
  }
}

TEST(KeepAlive, IdleConnectionIsClosedAfterTheIdleTime) {
  HttpServerSettings settings;
  settings.idle_timeout = std::chrono::seconds(1);
  TestServer ts(settings);
  register_echo(ts);
  Client c(ts.port, 10);
  c.send("GET /echo/x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string acc;
  ASSERT_EQ(body_of(read_reply(c, acc)), "GET /x ");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(KeepAlive, ConnectionCarriesAtMostTheBoundOfRequests) {
  HttpServerSettings settings;
  settings.max_requests_per_connection = 3;
  TestServer ts(settings);
  register_echo(ts);
  Client c(ts.port);
  std::string acc;
  for (int i = 0; i < 3; ++i) {
    c.send("GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = read_reply(c, acc);
    EXPECT_EQ(body_of(reply), "GET /" + std::to_string(i) + " ");
    EXPECT_EQ(reply.find("Connection: close") != std::string::npos, i == 2) << reply;
  }
  EXPECT_TRUE(c.closed_by_peer());
}

// The reads of one connection share a timer that moves from deadline to deadline: a request's
// read time-out that has passed does not end the idle wait after it, and a slow head after an
// idle pause is still cut at its own read time-out, earlier than the idle one.
TEST(KeepAlive, EveryWaitEndsAtItsOwnDeadline) {
  HttpServerSettings settings;
  settings.read_timeout = std::chrono::seconds(1);
  settings.idle_timeout = std::chrono::seconds(3);
  TestServer ts(settings);
  register_echo(ts);
  struct Case {
    const char* name;
    const char* late_piece;  // sent 1.2 s after the first reply; null: nothing more
    std::chrono::milliseconds at_least, below;  // the close, counted from the first reply
  };
  const Case cases[] = {
      {"idle after a request", nullptr, std::chrono::milliseconds(2700), std::chrono::milliseconds(4500)},
      {"head begun after an idle pause", "GET /echo/y HTTP/1.1\r\nHost: x\r\n", std::chrono::milliseconds(2000),
       std::chrono::milliseconds(2800)},
  };
  for (const auto& c : cases) {
    Client client(ts.port, 10);
    client.send("GET /echo/x HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string acc;
    ASSERT_EQ(body_of(read_reply(client, acc)), "GET /x ") << c.name;
    const auto start = std::chrono::steady_clock::now();
    if (c.late_piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      client.send(c.late_piece);
    }
    EXPECT_TRUE(client.closed_by_peer()) << c.name;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.at_least) << c.name;
    EXPECT_LT(waited, c.below) << c.name;
  }
}

namespace {
// A handler with one fixed reply ("/fixed", unless the request carries "x-refuse"), the same
// reply its own path gives for "/own"; counts the requests its own path answers.
class FixedHandler final : public sdk::http::PluginHttpHandler, public PreparedReplies {
 public:
  boost::asio::awaitable<HttpResponse> handle(HttpRequest r) override {
    ++own_path;
    co_return r.path == "/own" || r.path == "/fixed" ? *reply_ : HttpResponse::not_found().with_text("no");
  }
  const std::shared_ptr<const HttpResponse>* prepared_reply(const HttpRequest& r) const override {
    if (r.path != "/fixed" || r.headers.contains("x-refuse")) return nullptr;
    return &reply_;
  }
  std::atomic<int> own_path{0};

 private:
  std::shared_ptr<const HttpResponse> reply_ = std::make_shared<const HttpResponse>(
      HttpResponse::ok().with_header("Content-Type", "application/json").with_body(sdk::Bytes::copy_from("{\"a\":1}")));
};
}  // namespace

// A fixed reply goes out byte for byte as the handler's own path would send it, on every kind of
// connection, and leaves the connection as that path would.
TEST(KeepAlive, FixedReplyIsTheHandlersOwnOnEveryKindOfConnection) {
  for (const bool cors : {false, true}) {
    HttpServerSettings settings;
    settings.cors = cors;
    TestServer ts(settings, nullptr, 1);
    auto handler = std::make_shared<FixedHandler>();
    ts.server->register_handler("h", handler);
    // The handler's own answer on a kept connection, to compare with.
    std::string expected;
    {
      Client c(ts.port);
      std::string acc;
      c.send("GET /h/own HTTP/1.1\r\nHost: x\r\n\r\n");
      expected = read_reply(c, acc);
    }
    ASSERT_EQ(handler->own_path.load(), 1);
    ASSERT_EQ(body_of(expected), "{\"a\":1}");
    EXPECT_EQ(expected.find("Access-Control-Allow-Origin") != std::string::npos, cors) << expected;
    struct Case {
      const char* request;
      bool head_only;
      bool stays_open;
      const char* connection_line;  // "" for none
      int own_path;                 // requests the handler's own path answered
    };
    for (const Case& c : {
             Case{"GET /h/fixed HTTP/1.1\r\nHost: x\r\n\r\n", false, true, "", 0},
             Case{"HEAD /h/fixed HTTP/1.1\r\nHost: x\r\n\r\n", true, true, "", 0},
             Case{"GET /h/fixed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, false, "close", 0},
             Case{"GET /h/fixed HTTP/1.0\r\n\r\n", false, false, "close", 0},
             Case{"GET /h/fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, "keep-alive", 0},
             Case{"GET /h/fixed HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n", false, true, "", 1},
         }) {
      handler->own_path = 0;
      Client client(ts.port, 5);
      std::string acc;
      // Twice on the connection when it stays open: the second reply comes from the same bytes.
      for (int round = 0; round < (c.stays_open ? 2 : 1); ++round) {
        client.send(c.request);
        const std::string reply = read_reply(client, acc, c.head_only);
        std::string want = expected.substr(0, expected.find("\r\n\r\n") + 2);
        if (*c.connection_line) want += std::string("Connection: ") + c.connection_line + "\r\n";
        want += "\r\n";
        if (!c.head_only) want += body_of(expected);
        EXPECT_EQ(reply, want) << c.request << " cors " << cors;
      }
      EXPECT_EQ(handler->own_path.load(), c.own_path * (c.stays_open ? 2 : 1)) << c.request;
      if (!c.stays_open) {
        EXPECT_TRUE(client.closed_by_peer()) << c.request;
      }
    }
  }
}

// A connection parses each head into the map of the one before: nothing of that request stays.
TEST(KeepAlive, ReusedHeadKeepsNothingOfTheRequestBefore) {
  ParsedHead head;
  parse_head_into("POST /a?x=1 HTTP/1.1\r\nContent-Length: 5\r\nX-One: 1\r\nTransfer-Encoding: chunked", head);
  ASSERT_TRUE(head.valid && head.chunked && head.content_length == 5 && head.query);
  ASSERT_EQ(head.framing_error, FramingError::CodingWithLength);
  // Fewer fields, a field named twice (the last counts), more fields than before (past the nodes
  // a head keeps), none, and a head that is no request.
  std::string many = "GET /m HTTP/1.1";
  for (int i = 0; i < 40; ++i) many += "\r\nX-F" + std::to_string(i % 30) + ": " + std::string(i, 'v');
  for (const std::string& next : {std::string("GET /b HTTP/1.0\r\nHost: h"),
                                 std::string("GET /c HTTP/1.1\r\nX-A: 1\r\nx-a:  two \r\nHost: h\r\nX-B:"), many,
                                 std::string("GET /d HTTP/1.1\r\nCONTENT-LENGTH: 3\r\nHost: h"), std::string("GET / HTTP/1.1"),
                                 std::string("GET /e HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n x-a : two"),
                                 std::string("garbage")}) {
    parse_head_into(next, head);
    const ParsedHead fresh = parse_head(next);
    EXPECT_EQ(head.valid, fresh.valid) << next;
    EXPECT_EQ(head.method, fresh.method) << next;
    EXPECT_EQ(head.target, fresh.target) << next;
    EXPECT_EQ(head.path, fresh.path) << next;
    EXPECT_EQ(head.query, fresh.query) << next;
    EXPECT_EQ(head.headers, fresh.headers) << next;
    EXPECT_EQ(head.content_length, fresh.content_length) << next;
    EXPECT_EQ(head.version_1_1_or_later, fresh.version_1_1_or_later) << next;
    EXPECT_EQ(head.chunked, fresh.chunked) << next;
    EXPECT_EQ(head.framing_error, fresh.framing_error) << next;
  }
  parse_head_into("GET /c HTTP/1.1\r\nX-A: 1\r\nx-a:  two \r\nX-B:", head);
  EXPECT_EQ(head.headers, (sdk::http::HeaderMap{{"x-a", "two"}, {"x-b", ""}}));
  parse_head_into(many, head);
  EXPECT_EQ(head.headers.size(), 30u);
  EXPECT_EQ(head.headers["x-f0"], std::string(30, 'v'));
  EXPECT_EQ(head.headers["x-f29"], std::string(29, 'v'));
}
