/*
 * Checks the plugin from its outer edge: reading of configuration and puller options, URL choice,
 * a failed pull, the HTTP routes and the life cycle. Asynchronous calls are spawned detached on a
 * local io_context, and the coroutine writes its outcome into captured locals, so these may be
 * read only once the context has run. The stream manager is a FakeStreams object owned by the test
 * or fixture and passed on through a shared_ptr that does not own it. Route tests go through
 * RouteFixture, which adds a temporary recordings folder and a single known stream, live/test.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "codec/media_error.hpp"
#include "fake_publisher.hpp"
#include "flv/factory.hpp"
#include "flv/plugin.hpp"
#include "flv/routes.hpp"
#include "flv/ws_stream.hpp"
#include "sdk/plugin/stopping.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using testing::FakeStreams;

TEST(FlvConfig, StrictReading) {
  struct Case {
    const char* text;
    bool ok;
    bool enable;
    std::uint64_t buffer_size;
  };
  // Rows that must fail stop at the ok check, so their last two columns are fillers. A key in an
  // unknown spelling is ignored: "Enable" leaves the default true standing. The buffer size is
  // accepted as BufferSize or buffersize, but two spellings in one object are an error instead of
  // one winning. A tcp section that cannot be read, even an empty one, fails the whole
  // configuration.
  const Case cases[] = {
      {R"({})", true, true, 65536},
      {R"({"enable": false})", true, false, 65536},
      {R"({"Enable": false})", true, true, 65536},
      {R"({"enable": "yes"})", false, true, 0},
      {R"({"BufferSize": 1024})", true, true, 1024},
      {R"({"buffersize": 2048, "chunked": false})", true, true, 2048},
      {R"({"buffer_size": 1, "BufferSize": 2})", false, true, 0},
      {R"({"tcp": {}})", false, true, 0},
      {R"({"tcp": {"listen_addr": ":1", "tls": {"cert": "c"}}})", false, true, 0},
      {R"([1])", false, true, 0},
  };
  for (const auto& c : cases) {
    auto r = FlvPluginConfig::from_json(json::parse(c.text));
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) continue;
    EXPECT_EQ(r->enable, c.enable) << c.text;
    EXPECT_EQ(r->buffer_size, c.buffer_size) << c.text;
  }
}

TEST(FlvFactory, OptionsAndUrls) {
  struct Opt {
    const char* text;
    std::int64_t timeout_ms;
    const char* user_agent;
    std::int64_t reconnect_ms;
    std::uint32_t attempts;
  };
  // Unlike the configuration, these options never fail: a value of the wrong type, such as "3000"
  // as text or 2.5 for a delay, leaves the default in place. The attempt count is narrowed to 32
  // bits, so 4294967299, which is 2^32 + 3, arrives as 3, while -1 gives the default 0.
  const Opt opts[] = {{"null", 10000, "Ostrivel FLV Client", 5000, 0},
                      {"{}", 10000, "Ostrivel FLV Client", 5000, 0},
                      {R"({"timeout_ms": 1500, "user_agent": "x"})", 1500, "x", 5000, 0},
                      {R"({"timeout_ms": "3000", "user_agent": 5})", 10000, "Ostrivel FLV Client", 5000, 0},
                      {R"({"max_reconnect_attempts": -1, "reconnect_delay_ms": 2.5})", 10000, "Ostrivel FLV Client",
                       5000, 0},
                      {R"({"max_reconnect_attempts": 4294967299, "reconnect_delay_ms": 7})", 10000,
                       "Ostrivel FLV Client", 7, 3}};
  for (const auto& o : opts) {
    auto p = read_flv_puller_options(json::parse(o.text));
    EXPECT_EQ(p.timeout.count(), o.timeout_ms) << o.text;
    EXPECT_EQ(p.user_agent, o.user_agent) << o.text;
    EXPECT_EQ(p.reconnect_delay.count(), o.reconnect_ms) << o.text;
    EXPECT_EQ(p.max_reconnect_attempts, o.attempts) << o.text;
  }
  FlvPullerFactory f;
  EXPECT_EQ(f.protocol(), "http-flv");
  // The scheme must be http or https, and lower-case "flv" may then stand anywhere in the URL,
  // even in the host name as in flvhost. The match is case-sensitive, so a.FLV is turned down.
  for (auto [url, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"http://h/live/a.flv", true},
           {"https://h/flv/live/a", true},
           {"http://flvhost/live/a", true},
           {"http://h/live/a.m3u8", false},
           {"http://h/live/a.FLV", false},
           {"rtmp://h/live/a.flv", false},
           {"rtsp://h/flv", false}})
    EXPECT_EQ(f.supports(url), ok) << url;
}

TEST(FlvFactory, FailedRunIsAPluginErrorAndNotRunning) {
  asio::io_context io;
  FakeStreams streams;
  // The empty deleter lets the stack object pass as a shared_ptr; streams must therefore outlive
  // everything that holds sm.
  auto sm = std::shared_ptr<ostrivel::sdk::StreamManager>(&streams, [](auto*) {});
  FlvPullerFactory f;
  ostrivel::async::CancellationToken outer;
  std::optional<Result<void, ostrivel::codec::MediaError>> result;
  ostrivel::sdk::SharedPuller puller;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Creating a puller does not judge the URL: an rtsp address still yields one, and only
        // start() reports the unsupported scheme.
        auto created = co_await f.create("rtsp://h/live/a", "live/pulled", json(nullptr), sm, outer);
        puller = *created;
        result = co_await puller->start();
      },
      asio::detached);
  // The time limit turns a start() that never returns into a failed has_value() check instead of a
  // test run that hangs.
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().to_string(),
            "plugin error: FLV puller error: Invalid request: Invalid URL: unsupported scheme rtsp, expected http or https");
  EXPECT_FALSE(puller->is_running());
  EXPECT_EQ(puller->stream_path(), "live/pulled");
  // Stopping one puller leaves the caller's token alone.
  ASSERT_TRUE(puller->stop().ok());
  EXPECT_FALSE(outer.is_cancelled());
}

TEST(FlvWebSocket, StreamPathOfTheRequest) {
  // One leading slash and one lower-case .flv ending are cut off, and nothing else is changed. A
  // path made of only those parts gives an empty name, which the routes answer with 400.
  const std::pair<const char*, const char*> cases[] = {{"live/test.flv", "live/test"}, {"/live/test.flv", "live/test"},
                                                       {"live/test", "live/test"},     {"live/test.FLV", "live/test.FLV"},
                                                       {".flv", ""},                   {"/.flv", ""},
                                                       {"/", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(ws_stream_path(in), out) << in;
}

// Holds what a route call needs. The order of the members matters: state is declared after streams
// and so is destroyed first, which its non-owning pointers to streams require.
struct RouteFixture {
  std::filesystem::path dir;
  FakeStreams streams;
  std::shared_ptr<FlvHttpState> state = std::make_shared<FlvHttpState>();

  RouteFixture() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/flv-routes-test.XXXXXX";
    dir = mkdtemp(tmpl);
    auto sm = std::shared_ptr<ostrivel::sdk::StreamManager>(&streams, [](auto*) {});
    FlvRecorderConfig cfg;
    cfg.output_dir = dir.string();
    state->stream_manager = sm;
    state->recordings = std::make_shared<Recordings>(sm, nullptr, nullptr, cfg);
    // Only this path exists for the fake; any other well-formed path, such as live/none, is
    // answered with 404.
    streams.streams = {"live/test"};
  }
  ~RouteFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs one request to its end on a context of its own. The coroutine refers to req and out by
  // reference, which holds because run() returns only after it has finished. The peer defaults to
  // loopback, so the guarded recording routes let the call through unless a test names another
  // address.
  HttpResponse call(const char* method, const char* path, std::optional<std::string> query = std::nullopt,
                    const char* peer = "127.0.0.1") {
    asio::io_context io;
    HttpResponse out;
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.remote_addr = {peer, 40000};
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await flv_routes(state, req); }, asio::detached);
    io.run();
    return out;
  }
};

TEST(FlvRoutes, RepliesAndErrors) {
  RouteFixture f;
  // These nine bytes are the file_size of 9 expected from /record/records; notes.txt is there to
  // prove that files of other kinds are not listed.
  std::ofstream(f.dir / "live_old_20240102_030405.flv") << "FLV-bytes";
  std::ofstream(f.dir / "notes.txt") << "x";
  struct Case {
    const char* method;
    const char* path;  // below "/flv", as the HTTP server hands it
    std::uint16_t status;
    std::string body;
  };
  // A wrong method gives 405 on a stream path but 404 below /record. The two listings differ: list
  // shows running recordings and is empty here, while records finds the finished file in the
  // folder. Stopping a stream that is not being recorded is no error and answers 200 with
  // not_recording. No row starts a recording, so the rows do not affect each other.
  const std::vector<Case> cases = {
      {"POST", "/live/test", 405, "Method Not Allowed"},
      {"GET", "/record", 400, "Invalid stream path"},
      {"GET", "/.flv", 400, "Invalid stream path"},
      {"GET", "/live/none.flv", 404, "Stream not found"},
      {"GET", "/live/test.flv", 200, "FLV streaming endpoint - use direct connection for actual streaming"},
      {"GET", "/record/list", 200, R"({"count":0,"recordings":[]})"},
      {"POST", "/record/list", 404, "Not found"},
      {"GET", "/record/start/live/test", 404, "Not found"},
      {"POST", "/record/start", 400, "Missing stream path"},
      {"POST", "/record/stop", 400, "Missing stream path"},
      {"GET", "/record/status", 400, "Missing stream path"},
      {"GET", "/record/status/live/test", 200, R"({"recording":false,"stream":"live/test"})"},
      {"POST", "/record/stop/live/test", 200, R"({"status":"not_recording"})"},
      {"POST", "/record/start/live/none", 404, "Stream not found"},
      {"GET", "/record/records", 200,
       R"({"count":1,"records":[{"file_name":"live_old_20240102_030405.flv","file_path":")" +
           (f.dir / "live_old_20240102_030405.flv").string() + R"(","file_size":9,"type":"flv"}],"status":"success","total":1})"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body.view(), c.body) << c.method << " " << c.path;
  }
  // The recording routes that act ask the server's guard: from outside the host they are refused.
  EXPECT_EQ(f.call("POST", "/record/start/live/test", std::nullopt, "10.1.2.3").status, 403);
  EXPECT_EQ(f.call("GET", "/record/list", std::nullopt, "10.1.2.3").status, 200);
  auto e405 = f.call("POST", "/live/test");
  ASSERT_NE(e405.header("Allow"), nullptr);
  EXPECT_EQ(*e405.header("Allow"), "GET, OPTIONS");
  // The root path answers POST with the plugin's description, although POST on a stream path was
  // refused just above.
  auto root = f.call("POST", "/");
  EXPECT_EQ(root.status, 200);
  auto doc = json::parse(root.body.view());
  EXPECT_EQ(doc["plugin"], "flv");
  EXPECT_EQ(doc["endpoints"].size(), 6u);
  auto stream = f.call("GET", "/live/test");
  EXPECT_EQ(stream.header("Transfer-Encoding"), nullptr);  // a text reply is not a stream
  ASSERT_NE(stream.header("Access-Control-Allow-Origin"), nullptr);

  // The fake refuses from here on, so this block has to stay behind the calls that expect a 200.
  // The refusal's text reaches the client with the error kind put before it.
  f.streams.refuse_auth = "auth failed missing secret";
  auto refused = f.call("GET", "/live/test");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.view(), "invalid input: auth failed missing secret");
}

// The recording lists and states answer CORS as the guard says, and say that they vary by Origin:
// a foreign page is not given the configured origin, and a cache keeps the answers apart.
TEST(FlvRoutes, RecordingListsVaryByOrigin) {
  RouteFixture f;
  for (const char* path : {"/record/list", "/record/records", "/record/status/live/test"}) {
    SCOPED_TRACE(path);
    // A context that has run out of work stays stopped until it is restarted, so each path gets a
    // new one.
    asio::io_context io;
    HttpRequest req;
    req.method = "GET";
    req.path = path;
    req.remote_addr = {"127.0.0.1", 40000};
    req.headers["origin"] = "http://evil.example";
    // The reply starts with open CORS settings and is replaced as a whole, so the checks below see
    // what the route itself answered.
    HttpResponse out = HttpResponse::ok().with_cors_any();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await flv_routes(f.state, req); }, asio::detached);
    io.run();
    EXPECT_EQ(out.status, 200);
    ASSERT_NE(out.header("Vary"), nullptr);
    EXPECT_EQ(*out.header("Vary"), "Origin");
    EXPECT_EQ(out.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_FALSE(out.server_cors);  // nor the server's own CORS lines
  }
}

// Once the stop has begun, a recording start is refused before anything is opened: nothing would
// finish its file.
TEST(FlvRoutes, ARecordingStartAfterTheStopBeganIsRefused) {
  RouteFixture f;
  // The stop flag outlives this test's objects. It is cleared straight after the call and before
  // the first check, so that a failing check cannot leave it set for later tests.
  ostrivel::sdk::begin_server_stop();
  auto r = f.call("POST", "/record/start/live/test");
  ostrivel::sdk::testing::clear_server_stop();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.view(), ostrivel::sdk::kServerStoppingText);
  EXPECT_TRUE(f.state->recordings->registry().paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(f.dir));
}

TEST(FlvPlugin, StatesAndRegistration) {
  FlvPlugin p;
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Created);
  EXPECT_EQ(p.metadata().name, "flv");
  asio::io_context io;
  FakeStreams streams;
  auto sm = std::shared_ptr<ostrivel::sdk::StreamManager>(&streams, [](auto*) {});
  // The states are checked between the awaits, inside the coroutine, because each holds only until
  // the next call. EXPECT is needed here: the ASSERT macros use a plain return, which a coroutine
  // may not contain.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await p.init(sm, nullptr);
        EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Initialized);
        (void)co_await p.start(ostrivel::async::CancellationToken());
        EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Running);
        (void)co_await p.stop();
        EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
      },
      asio::detached);
  // There is no time limit here, so the test also relies on stop() leaving no pending work on the
  // context.
  io.run();
  auto routes = p.routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, ostrivel::sdk::http::HttpMethod::Get);
  EXPECT_EQ(routes[1].method, ostrivel::sdk::http::HttpMethod::Post);
}

}  // namespace
}  // namespace plugin_flv
