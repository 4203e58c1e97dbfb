// The /test API, the stress tests, the case runner and its endpoint checks, against fakes of the
// stream manager and registry and a loopback HTTP server of the test's own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "sdk/media/subscribe_options.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/services/stream_manager.hpp"
#include "test/handlers.hpp"
#include "test/plugin.hpp"
#include "test/runner.hpp"
#include "test/state.hpp"

using namespace plugin_test;
namespace asio = boost::asio;
namespace sdk = ostrivel::sdk;
using ostrivel::codec::MediaError;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

// A manager with no streams: every subscription fails.
class NoStreams final : public sdk::StreamManager {
 public:
  void* as_any() override { return this; }
  ostrivel::Result<sdk::SharedPublisherHandle, MediaError> publish(std::string) override { return no(); }
  ostrivel::Result<std::pair<sdk::SharedPublisherHandle, std::shared_ptr<sdk::StreamDispatch>>, MediaError>
  publish_default(std::string) override {
    return ostrivel::Err{MediaError::internal("no")};
  }
  ostrivel::Result<sdk::SharedPublisherHandle, MediaError> publish_as_plugin(std::string, std::string) override {
    return no();
  }
  ostrivel::Result<void, MediaError> check_stream_auth_sign(std::string_view, std::string_view,
                                                            std::optional<std::string_view>, bool) override {
    return {};
  }
  void set_auth_hook(std::shared_ptr<sdk::AuthHook>) override {}
  sdk::SharedPublisherHandle get_publisher(const std::string&) override { return nullptr; }
  std::shared_ptr<sdk::StreamDispatch> get_stream(const std::string&) override { return nullptr; }
  asio::awaitable<ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, MediaError>> subscribe_async(
      std::string path, sdk::SubscribeOptions) override {
    co_return ostrivel::Err{MediaError::internal("stream not found: " + path)};
  }
  ostrivel::Result<std::shared_ptr<sdk::SubscriberHandle>, MediaError> subscribe(std::string,
                                                                                 sdk::SubscribeOptions) override {
    return ostrivel::Err{MediaError::internal("no")};
  }
  void unsubscribe(const std::string&, sdk::SubscriberHandle&) override {}
  bool has_stream(const std::string&) override { return false; }
  std::size_t stream_count() override { return 0; }
  std::vector<std::string> stream_paths() override { return {}; }
  sdk::StreamManagerStats stats() override { return {}; }
  std::shared_ptr<sdk::VideoTrackHandle> video_track(const std::string&) override { return nullptr; }
  std::shared_ptr<sdk::AudioTrackHandle> audio_track(const std::string&) override { return nullptr; }
  std::unique_ptr<sdk::StreamEventReceiver> subscribe_events() override { return nullptr; }
  bool unpublish(const std::string&) override { return false; }
  bool force_dispose(const std::string& path) override {
    std::lock_guard g(mu);
    disposed.push_back(path);
    return true;
  }
  bool is_running() override { return true; }
  std::mutex mu;
  std::vector<std::string> disposed;

 private:
  static ostrivel::Result<sdk::SharedPublisherHandle, MediaError> no() { return ostrivel::Err{MediaError::internal("no")}; }
};

// A registry without factories: every stress stream ends at once with its warning.
class NoFactories final : public sdk::ServiceRegistry {
 public:
  void register_puller_factory(std::shared_ptr<sdk::PullerFactory>) override {}
  void register_pusher_factory(std::shared_ptr<sdk::PusherFactory>) override {}
  void unregister_puller_factory(std::string_view) override {}
  void unregister_pusher_factory(std::string_view) override {}
  std::shared_ptr<sdk::PullerFactory> get_puller_factory(std::string_view) const override { return nullptr; }
  std::shared_ptr<sdk::PusherFactory> get_pusher_factory(std::string_view) const override { return nullptr; }
  std::vector<std::string> puller_protocols() const override { return {}; }
  std::vector<std::string> pusher_protocols() const override { return {}; }
  void register_service_erased(std::string, sdk::TypeKey, std::shared_ptr<void>) override {}
  std::shared_ptr<void> get_service_erased(std::string_view, sdk::TypeKey) const override { return nullptr; }
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // The value crosses in a default-constructible shell, as the future requires.
  auto shell = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  auto f = asio::co_spawn(io, shell(std::move(op)), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return std::move(*f.get());
}

void run(asio::io_context& io, asio::awaitable<void> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  f.get();
}

struct Api {
  std::shared_ptr<JobManager> jobs = std::make_shared<JobManager>();
  std::shared_ptr<NoStreams> streams = std::make_shared<NoStreams>();
  HandlerContext ctx() const {
    HandlerContext c;
    c.jobs = jobs->jobs;
    c.integration_results = jobs->integration_results;
    c.stress_tests = jobs->stress_tests;
    c.stream_manager = streams;
    c.service_registry = std::make_shared<NoFactories>();
    return c;
  }
  asio::io_context io;
  HttpResponse call(std::string method, std::string path, std::string body = "", HandlerContext c = {}) {
    if (!c.jobs) c = ctx();
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remote_addr = {"127.0.0.1", 40000};
    r.body = sdk::Bytes::copy_from(body);
    TestHttpHandler h(std::move(c));
    return run(io, h.handle(std::move(r)));
  }
};

std::string body_of(const HttpResponse& r) { return std::string(r.body.view()); }

TEST(TestApi, RoutesAndRefusalsAsTable) {
  Api api;
  HandlerContext bare = api.ctx();
  bare.stream_manager = nullptr;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* want;
    bool without_manager = false;
  } cases[] = {
      {"GET", "/", "", 200, R"({"count":0,"jobs":[]})"},
      {"GET", "/api/stress/count", "", 200, R"({"code":0,"data":{"pullCount":0,"pushCount":0},"message":"success"})"},
      {"GET", "/nothing", "", 404, "Endpoint not found"},
      {"get", "/cases", "", 405, "Method Not Allowed"},
      {"OPTIONS", "/nothing", "", 200, ""},
      {"POST", "/api/stress/push", "", 404, "Endpoint not found"},
      {"POST", "/api/stress/push/rtmp", "", 400, R"({"code":400,"message":"Invalid push parameters"})"},
      {"POST", "/api/stress/pull/rtmp/-1", "", 400, R"({"code":400,"message":"Invalid pull count"})"},
      {"POST", "/api/stress/pull/rtmp/1.5", "", 400, R"({"code":400,"message":"Invalid pull count"})"},
      {"POST", "/api/stress/push/rtmp/1001", "", 400, R"({"code":400,"message":"Invalid push count"})"},
      {"POST", "/api/stress/pull/rtmp/99999999999999999999", "", 400, R"({"code":400,"message":"Invalid pull count"})"},
      {"POST", "/api/stress/pull/rtmp/2", "", 500, R"({"code":500,"message":"Stream manager not available"})", true},
      {"POST", "/api/stress/pull/rtmp/0", "", 200,
       R"({"code":0,"data":{"protocol":"rtmp","pullCount":0,"remoteURL":"rtmp://localhost/live/source","testMode":0},"message":"success"})"},
      {"POST", "/api/stress/pull/rtmp/0", R"({"testMode":4294967297})", 200,
       R"({"code":0,"data":{"protocol":"rtmp","pullCount":0,"remoteURL":"rtmp://localhost/live/source","testMode":1},"message":"success"})"},
      {"POST", "/api/cases/execute", R"({"names":[1,2]})", 400, R"({"code":400,"message":"Missing test case names"})"},
      {"POST", "/api/cases/execute", "not json", 400, R"({"code":400,"message":"Missing test case names"})"},
      {"POST", "/api/cases/execute", R"({"names":"a"})", 400, R"({"code":400,"message":"Missing test case names"})"},
      {"POST", "/api/cases/execute", R"({"names":["nope","x","nope"]})", 400,
       R"({"code":400,"message":"Unknown test case names: nope, x"})"},
      {"POST", "/api/stress/pull/rtmp/1", "not json", 400, R"({"code":400,"message":"Invalid request body"})"},
      {"POST", "/api/stress/push/rtmp/1", "[1]", 400, R"({"code":400,"message":"Invalid request body"})"},
      {"POST", "/api/stress/pull/rtmp/1", R"({"remoteURL":5})", 400,
       R"({"code":400,"message":"Invalid request body: `remoteURL` must be a string"})"},
      {"POST", "/api/stress/push/rtmp/1", R"({"streamPath":null})", 400,
       R"({"code":400,"message":"Invalid request body: `streamPath` must be a string"})"},
      {"POST", "/stop", R"({"id":-5})", 400, R"({"error":"Missing job id"})"},
      {"POST", "/stop", R"({"id":5.5})", 400, R"({"error":"Missing job id"})"},
      {"POST", "/stop", R"({"id":"5"})", 400, R"({"error":"Missing job id"})"},
      {"POST", "/stop", R"({"id":5})", 404, R"({"error":"Job not found"})"},
      {"POST", "/api/stress/stop/push", "", 200, R"({"code":0,"message":"success"})"},
  };
  for (const auto& c : cases) {
    auto r = api.call(c.method, c.path, c.body, c.without_manager ? bare : HandlerContext{});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(body_of(r), c.want) << c.method << " " << c.path << " " << c.body;
  }
  // No record was made by a count of 0, nor by a body that could not be read.
  EXPECT_TRUE(api.jobs->stress_tests->map.empty());
  EXPECT_TRUE(api.jobs->jobs->map.empty());
  // A POST from another host is refused by the guard, whatever the preflight allows.
  HttpRequest far;
  far.method = "POST";
  far.path = "/api/stress/stop/pull";
  far.remote_addr = {"192.0.2.7", 40000};
  TestHttpHandler h(api.ctx());
  EXPECT_EQ(run(api.io, h.handle(far)).status, 403);
}

TEST(TestApi, StressGrowsShrinksWithUniqueIdsAndStops) {
  Api api;
  // A job already held where the id formula points (1 job held: stream 0 would get id 2).
  TestJob other;
  other.id = 2;
  other.stream_path = "case/job";
  api.jobs->add_job(std::move(other));
  auto r = api.call("POST", "/api/stress/push/rtmp/3");
  ASSERT_EQ(r.status, 200) << body_of(r);
  EXPECT_EQ(body_of(r), R"({"code":0,"data":{"protocol":"rtmp","pushCount":3},"message":"success"})");
  {
    std::shared_lock g(api.jobs->jobs->lock);
    EXPECT_EQ(api.jobs->jobs->map.size(), 4u);
    EXPECT_EQ(api.jobs->jobs->map.at(2).stream_path, "case/job");  // not replaced
  }
  auto& test = api.jobs->stress_tests->map.at("stress_push");
  ASSERT_EQ(test.job_ids.size(), 3u);
  std::set<std::string> paths;
  for (auto id : test.job_ids) paths.insert(api.jobs->jobs->map.at(id).stream_path);
  EXPECT_EQ(paths, (std::set<std::string>{"test/stress/0", "test/stress/1", "test/stress/2"}));
  auto tokens = test.cancel_tokens;
  r = api.call("POST", "/api/stress/push/rtmp/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(tokens[0].is_cancelled());
  EXPECT_TRUE(tokens[1].is_cancelled());
  EXPECT_TRUE(tokens[2].is_cancelled());
  EXPECT_EQ(body_of(api.call("GET", "/api/stress/count")),
            R"({"code":0,"data":{"pullCount":0,"pushCount":1},"message":"success"})");
  r = api.call("POST", "/api/stress/stop/push");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(tokens[0].is_cancelled());
  EXPECT_TRUE(api.jobs->stress_tests->map.empty());
  EXPECT_EQ(api.jobs->jobs->map.size(), 1u);
}

// Every job draws its id from one counter: a case's FFmpeg job, whose id comes from that counter
// too, never lands on a stress stream's id.
TEST(TestApi, StressAndCaseJobsShareOneIdSource) {
  Api api;
  ASSERT_EQ(api.call("POST", "/api/stress/push/rtmp/3").status, 200);
  const auto stress_ids = api.jobs->stress_tests->map.at("stress_push").job_ids;
  for (int i = 0; i < 3; ++i) {
    TestJob c;
    c.id = next_test_job_id();
    c.stream_path = "case/job";
    EXPECT_EQ(std::count(stress_ids.begin(), stress_ids.end(), c.id), 0) << c.id;
    api.jobs->add_job(std::move(c));
  }
  std::shared_lock g(api.jobs->jobs->lock);
  EXPECT_EQ(api.jobs->jobs->map.size(), 6u);
  for (auto id : stress_ids) EXPECT_NE(api.jobs->jobs->map.at(id).stream_path, "case/job") << id;
}

// A stress stream stopped by its job id leaves the test: the counts drop, the gap is filled by the
// next growth, and once the last one is stopped the test starts again from nothing.
TEST(TestApi, StoppingAStressJobLeavesItsTest) {
  Api api;
  ASSERT_EQ(api.call("POST", "/api/stress/pull/rtmp/3").status, 200);
  auto& tests = api.jobs->stress_tests->map;
  const auto ids = tests.at("stress_pull").job_ids;
  const auto tokens = tests.at("stress_pull").cancel_tokens;
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(body_of(api.call("POST", "/stop", R"({"id":)" + std::to_string(ids[1]) + "}")),
            R"({"id":)" + std::to_string(ids[1]) + R"(,"status":"stopped"})");
  EXPECT_TRUE(tokens[1].is_cancelled());
  EXPECT_FALSE(tokens[0].is_cancelled());
  EXPECT_FALSE(tokens[2].is_cancelled());
  EXPECT_EQ(body_of(api.call("GET", "/api/stress/count")),
            R"({"code":0,"data":{"pullCount":2,"pushCount":0},"message":"success"})");
  ASSERT_EQ(api.call("POST", "/api/stress/pull/rtmp/3").status, 200);
  std::multiset<std::string> paths;
  for (auto id : tests.at("stress_pull").job_ids) paths.insert(api.jobs->jobs->map.at(id).stream_path);
  EXPECT_EQ(paths, (std::multiset<std::string>{"stress/0", "stress/1", "stress/2"}));
  for (auto id : std::vector<std::uint64_t>(tests.at("stress_pull").job_ids))
    EXPECT_EQ(api.call("POST", "/stop", R"({"id":)" + std::to_string(id) + "}").status, 200);
  EXPECT_TRUE(tests.empty());
  EXPECT_EQ(body_of(api.call("GET", "/api/stress/count")),
            R"({"code":0,"data":{"pullCount":0,"pushCount":0},"message":"success"})");
  ASSERT_EQ(api.call("POST", "/api/stress/pull/rtmp/1").status, 200);
  const auto again = tests.at("stress_pull").job_ids;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(api.jobs->jobs->map.at(again[0]).stream_path, "stress/0");
}

TEST(TestApi, JobListMasksUrlPasswords) {
  Api api;
  TestJob j;
  j.id = 4;
  j.job_type = PullJob{"rtsp://cam:secret@127.0.0.1/ch1", "", "rtsp"};
  api.jobs->add_job(std::move(j));
  const auto body = body_of(api.call("GET", "/"));
  EXPECT_EQ(body.find("secret"), std::string::npos) << body;
  EXPECT_NE(body.find("cam:****@127.0.0.1"), std::string::npos) << body;
}

TEST(TestApi, StopRunsTheJobsStopBeforeAnswering) {
  Api api;
  ostrivel::async::CancellationToken token;
  TestJob j;
  j.id = 9;
  j.cancel_token = token;
  api.jobs->add_job(std::move(j));
  auto r = api.call("POST", "/stop", R"({"id":9})");
  EXPECT_EQ(body_of(r), R"({"id":9,"status":"stopped"})");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(api.call("POST", "/stop", R"({"id":9})").status, 404);
}

TestPluginConfig config_with(std::map<std::string, TestCaseConfig> cases, std::uint16_t http_port = 8180) {
  TestPluginConfig c;
  c.cases = std::move(cases);
  c.network.tcp.listen_addr = "127.0.0.1:" + std::to_string(http_port);
  for (const auto& [name, cc] : c.cases) global_test_state()->upsert_case(case_record(name, cc));
  return c;
}

TestCaseConfig one_task(TestTaskConfig t) {
  TestCaseConfig c;
  c.tasks = {std::move(t)};
  return c;
}

std::optional<TestCase> stored(const std::string& name) {
  for (auto& c : global_test_state()->list_cases({})) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

TEST(TestRunner, OutcomesRecordedAsTable) {
  auto streams = std::make_shared<NoStreams>();
  struct Case {
    const char* name;
    TestTaskConfig task;
    bool with_manager;
    const char* error;  // empty: passes
  } cases[] = {
      {"r_unknown", {.action = "Push"}, true, "internal error: Unknown action: Push"},
      {"r_nomanager", {.action = "snapshot"}, false, "internal error: StreamManager not available for snapshot"},
      {"r_nostream", {.action = "snapshot"}, true,
       "internal error: Failed to subscribe to stream for snapshot: internal error: stream not found: test/r_nostream"},
      {"r_hls_empty", {.action = "read", .format = "hls"}, true, "internal error: HLS read requires input URL"},
      {"r_hls_far", {.action = "read", .format = "hls", .input = "http://192.0.2.1/a.m3u8"}, true,
       "internal error: HLS read input must be an http URL on this host: http://192.0.2.1/a.m3u8"},
  };
  std::map<std::string, TestCaseConfig> all{{"r_empty", TestCaseConfig{}}};
  for (const auto& c : cases) all[c.name] = one_task(c.task);
  auto cfg = config_with(all);
  asio::io_context io;
  auto jobs = std::make_shared<JobManager>();
  {
    IntegrationTestRunner r(cfg, jobs, streams);
    EXPECT_TRUE(run(io, r.run_case("r_empty")));
    EXPECT_EQ(stored("r_empty")->status, TestCaseStatus::Success);
    auto again = run(io, r.run_case("r_empty"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "internal error: Test already running");
    auto missing = run(io, r.run_case("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "internal error: Test case 'nope' not found");
  }
  for (const auto& c : cases) {
    IntegrationTestRunner r(cfg, jobs, c.with_manager ? streams : nullptr);
    auto out = run(io, r.run_case(c.name));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().to_string(), std::string("internal error: Integration test '") + c.name + "' failed");
    auto rec = stored(c.name);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, TestCaseStatus::Failed) << c.name;
    EXPECT_EQ(rec->error_msg, c.error) << c.name;
    EXPECT_EQ(rec->logs, std::string("Task 1 failed: ") + c.error) << c.name;
  }
  // The clean-up removes the result, so the case may run again.
  run(io, cleanup_case_jobs("r_empty", jobs->jobs, jobs->integration_results, nullptr));
  EXPECT_FALSE(jobs->integration_results->map.contains("r_empty"));
}

// Answers each connection with the next reply and keeps the request lines.
struct ReplyServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::string> requests;
  std::thread thread;
  explicit ReplyServer(std::vector<std::string> replies) {
    thread = std::thread([this, replies] {
      for (const auto& reply : replies) {
        asio::ip::tcp::socket s(io);
        acceptor.accept(s);
        std::string buf;
        boost::system::error_code ec;
        asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        requests.push_back(buf.substr(0, buf.find("\r\n")));
        asio::write(s, asio::buffer(reply), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~ReplyServer() {
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> finish() {
    thread.join();
    return requests;
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(TestRunner, EndpointChecksAsTable) {
  const std::string big(70000, 'x');
  struct Case {
    const char* format;
    std::vector<std::string> replies;
    const char* error;  // empty: passes
    std::vector<std::string> lines;
  } cases[] = {
      {"annexb", {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big}, "", {"GET /annexb/test/probe HTTP/1.1"}},
      {"annexb", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "returned empty response", {}},
      {"ps", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "returned status: 404 Not Found", {}},
      {"webrtc", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "responded with status: 404 Not Found", {}},
      {"whep", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"}, "returned server error: 503", {}},
      {"whep",
       {"HTTP/1.1 201 Created\r\nLocation: /webrtc/play/s1\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       "",
       {"POST /webrtc/play/test/probe HTTP/1.1", "DELETE /webrtc/play/s1 HTTP/1.1"}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto server = std::make_unique<ReplyServer>(c.replies);
    auto cfg = config_with({}, server->port());
    IntegrationTestRunner r(cfg, std::make_shared<JobManager>(), nullptr);
    TestTaskConfig task{.action = "read", .format = c.format, .input = "probe", .duration = 3};
    auto out = run(io, run_read_action("test/x", "127.0.0.1", r, task));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(out) << c.format << ": " << out.error().to_string();
    } else {
      ASSERT_FALSE(out) << c.format;
      EXPECT_NE(out.error().to_string().find(c.error), std::string::npos) << out.error().to_string();
    }
    auto seen = server->finish();
    if (!c.lines.empty()) {
      EXPECT_EQ(seen, c.lines) << c.format;
    }
  }
}

TEST(TestRunner, ProbeOfferAndHelpers) {
  EXPECT_EQ(kWhepProbeOffer.size(), 388u);
  EXPECT_NE(kWhepProbeOffer.find("a=ice-pwd:qzvbkmwhxjry90817263tpdl\n"), std::string_view::npos);
  EXPECT_EQ(std::count(kWhepProbeOffer.begin(), kWhepProbeOffer.end(), '\n'), 17);
  EXPECT_EQ(with_default_port("localhost", "6000"), "localhost:6000");
  EXPECT_EQ(with_default_port("localhost:1", "6000"), "localhost:1");
  TestPluginConfig c;
  EXPECT_EQ(resolve_probe_path("s/p", c, {.input = "annexb"}), "test/annexb");
  EXPECT_EQ(resolve_probe_path("s/p", c, {.input = "cam.1"}), "cam.1");
  EXPECT_EQ(resolve_probe_path("s/p", c, {}), "s/p");
  for (auto [url, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"http://127.0.0.1:8080/hls/a.m3u8", true}, {"https://localhost/a", true}, {"http://[::1]:80/a", true},
           {"http://127.0.0.1.example.com/a", false}, {"http://user@192.0.2.1/a", false},
           {"http://127.0.0.1@192.0.2.1/a", false}, {"rtmp://127.0.0.1/a", false}, {"http://10.0.0.1/a", false}}) {
    EXPECT_EQ(is_loopback_http_url(url), ok) << url;
  }
}

// Stress requests, job stops and the plugin's stop at once on several threads: the tables'
// locks are taken in one order (ThreadSanitizer watches this test in its build).
TEST(TestApi, ConcurrentStressStopAndPluginStop) {
  auto jobs = std::make_shared<JobManager>();
  auto streams = std::make_shared<NoStreams>();
  HandlerContext ctx;
  ctx.jobs = jobs->jobs;
  ctx.integration_results = jobs->integration_results;
  ctx.stress_tests = jobs->stress_tests;
  ctx.stream_manager = streams;
  ctx.service_registry = std::make_shared<NoFactories>();
  auto handler = std::make_shared<TestHttpHandler>(ctx);
  asio::thread_pool pool(4);
  std::vector<std::future<HttpResponse>> replies;
  auto post = [&](std::string path, std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.path = std::move(path);
    r.remote_addr = {"127.0.0.1", 1};
    r.body = sdk::Bytes::copy_from(body);
    replies.push_back(asio::co_spawn(pool, handler->handle(std::move(r)), asio::use_future));
  };
  for (int i = 0; i < 20; ++i) {
    post("/api/stress/push/rtmp/" + std::to_string(i % 7), "");
    post("/api/stress/pull/rtmp/" + std::to_string((i * 3) % 5), "");
    post("/stop", "{\"id\":" + std::to_string(i) + "}");
    if (i % 5 == 0) asio::post(pool, [jobs] { jobs->stop_all(); });
    if (i % 4 == 0) post("/api/stress/stop/pull", "");
  }
  for (auto& f : replies) {
    auto status = f.get().status;
    EXPECT_TRUE(status == 200 || status == 404) << status;
  }
  pool.join();
  jobs->stop_all();
  EXPECT_TRUE(jobs->jobs->map.empty());
  EXPECT_TRUE(jobs->stress_tests->map.empty());
}

}  // namespace
