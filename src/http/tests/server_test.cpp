/*
 * Runs a real server on a loopback port and checks what it sends back, byte for byte, to requests
 * written by hand. Most tests build a TestServer, register handlers that echo what they were
 * given, and then use either a one-shot request or a Client whose connection they control. Raw
 * text is needed because many cases are malformed, split or stalled in ways an HTTP library would
 * not send. Handlers run while the test waits on its socket, so counters shared with them are
 * atomic and captured by reference. Some tests instead wait on captured log lines, and those
 * captures must exist before the request they look for.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "sdk/testing/secret_urls.hpp"
#include "http/server/chunked.hpp"
#include "http/stream_services.hpp"
#include "http/websocket.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

// Writes the method, the path as the handler sees it, the query and the body into the reply, so a
// test can tell from the text which part of the path was stripped. A missing query shows as "-",
// which keeps it apart from an empty one.
std::shared_ptr<HttpHandler> echo_handler() {
  return sdk::http::make_http_handler([](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::ok().with_text(r.method + " " + r.path + " q=" + r.query.value_or("-") +
                                           " body=" + r.body.to_string());
  });
}

}  // namespace

TEST(Server, LandingNotFoundAndRouting) {
  TestServer ts;
  // One prefix lies inside the other, so the paths below show which was chosen: "/x" is left after
  // api/config, "/configx" after api.
  ts.server->register_handler("api", echo_handler());
  ts.server->register_handler("api/config", echo_handler());

  auto landing = request(ts.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(landing.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(landing.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(body_of(landing).size(), 711u);
  auto head = request(ts.port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body_of(head), "");
  EXPECT_NE(head.find("Content-Length: 711\r\n"), std::string::npos) << head;
  // A second length of 0 next to 711 would contradict the first, so its absence is checked
  // separately.
  EXPECT_EQ(head.find("Content-Length: 0"), std::string::npos) << head;

  EXPECT_EQ(body_of(request(ts.port, "GET /api/config/x?a=1 HTTP/1.1\r\nHost: x\r\n\r\n")), "GET /x q=a=1 body=");
  EXPECT_EQ(body_of(request(ts.port, "GET /api/configx HTTP/1.1\r\nHost: x\r\n\r\n")), "GET /configx q=- body=");
  EXPECT_EQ(body_of(request(ts.port, "DELETE /api HTTP/1.1\r\nHost: x\r\n\r\n")), "DELETE / q=- body=");
  // The extra slashes at the front are skipped, but the double slash inside is not folded. So the
  // path does not match "api/config"; it falls to "api", which is left with "//config" once the
  // trailing slash is dropped.
  EXPECT_EQ(body_of(request(ts.port, "GET ///api//config/ HTTP/1.1\r\nHost: x\r\n\r\n")), "GET //config q=- body=");

  auto nf = request(ts.port, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(nf.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(body_of(nf), "Not Found");
  EXPECT_NE(nf.find("Content-Type: text/plain\r\n"), std::string::npos);

  // The request line has no version, so it is answered 400 before any routing.
  auto bad = request(ts.port, "GET /\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(body_of(bad), "Invalid HTTP request");
}

TEST(Server, BodiesHeadsInPiecesAndContentLength) {
  TestServer ts;
  ts.server->register_handler("echo", echo_handler());
  // the head arrives in small pieces
  Client c(ts.port);
  // The spaces around the 5 belong to the field's optional white space and must be trimmed before
  // the number is read.
  const std::string req = "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length:  5 \r\nX: 1\r\n\r\nhello";
  for (std::size_t i = 0; i < req.size(); i += 7) {
    // Seven bytes at a time puts breaks inside field names, values and the blank line. The pause
    // makes it likely that the server reads the pieces separately instead of finding them joined
    // in its socket buffer.
    c.send(req.substr(i, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(body_of(c.read_all()), "POST /a q=- body=hello");
  // A length that is not one number is a framing error (FramingErrorsAnswer400AndClose).
  EXPECT_EQ(body_of(request(ts.port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n\r\nabc")),
            "Invalid Content-Length");
  // Two equal lengths are accepted as one, and the field name is matched in any letter case.
  EXPECT_EQ(body_of(request(ts.port, "POST /echo HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\nCONTENT-LENGTH: 2\r\n\r\nab")),
            "POST / q=- body=ab");
}

TEST(Server, HandlerExceptionGives500Json) {
  ostrivel::testing::LogCapture cap;
  TestServer ts;
  ts.server->register_handler("boom", sdk::http::make_http_handler([](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    throw std::runtime_error("kaput");
    // Never reached, but co_return is what makes this lambda a coroutine. Without it the lambda
    // would be a plain function that throws when called, before there was anything to await.
    co_return HttpResponse::ok();
  }));
  auto r = request(ts.port, "GET /boom/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos);
  const std::string body = body_of(r);
  EXPECT_NE(body.find(R"("error":"internal_server_error")"), std::string::npos);
  // The client gets a general message, the full path with its prefix, and a request id to match
  // with the log. The exception's own text is looked for in the log.
  EXPECT_NE(body.find(R"("message":"Request handling failed unexpectedly","method":"GET","path":"/boom/x","request_id":"req-)"),
            std::string::npos);
  EXPECT_TRUE(cap.contains("HTTP handler panicked"));
  EXPECT_TRUE(cap.contains("kaput"));
}

TEST(Server, CorsPreflightAndHeaders) {
  HttpServerSettings s;
  s.cors = true;
  // The requests below send no Origin, and the replies name the first entry of this list.
  s.cors_origins = {"https://a.example", "https://b.example"};
  TestServer ts(s);
  ts.server->register_handler("api", echo_handler());
  // The echo handler does not declare that it answers pre-flights, so the server replies for it
  // and the handler's text does not appear.
  auto pre = request(ts.port, "OPTIONS /api/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 204 No Content\r\n"));
  for (const char* h : {"Access-Control-Allow-Origin: https://a.example\r\n",
                        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n",
                        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n",
                        "Access-Control-Expose-Headers: Location\r\n", "Access-Control-Max-Age: 86400\r\n"})
    EXPECT_NE(pre.find(h), std::string::npos) << h;
  auto normal = request(ts.port, "GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(normal.find("Access-Control-Allow-Origin: https://a.example\r\n"), std::string::npos);
  // A 404 carries the origin as well; without it a page on another origin could not read the
  // status.
  auto nf = request(ts.port, "GET /zzz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(nf.find("Access-Control-Allow-Origin: https://a.example\r\n"), std::string::npos);
  // A configured origin is answered to one page and not another: every such reply says so.
  EXPECT_NE(normal.find("Vary: Origin\r\n"), std::string::npos) << normal;
  EXPECT_NE(nf.find("Vary: Origin\r\n"), std::string::npos) << nf;
  HttpServerSettings any;
  any.cors = true;
  TestServer star(any);
  star.server->register_handler("api", echo_handler());
  auto open = request(star.port, "GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(open.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  // A "*" is the same for each origin, so caches need no Vary here.
  EXPECT_EQ(open.find("Vary:"), std::string::npos) << open;
  // A request that cannot be parsed is refused without any CORS fields, although this server has
  // CORS on.
  auto bad = request(ts.port, "BROKEN\r\n\r\n");
  EXPECT_EQ(bad.find("Access-Control"), std::string::npos);

  TestServer off;
  off.server->register_handler("api", echo_handler());
  // With CORS off, OPTIONS is a method like the others and goes to the handler.
  EXPECT_EQ(body_of(request(off.port, "OPTIONS /api HTTP/1.1\r\nHost: x\r\n\r\n")), "OPTIONS / q=- body=");
}

namespace {

// A handler with CORS of its own (as WHIP/WHEP endpoints have): its pre-flight names PATCH and
// DELETE and exposes ETag; its other replies carry its own origin.
class OwnCorsHandler final : public HttpHandler {
 public:
  explicit OwnCorsHandler(bool declares) : declares_(declares) {}
  boost::asio::awaitable<HttpResponse> handle(HttpRequest r) override {
    // Counted before the method is looked at, so pre-flights and ordinary requests both add one.
    ++calls;
    if (r.method == "OPTIONS")
      co_return HttpResponse::no_content()
          .with_header("Access-Control-Allow-Origin", "https://own.example")
          .with_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS")
          .with_header("Access-Control-Expose-Headers", "Location, ETag");
    // The name is in lower case on purpose: the server must find it whatever its case, or the
    // reply would carry two origins.
    co_return HttpResponse::ok().with_header("access-control-allow-origin", "https://own.example").with_text("own");
  }
  // The server goes by this value to decide whether an OPTIONS request reaches handle() or is
  // answered on the handler's behalf.
  bool answers_preflight() const override { return declares_; }
  std::atomic<int> calls{0};

 private:
  bool declares_;
};

}  // namespace

TEST(Server, HandlerCorsWinsOverTheServers) {
  HttpServerSettings s;
  s.cors = true;
  s.cors_origins = {"https://a.example"};
  TestServer ts(s);
  auto own = std::make_shared<OwnCorsHandler>(true);
  auto silent = std::make_shared<OwnCorsHandler>(false);
  // The test keeps own so that it can read the counter later. The first case also shows that the
  // wrapper passes on answers_preflight(), since otherwise the server's reply would be sent.
  ts.server->register_handler("webrtc", sdk::http::share_handler(own));
  ts.server->register_handler("quiet", silent);

  struct Case {
    const char* request;
    const char* status;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const std::vector<Case> cases = {
      // Pre-flight of a handler that answers its own: its reply, untouched.
      {"OPTIONS /webrtc/play/live/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n",
       {"Access-Control-Allow-Origin: https://own.example\r\n",
        "Access-Control-Allow-Methods: GET, POST, PATCH, DELETE, OPTIONS\r\n",
        "Access-Control-Expose-Headers: Location, ETag\r\n"},
       {"https://a.example", "Access-Control-Max-Age"}},
      // Its other replies keep its own origin (whatever the letter case of the name).
      {"GET //webrtc/stats HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       {"access-control-allow-origin: https://own.example\r\n"},
       {"https://a.example", "Access-Control-Allow-Methods"}},
      // A handler that does not declare it never sees the pre-flight: the server answers.
      {"OPTIONS /quiet/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n",
       {"Access-Control-Allow-Origin: https://a.example\r\n",
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n", "Access-Control-Max-Age: 86400\r\n"},
       {"own.example"}},
      {"OPTIONS /nothing/here HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n",
       {"Access-Control-Allow-Origin: https://a.example\r\n"},
       {}},
  };
  for (const auto& c : cases) {
    auto resp = request(ts.port, c.request);
    EXPECT_TRUE(resp.starts_with(c.status)) << c.request << resp;
    for (const char* h : c.present) EXPECT_NE(resp.find(h), std::string::npos) << c.request << h;
    // The absent texts catch a server that adds its fields to the handler's instead of leaving
    // them alone: both origins would then be in the reply, and the checks for present ones would
    // still pass.
    for (const char* h : c.absent) EXPECT_EQ(resp.find(h), std::string::npos) << c.request << h;
  }
  // One pre-flight and one GET reached this handler; the other saw none, since its only request
  // was a pre-flight the server answered.
  EXPECT_EQ(own->calls.load(), 2);
  EXPECT_EQ(silent->calls.load(), 0);
}

TEST(Server, AdminFallbackAndMeetingHint) {
  ostrivel::testing::LogCapture cap;
  TestServer ts;
  ts.server->register_handler("admin", echo_handler());
  // No prefix matches "users", yet this GET reaches the admin handler with its whole path, as a
  // page address of a browser application would need. A path ending in a file extension, "/apix"
  // and a POST do not get this treatment and stay 404.
  EXPECT_EQ(body_of(request(ts.port, "GET /users/42 HTTP/1.1\r\nHost: x\r\n\r\n")), "GET /users/42 q=- body=");
  EXPECT_TRUE(request(ts.port, "GET /users/42.js HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(request(ts.port, "GET /apix HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(request(ts.port, "POST /meeting/x HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(cap.contains("HTTP 404: no plugin prefix matched this path"));
}

TEST(Server, BodyCapAnswers413) {
  HttpServerSettings s;
  s.max_body_bytes = 1024;
  TestServer ts(s);
  ts.server->register_handler("echo", echo_handler());
  // Only three of the announced bytes are sent, so the answer has to come from the head alone; a
  // server that waited for the body would not reply in time.
  auto r = request(ts.port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nabc");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << r;
  // A client that sends a large body at once still reads the answer.
  auto eager = request(ts.port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x'));
  EXPECT_TRUE(eager.starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  // The bound is inclusive: exactly 1024 bytes are accepted.
  auto ok = request(ts.port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK"));
}

// A client that waits before it sends its body is told to send it once the body will be read,
// before any of it is, in either framing and on a keep-alive connection's next request; a request
// the server refuses on its head (too large, nothing serves it) is answered at once with its final
// status; an HTTP/1.0 client, or one whose body came with its head, is sent no interim reply.
TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedAtOnce) {
  HttpServerSettings s;
  s.max_body_bytes = 1024;
  TestServer ts(s);
  ts.server->register_handler("echo", echo_handler());
  constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    Client c(ts.port, 5);
    std::string acc;
    c.send("POST /echo/a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // Equality, not a prefix check: nothing but the interim reply may have arrived, because no
    // body byte has been sent yet.
    EXPECT_EQ(c.read_until("\r\n\r\n", acc), kContinue);
    c.send("hello");
    // The buffer is emptied so that the next check sees the final status line at its start and not
    // the interim one.
    acc.clear();
    c.read_until("body=hello", acc);
    EXPECT_TRUE(acc.starts_with("HTTP/1.1 200 OK\r\n")) << acc;
    // The next request on the same connection, chunked.
    acc.clear();
    // Both the field name and its value are in another letter case here, and the server must still
    // recognise them.
    c.send("PUT /echo/b HTTP/1.1\r\nHost: x\r\nexpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(c.read_until("\r\n\r\n", acc), kContinue);
    c.send("3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(body_of(c.read_all()), "PUT /b q=- body=abc");
  }
  const std::string waits = "HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: ";
  // The first head announces 99999 bytes against a bound of 1024 and gets 413; the second names a
  // path nothing serves and gets 404. No body follows either, so a server that sent 100 Continue
  // first would fail the check.
  for (const std::string& head : {"POST /echo " + waits + "99999\r\n\r\n", "POST /nothing/here " + waits + "5\r\n\r\n"}) {
    Client c(ts.port, 5);
    std::string acc;
    c.send(head);
    c.read_until("\r\n\r\n", acc);
    EXPECT_TRUE(acc.starts_with("HTTP/1.1 413 ") || acc.starts_with("HTTP/1.1 404 ")) << head << acc;
  }
  // The body came with the head: the final reply alone.
  EXPECT_TRUE(request(ts.port, "POST /echo " + waits + "2\r\n\r\nok").starts_with("HTTP/1.1 200 OK\r\n"));
  {
    Client c(ts.port, 1);
    c.send("POST /echo HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    char byte = 0;
    // The client's receive time-out is one second. A negative result is that time-out; 0 would
    // mean the server closed the connection and 1 that it sent something.
    EXPECT_LT(::recv(c.sock.native_handle(), &byte, 1, 0), 0);  // nothing within the second
    c.send("ok");
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// A head whose body cannot be delimited, or that names no single host, is answered 400 and the
// connection closed, though the client keeps its side open: no handler sees it, and nothing sent
// after it is read as a further request.
TEST(Server, FramingErrorsAnswer400AndClose) {
  TestServer ts;
  std::atomic<int> served{0};
  // The counter shows whether a handler ran at all, which the reply alone could not prove for the
  // refused cases.
  ts.server->register_handler("echo", sdk::http::make_http_handler([&](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    ++served;
    co_return HttpResponse::ok().with_text(r.path + " body=" + r.body.to_string());
  }));
  // Sent right behind the body. If the server took the wrong body length, or went on reading after
  // an error, this would be answered as a request of its own and show up as a second reply.
  const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // the fields after the request line
    const char* version;  // the request line's
    int status;
  };
  // Rows with 400 or 505 must end the connection; rows with 200 are near misses that must still
  // pass. The length past 2^64 is 2^64 + 1, which would wrap to 1 if overflow went unnoticed. The
  // row with a NUL passes its length, 38, because a string built from a plain literal would stop
  // at that byte. A well-formed version from 2 upwards gives 505, while 1.2, 1.10 and 0.9 give
  // 400.
  const Case cases[] = {
      {"unknown coding with a length", "Host: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"unknown coding alone", "Host: x\r\nTransfer-Encoding: xchunked\r\n", "HTTP/1.1", 400},
      {"chunked not last", "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n", "HTTP/1.1", 400},
      {"an unknown coding before chunked", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", 400},
      {"codings over two lines", "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1", 400},
      {"chunked twice", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", "HTTP/1.1", 400},
      {"chunked with a parameter", "Host: x\r\nTransfer-Encoding: chunked;x=1\r\n", "HTTP/1.1", 400},
      {"no coding at all", "Host: x\r\nTransfer-Encoding: ,\r\n", "HTTP/1.1", 400},
      {"chunked with a length", "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a length before chunked", "Host: x\r\nContent-Length: 5\r\ntransfer-encoding: CHUNKED\r\n", "HTTP/1.1", 400},
      {"a negative length", "Host: x\r\nContent-Length: -1\r\n", "HTTP/1.1", 400},
      {"a length past 2^64", "Host: x\r\nContent-Length: 18446744073709551617\r\n", "HTTP/1.1", 400},
      {"a list of lengths", "Host: x\r\nContent-Length: 5, 6\r\n", "HTTP/1.1", 400},
      {"a signed length", "Host: x\r\nContent-Length: +5\r\n", "HTTP/1.1", 400},
      {"two lengths that differ", "Host: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1", 400},
      {"no Host on HTTP/1.1", "Content-Length: 5\r\n", "HTTP/1.1", 400},
      {"two Hosts", "Host: x\r\nHost: y\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two Hosts, one empty", "Host: x\r\nhost:\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      // Optional white space is SP and HTAB: a length or a coding next to another control
      // character is none, where a reader that trims C-locale space would frame it.
      {"a vertical tab after a length", "Host: x\r\nContent-Length: 5\v\r\n", "HTTP/1.1", 400},
      {"a form feed after a length", "Host: x\r\nContent-Length: \f5\r\n", "HTTP/1.1", 400},
      {"a form feed before chunked", "Host: x\r\nTransfer-Encoding: \fchunked\r\n", "HTTP/1.1", 400},
      {"a vertical tab after chunked", "Host: x\r\nTransfer-Encoding: chunked\v\r\n", "HTTP/1.1", 400},
      // Fields of one value that the guard reads, given twice: whichever comes first.
      {"two Origins", "Host: x\r\nOrigin: http://evil.example\r\nOrigin: http://x\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two Origins, own first", "Host: x\r\nOrigin: http://x\r\norigin: http://evil.example\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two Sec-Fetch-Sites", "Host: x\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two Sec-Fetch-Sites, same first", "Host: x\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two Authorizations", "Host: x\r\nAuthorization: Basic YTpi\r\nAUTHORIZATION: Basic YzpkCg==\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two WebSocket keys", "Host: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two WebSocket versions", "Host: x\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 8\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"two empty Origins", "Host: x\r\nOrigin:\r\nOrigin:\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      // Lines a proxy in front may read otherwise, and versions other than 1.0 and 1.1.
      {"a folded field", "Host: x\r\nX-A: a\r\n Content-Length: 5\r\n", "HTTP/1.1", 400},
      {"a folded Host", "Host: x\r\n\ty\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"white space before the first field", " Host: x\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a space before the colon", "Host: x\r\nContent-Length : 5\r\n", "HTTP/1.1", 400},
      {"a tab before the colon", "Host\t: x\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a bare CR in a value", "Host: x\r\nX-A: a\rContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a NUL in a value", std::string("Host: x\r\nX-A: a\0b\r\nContent-Length: 5\r\n", 38), "HTTP/1.1", 400},
      {"a line without a colon", "Host: x\r\nTransfer-Encoding chunked\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a space inside a name", "Host: x\r\nContent Length: 9\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"an empty name", "Host: x\r\n: v\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a separator in a name", "Host: x\r\nX(A): v\r\nContent-Length: 5\r\n", "HTTP/1.1", 400},
      {"a word after the version", "Host: x\r\nContent-Length: 5\r\n", "HTTP/1.1 X", 400},
      {"a bare CR in the request line", "Host: x\r\nContent-Length: 5\r\n", "HTTP/1.1\r", 400},
      {"version 1.10 without Host", "Content-Length: 5\r\n", "HTTP/1.10", 400},
      {"version 1.2", "Host: x\r\nContent-Length: 5\r\n", "HTTP/1.2", 400},
      {"version 0.9", "Host: x\r\nContent-Length: 5\r\n", "HTTP/0.9", 400},
      {"another protocol", "Content-Length: 5\r\n", "XTTP/1.1", 400},
      {"no version", "Content-Length: 5\r\n", "JUNK", 400},
      {"a lower-case name", "Host: x\r\nContent-Length: 5\r\n", "http/1.1", 400},
      {"version 2.0", "Host: x\r\nContent-Length: 5\r\n", "HTTP/2.0", 505},
      {"version 2", "Host: x\r\nContent-Length: 5\r\n", "HTTP/2", 505},
      {"version 9.9", "Host: x\r\nContent-Length: 5\r\n", "HTTP/9.9", 505},
      {"no Host on HTTP/1.0", "Content-Length: 5\r\n", "HTTP/1.0", 200},
      {"an empty Host", "Host:\r\nContent-Length: 5\r\n", "HTTP/1.1", 200},
      {"a tab and bytes past ASCII in a value", "Host: x\r\nX-A: a\tb \xc3\xa9\r\nContent-Length: 5\r\n", "HTTP/1.1", 200},
      {"a length", "Host: x\r\nContent-Length: 5\r\n", "HTTP/1.1", 200},
      {"the same length twice", "Host: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "HTTP/1.1", 200},
      {"a length between tabs and spaces", "Host: x\r\nContent-Length: \t 5 \t\r\n", "HTTP/1.1", 200},
      {"one of each single field", "Host: x\r\nOrigin: http://x\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 5\r\n", "HTTP/1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    Client client(ts.port, 5);
    // "hello" is the five bytes that most rows announce. The blank line comes from the "\r\n"
    // before it, since each head already ends its last field.
    client.send(std::string("POST /echo/a ") + c.version + "\r\n" + c.head + "\r\nhello" + smuggled);
    std::string acc;
    client.read_until("\r\n\r\n", acc);
    // The space after the number keeps the check to the whole status code.
    ASSERT_TRUE(acc.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << acc;
    if (c.status != 200) {
      // The connection ends (after the answer, which is all there is) with the client still open.
      std::string rest;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(client.sock.native_handle(), buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<std::size_t>(n));
      // 0 is an orderly close by the server. A negative value would be a reset, or the five-second
      // time-out on a connection left open.
      EXPECT_EQ(n, 0) << "the connection was not closed";
      // The search starts at 1 to skip the status line at position 0, so any further hit is a
      // second reply.
      EXPECT_EQ((acc + rest).find("HTTP/1.1", 1), std::string::npos) << acc + rest;
      EXPECT_EQ(served.load(), 0);
    } else {
      EXPECT_NE(client.read_until("body=hello", acc).find("/a body=hello"), std::string::npos) << acc;
      // At least one, not exactly one: after a valid request the GET behind it is a proper next
      // request on the same connection and may have been served already.
      EXPECT_GE(served.load(), 1);
    }
  }
}

// A chunked body reaches the handler whole, as a body with its length, and the request after it
// is served; a body that is not in the coding is answered 400, one past the bound 413, and the
// connection closed without a handler seeing either.
TEST(Server, ChunkedBodiesAreReadWhole) {
  HttpServerSettings s;
  s.max_body_bytes = 1024;
  TestServer ts(s);
  std::atomic<int> served{0};
  ts.server->register_handler("echo", sdk::http::make_http_handler([&](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    ++served;
    // The handler must see a length it can rely on although the client sent none, and no transfer
    // coding any more, since the body it gets is already decoded. Field names are looked up in
    // lower case.
    const auto length = r.headers.find("content-length");
    co_return HttpResponse::ok().with_text(r.path + " body=" + r.body.to_string() + " length=" +
                                           (length == r.headers.end() ? "-" : length->second) +
                                           " coding=" + std::to_string(r.headers.count("transfer-encoding")));
  }));
  const std::string chunked = "POST /echo/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n";
  // This request asks for the connection to be closed, which lets read_all() return once both
  // replies are in.
  const std::string next = "GET /echo/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Extensions ignored, trailers dropped, in one write with the next request and in pieces.
  const std::string body = "5;name=\"v\" ; x\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n000\r\nX-Trailer: t\r\n\r\n";
  // 0 stands for one single write; 3 cuts inside size lines, data and line ends, so the decoder
  // has to keep its place between reads.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    Client client(ts.port, 5);
    const std::string all = chunked + body + next;
    if (piece == 0) {
      client.send(all);
    } else {
      for (std::size_t i = 0; i < all.size(); i += piece) {
        client.send(all.substr(i, piece));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
    const std::string replies = client.read_all();
    EXPECT_NE(replies.find("/c body=hello 0123456789 length=16 coding=0"), std::string::npos) << replies;
    EXPECT_NE(replies.find("/next body= length=- coding=0"), std::string::npos) << replies;
  }
  // An HTTP/1.0 client that sends a coding gets its body read, and the connection then ends
  // though it asked to keep it.
  {
    Client client(ts.port, 5);
    // There is no Host field, which HTTP/1.0 allows. The second request is sent only to show that
    // it is not answered.
    client.send("POST /echo/c HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                "GET /echo/next HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const std::string replies = client.read_all();
    EXPECT_NE(replies.find("/c body=hello 0123456789 length=16 coding=0"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("/next"), std::string::npos) << replies;
  }
  // Up to the bound, past it in one chunk or over several.
  const std::string full = "400\r\n" + std::string(1024, 'x') + "\r\n0\r\n\r\n";
  // The size is hexadecimal: 400 is 1024, exactly the bound.
  EXPECT_NE(request(ts.port, chunked + full).find(" length=1024 "), std::string::npos);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Sizes add up over the chunks: 0x401 is 1025, and 0x3e8 + 0x19 is 1000 + 25 = 1025, so both go
  // one byte past the bound. A size too big for 64 bits counts as too large, not as malformed, and
  // must not wrap to a small one. The last row has the value 5, but its thousands of leading zeros
  // make the line itself too long.
  const Case cases[] = {
      {"one chunk past the bound", "401\r\n" + std::string(1025, 'x') + "\r\n0\r\n\r\n", 413},
      {"two chunks past the bound", "3e8\r\n" + std::string(1000, 'x') + "\r\n19\r\n" + std::string(25, 'x') + "\r\n0\r\n\r\n", 413},
      {"a size past 2^64", "10000000000000000000\r\n", 413},
      {"no size", "\r\nhello\r\n0\r\n\r\n", 400},
      {"a size that is no number", "x\r\nhello\r\n0\r\n\r\n", 400},
      {"a negative size", "-5\r\nhello\r\n0\r\n\r\n", 400},
      {"a hexadecimal prefix", "0x5\r\nhello\r\n0\r\n\r\n", 400},
      {"white space without an extension", "5 \r\nhello\r\n0\r\n\r\n", 400},
      {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", 400},
      {"more data than the size", "5\r\nhello!\r\n0\r\n\r\n", 400},
      {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", 400},
      {"a control character in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", 400},
      {"a bare LF in the trailers", "0\r\nX: y\n\r\n", 400},
      {"a chunk line past its bound", std::string(5000, '0') + "5\r\nhello\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    Client client(ts.port, 5);
    // The GET behind the bad body must never be answered, because the place where that body ends
    // is not known.
    client.send(chunked + c.body + "GET /echo/smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string acc;
    client.read_until("\r\n\r\n", acc);
    ASSERT_TRUE(acc.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << acc;
    std::string rest;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client.sock.native_handle(), buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the connection was not closed";
    // As no handler may run, the error reply has to be the only one on the connection.
    EXPECT_EQ((acc + rest).find("HTTP/1.1", 1), std::string::npos) << acc + rest;
    EXPECT_EQ(served.load(), 0);
  }
}

// A head is read whole up to its bound, wherever its fields fall, and several long heads follow
// one another on a connection; a longer one is answered 431, and the client reads the answer
// though it sent more than the server read.
TEST(Server, LongHeadsAreReadWholeOrAnswered431) {
  TestServer ts;
  std::atomic<int> served{0};
  ts.server->register_handler("echo", sdk::http::make_http_handler([&](HttpRequest r) -> boost::asio::awaitable<HttpResponse> {
    ++served;
    // The field stands behind the padding, so finding it proves that the head was read to its end
    // and not cut at some buffer size.
    const auto late = r.headers.find("x-late");
    co_return HttpResponse::ok().with_text(r.path + " late=" + (late == r.headers.end() ? "-" : late->second) +
                                           " body=" + r.body.to_string());
  }));
  // A head of `size` bytes before its blank line, its last field after the padding.
  const auto head_of = [](const std::string& path, std::size_t size) {
    std::string head = "POST /echo/" + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nX-Pad: ";
    const std::string tail = "\r\nX-Late: seen";
    // The padding fills what the other fields leave: for path "a" they take 58 bytes before it and
    // 14 after, so a size of 4000 needs 3928. The size must be at least that sum, 72, because the
    // subtraction is unsigned and would wrap.
    head += std::string(size - head.size() - tail.size(), 'p') + tail;
    return head + "\r\n\r\n";
  };
  // 16384 is the largest head accepted and must pass whole; the loop further down begins one byte
  // above it.
  for (const std::size_t size : {std::size_t{4000}, std::size_t{4096}, std::size_t{10000}, std::size_t{16384}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(body_of(request(ts.port, head_of("a", size) + "ok")), "/a late=seen body=ok");
  }
  // Pipelined: a short request, two long ones and a short one in one write, then in pieces.
  const std::string many = "GET /echo/s HTTP/1.1\r\nHost: x\r\n\r\n" + head_of("l1", 9000) + "ok" +
                           head_of("l2", 16384) + "ok" + "GET /echo/e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The first size sends all four requests in a single write. 1500 splits the long heads, so one
  // read can hold the end of a request and the start of the next.
  for (const std::size_t piece : {many.size(), std::size_t{1500}}) {
    Client client(ts.port, 5);
    for (std::size_t i = 0; i < many.size(); i += piece) client.send(many.substr(i, piece));
    const std::string replies = client.read_all();
    for (const char* want : {"/s late=- body=", "/l1 late=seen body=ok", "/l2 late=seen body=ok", "/e late=- body="})
      EXPECT_NE(replies.find(want), std::string::npos) << want << " in " << replies.substr(0, 300);
  }
  served = 0;
  // One byte over the bound, somewhat over, and far over. The last leaves much unread input at the
  // server, which is where a careless close would turn into a reset.
  for (const std::size_t size : {std::size_t{16385}, std::size_t{20000}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    Client client(ts.port, 5);
    client.send(head_of("big", size) + "ok");
    std::string acc;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client.sock.native_handle(), buf, sizeof buf, 0)) > 0) acc.append(buf, static_cast<std::size_t>(n));
    // The answer, then the end of the connection: not a reset.
    EXPECT_EQ(n, 0) << std::strerror(errno);
    EXPECT_TRUE(acc.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << acc;
    EXPECT_NE(acc.find("\r\nConnection: close\r\n"), std::string::npos) << acc;
  }
  // Checked after all three sizes, as the counter was set to 0 only once before the loop.
  EXPECT_EQ(served.load(), 0);
}


namespace {
// The second number in statm is the resident size in pages, so it is multiplied by the page size.
// Returns 0 when the file cannot be opened or parsed.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
}  // namespace

TEST(Server, AnnouncedBodiesHoldOnlyWhatArrived) {
  ostrivel::testing::LogCapture cap;
  TestServer ts;
  ts.server->register_handler("echo", echo_handler());
  // Eight peers announce the largest body allowed and send a little of it.
  const std::size_t before = resident_bytes();
  // Holds the connections open for the whole test; a client destroyed early would let the server
  // free what is being measured.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(ts.port));
    // 16777216 is 16 MiB, of which each peer sends only 1000 bytes.
    idle.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n" + std::string(1000, 'x'));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Memory says nothing until the server has read all eight heads. The log line marks that point,
  // and the deadline ends the loop if one never appears.
  while (cap.count("HTTP Request: POST /echo") < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cap.count("HTTP Request: POST /echo"), 8u);
  // The request is logged before the body is read, so the server gets a moment to set up whatever
  // buffers it uses.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Buffers of the announced size would be 128 MiB.
  EXPECT_LT(resident_bytes(), before + (32u << 20));
  // A body sent in pieces of every size still arrives whole.
  Client c(ts.port);
  // Three MiB and an odd remainder, so the end of the body does not fall on a round buffer size.
  const std::size_t total = 3 * 1024 * 1024 + 17;
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  std::string body;
  // Pieces grow as 1, 4, 13, 40, 121 and so on, and the last is cut to what is left. The fill
  // letter depends on the piece size, so a piece lost or put in the wrong place changes the text.
  for (std::size_t piece = 1; body.size() < total; piece = piece * 3 + 1) {
    std::string part(std::min(piece, total - body.size()), static_cast<char>('a' + piece % 26));
    c.send(part);
    body += part;
  }
  auto reply = c.read_all();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply.substr(0, 200);
  const std::string got = body_of(reply);
  // The 16 bytes are the echo handler's own text, "POST / q=- body=".
  EXPECT_EQ(got.size(), body.size() + 16);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of three MiB.
  EXPECT_TRUE(got == "POST / q=- body=" + body);
}

TEST(Server, SilentAndSlowClientsTimeOut) {
  HttpServerSettings s;
  // One second here against 30 for the clients below: it must be the server that gives up first,
  // or closed_by_peer() would prove nothing.
  s.read_timeout = std::chrono::seconds(1);
  TestServer ts(s);
  ts.server->register_handler("echo", echo_handler());
  {
    Client c(ts.port, 30);
    c.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Partial: ");  // never finished
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(ts.port, 30);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");  // body never completes
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // a client that connects and says nothing
    Client c(ts.port, 30);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // A body at a slow link's pace (8 KiB a second for 3 s) is read past the time-out and answered;
    // one far below the floor rate is not, whatever it sends meanwhile.
    Client c(ts.port, 30);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 24576\r\n\r\n");
    // Twelve pieces of 2048 bytes make exactly the announced 24576. At 250 ms each they take three
    // seconds, three times the time-out, so a limit on the whole body instead of on its pace would
    // break this upload.
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      c.send(std::string(2048, 'p'));
    }
    std::string acc;
    EXPECT_TRUE(c.read_until("\r\n\r\n", acc).starts_with("HTTP/1.1 200 OK")) << acc.substr(0, 100);
  }
  {
    Client c(ts.port, 30);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    boost::system::error_code ec;
    // Ten bytes a second for at most ten seconds. A timer that started again with each byte would
    // never run out here, which is why the server must look at the rate.
    for (int i = 0; i < 100 && !closed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The error code overload is needed: writing to a connection the server has closed fails,
      // and here that is the wanted result, not an exception.
      boost::asio::write(c.sock, boost::asio::buffer("t", 1), ec);
      char byte;
      // MSG_DONTWAIT keeps the loop going when nothing has arrived; only a return of 0 means that
      // the server has closed its side.
      closed = ec || ::recv(c.sock.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    EXPECT_TRUE(closed);
    // Well under the ten seconds of the loop, so the close must come from the rate check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
}

TEST(Server, WriteChunkFraming) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free one, which local_endpoint() then reports.
  boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket a(ioc), b(ioc);
  // Connecting before accept() works in one thread because the kernel completes the handshake for
  // a listening socket.
  b.connect(acc.local_endpoint());
  acc.accept(a);
  boost::asio::co_spawn(
      ioc,
      [&a]() -> boost::asio::awaitable<void> {
        std::string big(4096, 'z');
        co_await write_chunk(a, big);
        co_await write_chunk(a, "0123456789");
        // Ends the stream so that the read below finishes; otherwise it would wait for more.
        a.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      },
      boost::asio::detached);
  // Nobody reads until run() has returned, so both chunks have to fit into the socket buffers.
  // Together they are only 4119 bytes.
  ioc.run();
  std::string got;
  boost::system::error_code ec;
  // Reads up to the end of the stream, which Asio reports as an error; the code takes it so that
  // nothing is thrown.
  boost::asio::read(b, boost::asio::dynamic_buffer(got), ec);
  // Sizes are in lower-case hexadecimal without padding: 4096 is 1000 and 10 is a. The closing
  // zero chunk is not part of what write_chunk sends.
  EXPECT_EQ(got, "1000\r\n" + std::string(4096, 'z') + "\r\na\r\n0123456789\r\n");
}

TEST(Server, UploadsRouteAndShutdown) {
  TestServer ts;
  // A GET under /uploads is answered from files even though a handler holds that prefix, while the
  // POST below still reaches the handler.
  ts.server->register_handler("uploads", echo_handler());
  auto bad = request(ts.port, "GET /uploads/../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(body_of(bad), "Invalid path");
  // The query must not become part of the file name or of the error.
  auto missing = request(ts.port, "GET /uploads/none.png?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body_of(missing), "File not found");
  EXPECT_EQ(body_of(request(ts.port, "POST /uploads/a HTTP/1.1\r\nHost: x\r\n\r\n")), "POST /a q=- body=");

  ostrivel::testing::LogCapture cap;
  ts.shutdown->fire();
  // Shutdown runs on its own after fire(), so the log is polled, 200 times 25 ms or five seconds
  // at most.
  for (int i = 0; i < 200 && !cap.contains("HTTP server shutting down"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(cap.contains("HTTP server shutting down"));
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), ts.port}, ec);
  // A refused connection shows that the listener is really closed and not merely idle.
  EXPECT_TRUE(ec);
}

TEST(Server, BindFailureNamesAddress) {
  // Stays alive to the end of the test and holds the port that the second server then asks for.
  TestServer first;
  HttpServerSettings s;
  s.listen_addr = "127.0.0.1:" + std::to_string(first.port);
  auto other = HttpServer::create(s, nullptr);
  boost::asio::io_context ioc;
  auto r = bind_http_listener(*other, ioc.get_executor());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to bind HTTP server to 127.0.0.1:" + std::to_string(first.port) + ": "))
      << r.error();
  // Text that cannot be resolved fails with the same opening words, followed by the address as it
  // was configured.
  s.listen_addr = "bad address";
  auto r2 = bind_http_listener(*HttpServer::create(s, nullptr), ioc.get_executor());
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().starts_with("Failed to bind HTTP server to bad address: "));
}

TEST(Server, TargetsLoggedWithSecretsMasked) {
  ostrivel::testing::LogCapture cap;
  TestServer ts;
  // The reply does not matter here; the request is sent for the log line it leaves, in which the
  // other parameter must stay readable.
  request(ts.port, "GET /x?secret=topsecret&a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(cap.contains("HTTP Request: GET /x?secret=****&a=1"));
  EXPECT_FALSE(cap.contains("topsecret"));
  // Every form of the table of secret URLs, as an absolute target and as the path and query alone.
  const auto origin_form = [](std::string_view u) {
    const auto at = u.find_first_of("/?", u.find("://") + 3);
    return (u[at] == '?' ? std::string("/") : std::string()) + std::string(u.substr(at));
  };
  for (const auto& s : ostrivel::sdk::testing::kSecretUrls) {
    // A request line carries URLs only.
    if (!ostrivel::sdk::testing::well_formed(s)) continue;
    // The masked URL goes through the same cut as the one sent, so both forms are compared with
    // text from the same table row.
    for (const auto& [sent, shown] : {std::pair{std::string(s.url), std::string(s.masked)},
                                      std::pair{origin_form(s.url), origin_form(s.masked)}}) {
      request(ts.port, "GET " + sent + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(cap.contains("HTTP Request: GET " + shown)) << sent;
    }
    // Looks through everything captured so far, not only the request line, so a secret that slips
    // out through another message is found too.
    for (const auto& line : cap.lines()) EXPECT_EQ(line.find(s.secret), std::string::npos) << line;
  }
  // The line is the same whatever the target's length (a short one is put together directly).
  for (const std::string& target : {std::string("/plain/path"), "/long/" + std::string(900, 'a')}) {
    request(ts.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Compared as a whole line with its level and module, so a long target that was cut short, or
    // logged under another name, would not be found.
    const std::string line = "info ostrivel::http::server: HTTP Request: GET " + target;
    const auto lines = cap.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << target;
  }
}
