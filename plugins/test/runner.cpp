#include "test/runner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "http_client/client.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/util/mask.hpp"
#include "test/state.hpp"

namespace plugin_test {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
using ostrivel::codec::MediaError;
using ostrivel::sdk::mask_url_secrets;
const ostrivel::Logger log{"plugin_test::tests"};

ActionResult fail(std::string text) { return Err{MediaError::internal(std::move(text))}; }

std::chrono::seconds secs_or_ten(std::uint64_t s) { return std::chrono::seconds(s == 0 ? 10 : s); }

std::string slashes_to_underscores(std::string s) {
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

bool has_dot_or_http(const std::string& input) {
  return !input.empty() && (input.find('.') != std::string::npos || input.starts_with("http"));
}

TestJob make_job(std::uint64_t id, std::string stream_path, JobType type, std::unique_ptr<FfmpegTask> process) {
  TestJob j;
  j.id = id;
  j.stream_path = std::move(stream_path);
  j.job_type = std::move(type);
  j.process = std::move(process);
  return j;
}

// A recording killed half-way leaves a file without its index: the task waits for FFmpeg to end
// its own pull (the duration, plus a few seconds to connect and close the file).
asio::awaitable<void> await_recording(std::shared_ptr<std::atomic<bool>> ended, std::chrono::seconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration + std::chrono::seconds(5);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor);
  while (!ended->load() && std::chrono::steady_clock::now() < until) {
    t.expires_after(std::chrono::milliseconds(200));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::uint16_t http_port(const TestPluginConfig& c) { return web_port_of_addr(c.network.tcp.listen_addr); }

// The HTTP client of one verification: its time-out covers the whole reply, body included.
ostrivel::http_client::OutgoingRequest request_for(std::string method, std::string url, const TestTaskConfig& task) {
  ostrivel::http_client::OutgoingRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(secs_or_ten(task.duration));
  return request;
}

std::string status_text(long status) {
  auto reason = ostrivel::http_client::http_reason(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

constexpr std::size_t kProbeByteLimit = 65535;
constexpr std::chrono::seconds kProbeWindow{5};

asio::awaitable<ActionResult> verify_http_endpoint(std::string stream_path, std::string host,
                                                   const IntegrationTestRunner& r, TestTaskConfig task) {
  const std::string path = resolve_probe_path(stream_path, r.config(), task);
  const std::string url = fmt::format("http://{}:{}/{}/{}", host, http_port(r.config()), task.format, path);
  log.info("Verifying HTTP endpoint: {}", mask_url_secrets(url));
  // The count lives outside the transfer, so what arrived before the window closed still counts.
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  auto client = std::make_shared<ostrivel::http_client::HttpClient>(1);
  ostrivel::async::CancellationToken window;
  auto reader = [count](long status, std::string_view chunk) {
    if (status < 200 || status > 299) return false;
    return count->fetch_add(chunk.size()) + chunk.size() <= kProbeByteLimit;
  };
  // The window: when it closes, the transfer is ended through its token.
  auto deadline_hit = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, kProbeWindow);
  timer->async_wait([window, deadline_hit](boost::system::error_code ec) {
    if (ec) return;
    deadline_hit->store(true);
    window.cancel();
  });
  auto transfer = client->stream(request_for("GET", url, task), reader, window);
  std::optional<ostrivel::http_client::HttpStreamOutcome> out = co_await std::move(transfer);
  timer->cancel();
  if (deadline_hit->load() && out->error && !out->stopped) out.reset();
  const std::size_t bytes = count->load();
  if (out) {
    if (out->status == 0) {
      co_return fail(fmt::format("Failed to verify HTTP endpoint {}: {}", url, out->error.value_or("no reply")));
    }
    if (out->status < 200 || out->status > 299) {
      co_return fail(fmt::format("HTTP endpoint {} returned status: {}", url, status_text(out->status)));
    }
    if (out->error) {
      co_return fail(fmt::format("Failed to read response from {}: Failed to read chunk: {}", url, *out->error));
    }
    if (bytes == 0) co_return fail(fmt::format("HTTP endpoint {} returned empty response", url));
    log.info("HTTP endpoint {} verified: {} bytes", mask_url_secrets(url), bytes);
    co_return std::optional<std::uint64_t>{};
  }
  if (bytes == 0) co_return fail(fmt::format("HTTP endpoint {} timed out with no data", url));
  log.info("HTTP endpoint {} verified: {} bytes (timeout, stream active)", mask_url_secrets(url), bytes);
  co_return std::optional<std::uint64_t>{};
}

asio::awaitable<ActionResult> verify_whep_endpoint(std::string stream_path, std::string host,
                                                   const IntegrationTestRunner& r, TestTaskConfig task) {
  const std::string path = resolve_probe_path(stream_path, r.config(), task);
  const std::string base = fmt::format("http://{}:{}", host, http_port(r.config()));
  const std::string url = fmt::format("{}/webrtc/play/{}", base, path);
  log.info("Verifying WebRTC WHEP endpoint: {}", mask_url_secrets(url));
  ostrivel::http_client::HttpClient client(1);
  auto request = request_for("POST", url, task);
  request.headers = {{"content-type", "application/sdp"}};
  request.body = std::string(kWhepProbeOffer);
  request.has_body = true;
  auto sent = co_await client.send(std::move(request), {});
  if (!sent) co_return fail(fmt::format("Failed to verify WebRTC WHEP endpoint {}: {}", url, sent.error()));
  const long status = sent.value().status;
  if (status < 200 || status > 299) {
    if (status >= 500 && status <= 599) {
      co_return fail(fmt::format("WebRTC WHEP endpoint {} returned server error: {}", url, status_text(status)));
    }
    // Anything but an answer means the stream cannot be played over WebRTC.
    co_return fail(fmt::format("WebRTC WHEP endpoint {} responded with status: {}", url, status_text(status)));
  }
  // The session the probe made is ended at once: its Location names it.
  if (auto location = sent.value().header("Location"); location && !location->empty()) {
    std::string session = location->starts_with("/") ? base + *location : *location;
    if (session.starts_with(base + "/")) {
      auto del = co_await client.send(request_for("DELETE", session, task), {});
      if (!del) log.warn("WHEP probe session {} not deleted: {}", mask_url_secrets(session), del.error());
    }
  }
  log.info("WebRTC WHEP endpoint {} is accessible", mask_url_secrets(url));
  co_return std::optional<std::uint64_t>{};
}

asio::awaitable<ActionResult> read_via_push(std::string stream_path, std::string host, const IntegrationTestRunner& r,
                                            TestTaskConfig task) {
  std::string input;
  if (task.format == "mp4" || task.format == "flv") {
    input = task.input.find('.') != std::string::npos ? task.input : "test." + task.format;
  } else {
    if (task.input.empty()) co_return fail("HLS read requires input URL");
    // Only playlists of this host: a case names no outside address for the server to fetch.
    if (!is_loopback_http_url(task.input)) {
      co_return fail(fmt::format("HLS read input must be an http URL on this host: {}", mask_url_secrets(task.input)));
    }
    input = task.input;
  }
  const std::string target = fmt::format("rtmp://{}/{}", with_default_port(host, "1935"), stream_path);
  FfmpegPushOptions o;
  o.format = "flv";
  o.video_codec = "copy";
  o.audio_codec = "copy";
  o.re = true;
  auto started = co_await start_ffmpeg_push(input, target, o, r.ffmpeg_program);
  if (!started) co_return fail("Failed to start read (push): " + started.error().to_string());
  auto task_handle = std::move(started).value();
  const std::uint64_t id = task_handle->id();
  log.info("Started read (push) task {}: {} -> {} (format: {})", id, mask_url_secrets(input), mask_url_secrets(target),
           task.format);
  r.jobs()->add_job(make_job(id, stream_path, PushJob{target, task.format}, std::move(task_handle)));
  co_return std::optional<std::uint64_t>{id};
}

asio::awaitable<ActionResult> read_via_pull(std::string stream_path, std::string host, const IntegrationTestRunner& r,
                                            TestTaskConfig task) {
  const std::string source_name = has_dot_or_http(task.input) ? task.input : stream_path;
  std::string source;
  if (task.format == "srt") {
    source = fmt::format("srt://{}?streamid=subscribe:/{}", with_default_port(host, "6000"), source_name);
  } else if (task.format == "rtsp") {
    source = fmt::format("rtsp://{}/{}", with_default_port(host, "8554"), source_name);
  } else {
    source = fmt::format("rtmp://{}/{}", with_default_port(host, "1935"), source_name);
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string output = fmt::format("read_{}_{}.{}", slashes_to_underscores(stream_path), now,
                                         task.format.empty() ? "mp4" : task.format);
  FfmpegPullOptions o;
  o.duration = std::chrono::duration<double>(secs_or_ten(task.duration).count());
  auto started = co_await start_ffmpeg_pull(source, output, o, r.ffmpeg_program);
  if (!started) co_return fail("Failed to start read: " + started.error().to_string());
  auto task_handle = std::move(started).value();
  const std::uint64_t id = task_handle->id();
  log.info("Started read task {}: {} -> {} (format: {})", id, mask_url_secrets(source), output, task.format);
  auto ended = task_handle->ended_flag();
  r.jobs()->add_job(make_job(id, stream_path, PullJob{source, output, task.format}, std::move(task_handle)));
  co_await await_recording(std::move(ended), secs_or_ten(task.duration));
  co_return std::optional<std::uint64_t>{id};
}

bool is_loopback_host(std::string_view h) {
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

const std::string_view kWhepProbeOffer =
    "v=0\n"
    "o=- 0 0 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=msid-semantic: WMS\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\n"
    "c=IN IP4 0.0.0.0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=ice-ufrag:test\n"
    // ICE asks for at least 22 characters of password; a shorter one is refused by a WHEP endpoint.
    "a=ice-pwd:qzvbkmwhxjry90817263tpdl\n"
    "a=fingerprint:sha-256 "
    "5A:3C:91:0E:D4:7B:22:F8:6A:19:C0:4D:E3:88:57:B2:1F:A6:0C:93:7E:D5:48:2B:F1:6E:09:C7:34:AB:5D:E0\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=recvonly\n"
    "a=rtcp-mux\n"
    "a=rtpmap:96 H264/90000\n";

bool is_loopback_http_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return false;
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return is_loopback_host(host);
}

std::string with_default_port(const std::string& host, std::string_view default_port) {
  if (host.find(':') != std::string::npos) return host;
  return fmt::format("{}:{}", host, default_port);
}

std::string resolve_probe_path(const std::string& stream_path, const TestPluginConfig& c, const TestTaskConfig& task) {
  if (has_dot_or_http(task.input)) return task.input;
  if (!task.input.empty()) return c.stream_prefix + "/" + task.input;
  return stream_path;
}

IntegrationTestRunner::IntegrationTestRunner(TestPluginConfig config, std::shared_ptr<JobManager> jobs,
                                             std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager)
    : config_(std::move(config)), jobs_(std::move(jobs)), stream_manager_(std::move(stream_manager)) {}

asio::awaitable<ActionResult> run_push_action(std::string stream_path, std::string host, const IntegrationTestRunner& r,
                                              TestTaskConfig task) {
  const std::string input = task.input.empty() ? "test.mp4" : task.input;
  std::string target, format;
  if (task.format == "rtsp") {
    target = fmt::format("rtsp://{}/{}", with_default_port(host, "8554"), stream_path);
    format = "rtsp";
  } else if (task.format == "srt") {
    target = fmt::format("srt://{}?streamid=publish:/{}", with_default_port(host, "6000"), stream_path);
    format = "mpegts";
  } else {
    target = fmt::format("rtmp://{}/{}", with_default_port(host, "1935"), stream_path);
    format = task.format == "ps" ? "mpeg" : "flv";
  }
  FfmpegPushOptions o;
  o.format = format;
  o.re = true;
  o.stream_loop = true;
  auto started = co_await start_ffmpeg_push(input, target, o, r.ffmpeg_program);
  if (!started) co_return fail("Failed to start push: " + started.error().to_string());
  auto handle = std::move(started).value();
  const std::uint64_t id = handle->id();
  log.info("Started push task {}: {} -> {} (format: {})", id, input, mask_url_secrets(target), task.format);
  r.jobs()->add_job(make_job(id, stream_path, PushJob{target, task.format}, std::move(handle)));
  co_return std::optional<std::uint64_t>{id};
}

asio::awaitable<ActionResult> run_write_action(std::string stream_path, std::string host, const IntegrationTestRunner& r,
                                               TestTaskConfig task) {
  const std::string source = fmt::format("rtmp://{}/{}", with_default_port(host, "1935"), stream_path);
  const std::string& dir = r.config().record_path;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string stem = slashes_to_underscores(stream_path);
  std::string output;
  if (task.format == "hls") {
    const std::string sub = fmt::format("{}/{}_hls", dir, stem);
    std::filesystem::create_directories(sub, ec);
    output = sub + "/output.m3u8";
  } else {
    const std::string ext = task.format.empty() ? "mp4" : task.format == "ps" ? "ts" : task.format;
    output = fmt::format("{}/{}.{}", dir, stem, ext);
  }
  FfmpegPullOptions o;
  if (task.format == "ps") o.format = "mpegts";
  o.duration = std::chrono::duration<double>(secs_or_ten(task.duration).count());
  auto started = co_await start_ffmpeg_pull(source, output, o, r.ffmpeg_program);
  if (!started) co_return fail("Failed to start write: " + started.error().to_string());
  auto handle = std::move(started).value();
  const std::uint64_t id = handle->id();
  log.info("Started write task {}: {} -> {} (format: {})", id, mask_url_secrets(source), output, task.format);
  auto ended = handle->ended_flag();
  r.jobs()->add_job(make_job(id, stream_path, PullJob{source, output, task.format}, std::move(handle)));
  co_await await_recording(std::move(ended), secs_or_ten(task.duration));
  co_return std::optional<std::uint64_t>{id};
}

asio::awaitable<ActionResult> run_snapshot_action(std::string stream_path, std::string host,
                                                  const IntegrationTestRunner& r, TestTaskConfig task) {
  (void)host;  // a snapshot subscribes inside the server
  log.info("Taking snapshot from internal stream: {} (format: {})", stream_path, task.format);
  auto sm = r.stream_manager();
  if (!sm) co_return fail("StreamManager not available for snapshot");
  const auto window = secs_or_ten(task.duration);
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "test-snapshot";
  opts.keyframe_wait = ostrivel::codec::Duration::from_secs(static_cast<std::uint64_t>(window.count()));
  opts.video = true;
  opts.audio = false;
  auto sub_op = sm->subscribe_async(stream_path, opts);
  auto subscribed = co_await ostrivel::async::on_strand(ostrivel::async::with_timeout(std::move(sub_op), window));
  if (!subscribed) {
    co_return fail("Failed to subscribe to stream for snapshot: no publisher within " +
                   std::to_string(window.count()) + " seconds");
  }
  auto sub_result = std::move(*subscribed);
  if (!sub_result) co_return fail("Failed to subscribe to stream for snapshot: " + sub_result.error().to_string());
  std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub = std::move(sub_result).value();
  struct Leave {
    std::shared_ptr<ostrivel::sdk::StreamManager> sm;
    std::string path;
    std::shared_ptr<ostrivel::sdk::SubscriberHandle> sub;
    ~Leave() { sm->unsubscribe(path, *sub); }
  } leave{sm, stream_path, sub};
  if (!sm->video_track(stream_path)) co_return fail("Stream has no video track for snapshot");
  // A subscription alone proves nothing: one video frame has to arrive.
  auto first_frame = [](std::shared_ptr<ostrivel::sdk::SubscriberHandle> s) -> asio::awaitable<std::string> {
    for (;;) {
      auto v = s->read_video();
      if (!v) co_return v.error().to_string();
      if (*v) co_return std::string();
      auto w = s->wait_for_data();
      auto woke = co_await std::move(w);
      if (!woke) co_return woke.error().to_string();
    }
  };
  auto framed = co_await ostrivel::async::on_strand(ostrivel::async::with_timeout(first_frame(sub), window));
  if (!framed) {
    co_return fail(fmt::format("No video frame received for snapshot within {} seconds", window.count()));
  }
  if (!framed->empty()) co_return fail("No video frame received for snapshot: " + *framed);
  log.info("Snapshot task completed for stream: {}", stream_path);
  co_return std::optional<std::uint64_t>{};
}

asio::awaitable<ActionResult> run_read_action(std::string stream_path, std::string host, const IntegrationTestRunner& r,
                                              TestTaskConfig task) {
  const std::string& f = task.format;
  if (f == "annexb" || f == "ps") co_return co_await verify_http_endpoint(stream_path, host, r, task);
  if (f == "whep" || f == "webrtc") co_return co_await verify_whep_endpoint(stream_path, host, r, task);
  if (f == "mp4" || f == "flv" || f == "hls") co_return co_await read_via_push(stream_path, host, r, task);
  co_return co_await read_via_pull(stream_path, host, r, task);
}

asio::awaitable<ostrivel::Result<void, MediaError>> IntegrationTestRunner::run_case(std::string name) {
  auto found = config_.cases.find(name);
  if (found == config_.cases.end()) co_return Err{MediaError::internal(fmt::format("Test case '{}' not found", name))};
  const TestCaseConfig cfg = found->second;
  log.info("Starting integration test: {}", name);
  {
    std::shared_lock g(jobs_->integration_results->lock);
    if (jobs_->integration_results->map.contains(name)) co_return Err{MediaError::internal("Test already running")};
  }
  auto& store = *global_test_state();
  store.update_status(name, TestCaseStatus::Starting);
  store.update_status(name, TestCaseStatus::Running);
  std::vector<std::uint64_t> job_ids;
  std::string last_error;
  bool passed = true;
  std::size_t number = 0;
  for (const auto& task : cfg.tasks) {
    ++number;
    if (task.delay > 0) {
      log.info("Waiting {} seconds before task {}", task.delay, number);
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer t(executor, std::chrono::seconds(task.delay));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    const std::string path = task.stream_path.empty() ? fmt::format("{}/{}", config_.stream_prefix, name) : task.stream_path;
    const std::string host = task.server_addr.empty() ? "localhost" : task.server_addr;
    ActionResult outcome = fail("Unknown action: " + task.action);
    if (task.action == "push") outcome = co_await run_push_action(path, host, *this, task);
    else if (task.action == "read" || task.action == "pull") outcome = co_await run_read_action(path, host, *this, task);
    else if (task.action == "write" || task.action == "record") outcome = co_await run_write_action(path, host, *this, task);
    else if (task.action == "snapshot") outcome = co_await run_snapshot_action(path, host, *this, task);
    if (outcome) {
      if (outcome.value()) job_ids.push_back(*outcome.value());
      continue;
    }
    last_error = outcome.error().to_string();
    passed = false;
    store.append_log(name, fmt::format("Task {} failed: {}", number, last_error));
    break;
  }
  if (passed) {
    store.update_status(name, TestCaseStatus::Success);
    log.info("Integration test '{}' completed successfully", name);
  } else {
    store.mark_failed(name, last_error);
  }
  IntegrationTestResult result;
  result.name = name;
  result.config = cfg;
  result.job_ids = job_ids;
  result.status = passed ? IntegrationTestStatus{IntegrationTestStatus::Kind::Passed, {}}
                         : IntegrationTestStatus{IntegrationTestStatus::Kind::Failed, last_error};
  {
    std::unique_lock g(jobs_->integration_results->lock);
    jobs_->integration_results->map.insert_or_assign(name, std::move(result));
  }
  if (passed) co_return ostrivel::Result<void, MediaError>{};
  co_return Err{MediaError::internal(fmt::format("Integration test '{}' failed", name))};
}

asio::awaitable<void> run_case_and_cleanup(TestPluginConfig config, std::string name,
                                           std::shared_ptr<LockedMap<std::uint64_t, TestJob>> jobs,
                                           std::shared_ptr<LockedMap<std::string, IntegrationTestResult>> results,
                                           std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager) {
  static const ostrivel::Logger hlog{"plugin_test::handlers"};
  auto manager = std::make_shared<JobManager>();
  manager->jobs = jobs;
  manager->integration_results = results;
  IntegrationTestRunner runner(std::move(config), manager, stream_manager);
  auto outcome = co_await runner.run_case(name);
  if (outcome) {
    hlog.info("Test case '{}' completed successfully, cleaning up associated jobs", name);
  } else {
    hlog.warn("Test case '{}' failed: {}, cleaning up associated jobs", name, outcome.error().to_string());
  }
  co_await cleanup_case_jobs(name, std::move(jobs), std::move(results), std::move(stream_manager));
}

asio::awaitable<void> cleanup_case_jobs(std::string name, std::shared_ptr<LockedMap<std::uint64_t, TestJob>> jobs,
                                        std::shared_ptr<LockedMap<std::string, IntegrationTestResult>> results,
                                        std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager) {
  static const ostrivel::Logger hlog{"plugin_test::handlers"};
  std::vector<std::uint64_t> ids;
  std::vector<std::string> paths;
  {
    std::shared_lock g(results->lock);
    auto it = results->map.find(name);
    if (it == results->map.end()) co_return;
    ids = it->second.job_ids;
    std::shared_lock gj(jobs->lock);
    for (auto id : ids) {
      if (auto j = jobs->map.find(id); j != jobs->map.end()) paths.push_back(j->second.stream_path);
    }
  }
  std::vector<TestJob> stopped;
  {
    std::unique_lock g(jobs->lock);
    for (auto id : ids) {
      auto node = jobs->map.extract(id);
      if (node.empty()) continue;
      node.mapped().stop();
      hlog.info("Cleaned up test job {} (stream: {})", id, node.mapped().stream_path);
      stopped.push_back(std::move(node.mapped()));
    }
  }
  stopped.clear();
  if (stream_manager) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor, std::chrono::milliseconds(500));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::set<std::string> distinct(paths.begin(), paths.end());
    for (const auto& p : distinct) {
      if (stream_manager->force_dispose(p)) hlog.info("Disposed stream '{}' after test '{}' completed", p, name);
    }
    hlog.info("Test case '{}': cleaned up {} jobs and {} streams", name, ids.size(), distinct.size());
  } else {
    hlog.info("Test case '{}': cleaned up {} jobs (no stream manager available)", name, ids.size());
  }
  std::unique_lock g(results->lock);
  results->map.erase(name);
}

}  // namespace plugin_test
