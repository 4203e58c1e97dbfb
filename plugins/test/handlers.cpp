#include "test/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sdk/util/mask.hpp"
#include "test/runner.hpp"
#include "test/state.hpp"

namespace plugin_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ostrivel::sdk::mask_url_secrets;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using ostrivel::sdk::http::json_response;
const ostrivel::Logger log{"plugin_test::handlers"};

// One JSON value, or null when the body is empty, not JSON or beyond the reader's bounds.
json body_value(const HttpRequest& req) {
  auto text = req.body_text();
  if (!text) return json();
  auto v = ostrivel::sdk::http::read_json(*text);
  return v ? std::move(v).value() : json();
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The members of an optional body: an empty object when there is none, none when there is one
// that does not read as an object.
std::optional<json> optional_object_body(const HttpRequest& req) {
  auto text = req.body_text();
  if (req.body.view().empty() || (text && blank(*text))) return json::object();
  if (!text) return std::nullopt;
  auto v = ostrivel::sdk::http::read_json(*text);
  if (!v || !v.value().is_object()) return std::nullopt;
  return std::move(v).value();
}

std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<std::string> split(std::string_view s, char c) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(c, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

HttpResponse json_reply(HttpResponse r, const json& v) { return json_response(std::move(r), v); }
HttpResponse envelope_error(HttpResponse r, int code, std::string_view message) {
  return json_reply(std::move(r), json{{"code", code}, {"message", message}});
}

// The id of a new stress job, from the one counter every job of the plugin draws from; an id that
// a job was stored under by other means is passed over.
std::uint64_t fresh_job_id(const LockedMap<std::uint64_t, TestJob>& jobs) {
  std::shared_lock g(jobs.lock);
  std::uint64_t id = next_test_job_id();
  while (jobs.map.contains(id)) id = next_test_job_id();
  return id;
}

// The lowest stream number the stress test does not use: a stream stopped on its own leaves a
// gap that the next growth fills, so that no two streams share a path.
std::uint64_t free_stream_number(const StressTest& t) {
  std::uint64_t n = 0;
  while (std::find(t.stream_numbers.begin(), t.stream_numbers.end(), n) != t.stream_numbers.end()) ++n;
  return n;
}

// Removes one stress stream from the end of the record: its token, then its job.
void drop_last_stream(StressTest& t, LockedMap<std::uint64_t, TestJob>& jobs) {
  if (!t.cancel_tokens.empty()) {
    auto token = std::move(t.cancel_tokens.back());
    t.cancel_tokens.pop_back();
    token.cancel();
  }
  if (!t.stream_numbers.empty()) t.stream_numbers.pop_back();
  if (t.job_ids.empty()) return;
  const auto id = t.job_ids.back();
  t.job_ids.pop_back();
  TestJob gone;
  std::unique_lock g(jobs.lock);
  auto node = jobs.map.extract(id);
  if (node.empty()) return;
  if (node.mapped().cancel_token) node.mapped().cancel_token->cancel();
  gone = std::move(node.mapped());
}

asio::awaitable<void> run_stress_pusher(std::string protocol, std::string url, std::string source,
                                        std::shared_ptr<ostrivel::sdk::ServiceRegistry> registry,
                                        std::shared_ptr<ostrivel::sdk::StreamManager> sm,
                                        ostrivel::async::CancellationToken token) {
  log.info("Starting {} pusher for {}", protocol, mask_url_secrets(url));
  auto factory = registry->get_pusher_factory(protocol);
  std::string error;
  if (!factory) {
    error = "No pusher factory registered for protocol: " + protocol;
  } else {
    json options = json::object();
    options["url"] = url;
    options["timeout"] = 10;
    auto op = factory->create_pusher(source, url, std::move(options), sm, token);
    auto r = co_await std::move(op);
    if (!r) error = r.error().to_string();
  }
  if (!error.empty()) log.warn("Stress test stream {} failed: {}", mask_url_secrets(url), error);
  else log.info("Pusher for {} completed", mask_url_secrets(url));
}

asio::awaitable<void> run_stress_puller(std::string protocol, std::string path, std::string url,
                                        std::shared_ptr<ostrivel::sdk::ServiceRegistry> registry,
                                        std::shared_ptr<ostrivel::sdk::StreamManager> sm,
                                        ostrivel::async::CancellationToken token, std::int32_t test_mode) {
  log.info("Starting {} puller {} for {} (testMode={})", protocol, path, mask_url_secrets(url), test_mode);
  auto factory = registry->get_puller_factory(protocol);
  std::string error;
  if (!factory) {
    error = "No puller factory registered for protocol: " + protocol;
  } else {
    json options = json::object();
    options["url"] = url;
    options["timeout"] = 10;
    auto op = factory->create(url, path, std::move(options), sm, token);
    auto made = co_await std::move(op);
    if (!made) {
      error = made.error().to_string();
    } else {
      auto puller = std::move(made).value();
      auto ran = co_await puller->start();
      if (!ran) error = ran.error().to_string();
    }
  }
  if (!error.empty()) log.warn("Stress test pull {} failed: {}", path, error);
  else log.info("Puller for {} completed", path);
}

std::string normalise_push_url(const std::string& protocol, const std::string& url) {
  if (protocol == "rtmp") return url.starts_with("rtmp://") ? url : "rtmp://localhost/" + url;
  if (protocol == "rtsp") return url.starts_with("rtsp://") ? url : "rtsp://localhost/" + url;
  if (protocol == "whip" || protocol == "webrtc") {
    return url.starts_with("http://") || url.starts_with("https://") ? url : "http://localhost/" + url;
  }
  return url;
}

std::string push_job_path(std::string_view url) {
  for (std::string_view scheme : {"rtmp://", "rtsp://", "http://", "https://"}) {
    while (url.starts_with(scheme)) url.remove_prefix(scheme.size());
  }
  auto slash = url.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(slash + 1));
}

enum class StressKind { Push, Pull };

asio::awaitable<HttpResponse> handle_stress(StressKind kind, const HttpRequest& req, const HandlerContext& ctx) {
  const bool push = kind == StressKind::Push;
  const char* word = push ? "push" : "pull";
  auto segs = split(req.path, '/');
  if (segs.size() < 6) co_return envelope_error(HttpResponse::bad_request(), 400, fmt::format("Invalid {} parameters", word));
  const std::string protocol = segs[4];
  auto count = parse_stream_count(segs[5]);
  if (!count || *count > kMaxStressStreams) {
    co_return envelope_error(HttpResponse::bad_request(), 400, fmt::format("Invalid {} count", word));
  }
  // A body that says something unreadable starts nothing: the defaults would dial an address
  // the caller never named.
  const auto read = optional_object_body(req);
  if (!read) co_return envelope_error(HttpResponse::bad_request(), 400, "Invalid request body");
  const json& body = *read;
  for (const char* key : {"remoteURL", "streamPath"}) {
    if (auto it = body.find(key); it != body.end() && !it->is_string())
      co_return envelope_error(HttpResponse::bad_request(), 400, fmt::format("Invalid request body: `{}` must be a string", key));
  }
  std::string tmpl = text_member(body, "remoteURL").value_or(push ? "rtmp://localhost/test/stress/%d"
                                                                   : "rtmp://localhost/live/source");
  const std::string source = text_member(body, "streamPath").value_or("live/source");
  std::int32_t test_mode = 0;
  if (!push && body.is_object()) {
    auto it = body.find("testMode");
    if (it != body.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          test_mode = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
        }
      } else {
        test_mode = static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
      }
    }
  }
  if (!ctx.stream_manager) co_return envelope_error(HttpResponse::internal_server_error(), 500, "Stream manager not available");
  if (!ctx.service_registry) {
    co_return envelope_error(HttpResponse::internal_server_error(), 500, "Service registry not available");
  }
  auto ex = co_await asio::this_coro::executor;
  const std::string key = push ? "stress_push" : "stress_pull";
  const std::uint64_t n = *count;
  json data = push ? json{{"protocol", protocol}, {"pushCount", n}}
                   : json{{"protocol", protocol}, {"pullCount", n}, {"remoteURL", tmpl}, {"testMode", test_mode}};
  std::unique_lock g(ctx.stress_tests->lock);
  auto& map = ctx.stress_tests->map;
  auto it = map.find(key);
  const std::uint64_t c = it == map.end() ? 0 : it->second.job_ids.size();
  if (n > c) {
    if (it == map.end()) {
      StressTest t;
      t.name = key;
      t.concurrent_streams = n;
      it = map.emplace(key, std::move(t)).first;
    }
    StressTest& t = it->second;
    const bool numbered = tmpl.find("%d") != std::string::npos;
    for (std::uint64_t k = c; k < n; ++k) {
      const std::uint64_t i = free_stream_number(t);
      const std::string num = std::to_string(i);
      ostrivel::async::CancellationToken token;
      t.cancel_tokens.push_back(token);
      TestJob job;
      job.cancel_token = token;
      if (push) {
        const std::string url = normalise_push_url(protocol, replace_all(tmpl, "%d", num));
        asio::co_spawn(ex, run_stress_pusher(protocol, url, source, ctx.service_registry, ctx.stream_manager, token),
                       asio::detached);
        job.stream_path = push_job_path(url);
        job.job_type = PushJob{url, protocol};
      } else {
        const std::string url = numbered ? replace_all(tmpl, "%d", num) : tmpl;
        const std::string path = "stress/" + num;
        asio::co_spawn(ex,
                       run_stress_puller(protocol, path, url, ctx.service_registry, ctx.stream_manager, token, test_mode),
                       asio::detached);
        job.stream_path = path;
        job.job_type = PullJob{url, "", protocol};
      }
      job.id = fresh_job_id(*ctx.jobs);
      const auto id = job.id;
      {
        std::unique_lock gj(ctx.jobs->lock);
        ctx.jobs->map.emplace(id, std::move(job));
      }
      t.job_ids.push_back(id);
      t.stream_numbers.push_back(i);
    }
    t.concurrent_streams = n;
    if (push) log.info("Started push stress test with {} streams (added {} new)", n, n - c);
    else log.info("Started pull stress test with {} streams (added {} new) from {}", n, n - c, mask_url_secrets(tmpl));
  } else if (n < c) {
    StressTest& t = it->second;
    for (std::uint64_t k = 0; k < c - n; ++k) drop_last_stream(t, *ctx.jobs);
    t.concurrent_streams = n;
    log.info("Reduced {} stress test to {} streams (removed {})", word, n, c - n);
  }
  co_return json_reply(HttpResponse::ok(), json{{"code", 0}, {"data", data}, {"message", "success"}});
}

HttpResponse stop_stress(StressKind kind, const HandlerContext& ctx) {
  const bool push = kind == StressKind::Push;
  std::unique_lock g(ctx.stress_tests->lock);
  auto node = ctx.stress_tests->map.extract(push ? "stress_push" : "stress_pull");
  if (!node.empty()) {
    StressTest& t = node.mapped();
    std::size_t cancelled = 0;
    for (auto& token : t.cancel_tokens) {
      token.cancel();
      ++cancelled;
    }
    std::vector<TestJob> gone;
    {
      std::unique_lock gj(ctx.jobs->lock);
      for (auto id : t.job_ids) {
        auto j = ctx.jobs->map.extract(id);
        if (j.empty()) continue;
        if (j.mapped().cancel_token) j.mapped().cancel_token->cancel();
        gone.push_back(std::move(j.mapped()));
      }
    }
    log.info("Stopped all {} stress tests, cancelled {} tasks", push ? "push" : "pull", cancelled);
  }
  return json_reply(HttpResponse::ok(), json{{"code", 0}, {"message", "success"}});
}

HttpResponse stop_job(const HttpRequest& req, const HandlerContext& ctx) {
  const json body = body_value(req);
  std::optional<std::uint64_t> id;
  if (body.is_object()) {
    auto it = body.find("id");
    if (it != body.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
    else if (it != body.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) id = it->get<std::uint64_t>();
  }
  if (!id) return json_reply(HttpResponse::bad_request(), json{{"error", "Missing job id"}});
  TestJob gone;
  // The stress tests first, by the plugin's lock order: a stopped stress stream leaves its test
  // too, so that the counts say what runs and a later growth starts it again.
  std::unique_lock gs(ctx.stress_tests->lock);
  {
    std::unique_lock g(ctx.jobs->lock);
    auto node = ctx.jobs->map.extract(*id);
    if (node.empty()) return json_reply(HttpResponse::not_found(), json{{"error", "Job not found"}});
    gone = std::move(node.mapped());
    // Stopped before the answer says so: its token fires and its process is killed.
    gone.stop();
  }
  for (auto it = ctx.stress_tests->map.begin(); it != ctx.stress_tests->map.end(); ++it) {
    StressTest& t = it->second;
    const auto at = std::find(t.job_ids.begin(), t.job_ids.end(), *id);
    if (at == t.job_ids.end()) continue;
    const auto index = static_cast<std::size_t>(at - t.job_ids.begin());
    t.job_ids.erase(at);
    if (index < t.cancel_tokens.size()) {
      t.cancel_tokens[index].cancel();
      t.cancel_tokens.erase(t.cancel_tokens.begin() + static_cast<std::ptrdiff_t>(index));
    }
    if (index < t.stream_numbers.size()) t.stream_numbers.erase(t.stream_numbers.begin() + static_cast<std::ptrdiff_t>(index));
    t.concurrent_streams = t.job_ids.size();
    if (t.job_ids.empty()) ctx.stress_tests->map.erase(it);
    break;
  }
  return json_reply(HttpResponse::ok(), json{{"id", *id}, {"status", "stopped"}});
}

HttpResponse execute_cases(const HttpRequest& req, const HandlerContext& ctx, const asio::any_io_executor& ex) {
  const json body = body_value(req);
  std::vector<std::string> names;
  if (body.is_object()) {
    auto it = body.find("names");
    if (it != body.end() && it->is_array()) {
      for (const auto& n : *it) {
        if (n.is_string()) names.push_back(n.get<std::string>());
      }
    }
  }
  if (names.empty()) return envelope_error(HttpResponse::bad_request(), 400, "Missing test case names");
  // Nothing starts unless every name is a configured case: the reply must not say "started" of
  // a run that fails at once.
  std::vector<std::string> unknown;
  for (const auto& name : names)
    if (!ctx.config.cases.contains(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
      unknown.push_back(name);
  if (!unknown.empty()) {
    std::string list;
    for (const auto& name : unknown) list += (list.empty() ? "" : ", ") + name;
    return envelope_error(HttpResponse::bad_request(), 400, "Unknown test case names: " + list);
  }
  for (auto& name : names) {
    asio::co_spawn(ex, run_case_and_cleanup(ctx.config, std::move(name), ctx.jobs, ctx.integration_results, ctx.stream_manager),
                   asio::detached);
  }
  return json_reply(HttpResponse::ok(),
                    json{{"code", 0}, {"data", {{"started", true}}}, {"message", "Test cases started"}});
}

HttpResponse text_reply(HttpResponse r, std::string_view text) { return std::move(r).with_text(text); }

nlohmann::json envelope(json data) { return json{{"code", 0}, {"data", std::move(data)}, {"message", "success"}}; }

}  // namespace

std::optional<std::uint64_t> parse_stream_count(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// The GET routes (the read check already passed).
HttpResponse handle_get_request(const HttpRequest& req, const HandlerContext& ctx) {
  const std::string& p = req.path;
  if (p == "/") {
    std::shared_lock g(ctx.jobs->lock);
    json list = json::array();
    for (const auto& [id, j] : ctx.jobs->map) list.push_back(job_view(j));
    return json_reply(HttpResponse::ok(), json{{"count", list.size()}, {"jobs", std::move(list)}});
  }
  if (p == "/stress") {
    std::shared_lock g(ctx.stress_tests->lock);
    json list = json::array();
    for (const auto& [k, t] : ctx.stress_tests->map) list.push_back(stress_view(k, t));
    return json_reply(HttpResponse::ok(), json{{"count", list.size()}, {"tests", std::move(list)}});
  }
  if (p == "/integration") {
    std::shared_lock g(ctx.integration_results->lock);
    json list = json::array();
    for (const auto& [k, r] : ctx.integration_results->map) list.push_back(result_view(k, r));
    return json_reply(HttpResponse::ok(), json{{"count", list.size()}, {"tests", std::move(list)}});
  }
  if (p == "/cases" || p == "/api/cases") {
    json list = json::array();
    for (const auto& c : global_test_state()->list_cases(parse_test_case_filter(req.query))) list.push_back(to_json(c));
    return json_reply(HttpResponse::ok(), envelope(std::move(list)));
  }
  if (p == "/api/stress/count") {
    std::shared_lock g(ctx.stress_tests->lock);
    auto size_of = [&](const char* key) -> std::uint64_t {
      auto it = ctx.stress_tests->map.find(key);
      return it == ctx.stress_tests->map.end() ? 0 : it->second.job_ids.size();
    };
    return json_reply(HttpResponse::ok(),
                      envelope(json{{"pullCount", size_of("stress_pull")}, {"pushCount", size_of("stress_push")}}));
  }
  return text_reply(HttpResponse::not_found(), "Endpoint not found");
}

}  // namespace

asio::awaitable<HttpResponse> handle_post_request(HttpRequest req, HandlerContext ctx) {
  const std::string& p = req.path;
  const auto executor = co_await asio::this_coro::executor;
  if (p == "/api/cases/execute") co_return execute_cases(req, ctx, executor);
  if (p.starts_with("/api/stress/push/")) co_return co_await handle_stress(StressKind::Push, req, ctx);
  if (p.starts_with("/api/stress/pull/")) co_return co_await handle_stress(StressKind::Pull, req, ctx);
  if (p == "/api/stress/stop/push") co_return stop_stress(StressKind::Push, ctx);
  if (p == "/api/stress/stop/pull") co_return stop_stress(StressKind::Pull, ctx);
  if (p == "/stop") co_return stop_job(req, ctx);
  co_return text_reply(HttpResponse::not_found(), "Endpoint not found");
}

asio::awaitable<HttpResponse> TestHttpHandler::handle(HttpRequest req) {
  HandlerContext ctx = ctx_;
  if (req.method == "OPTIONS") {
    // The listings are read only by pages of configured origins; the pre-flight says so too.
    auto reply = HttpResponse::ok().with_text("");
    ostrivel::sdk::http::apply_guarded_cors(ctx.guard.get(), req, reply);
    if (reply.headers.contains("Access-Control-Allow-Origin"))
      reply.with_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
          .with_header("Access-Control-Allow-Headers", "Content-Type");
    co_return reply;
  }
  if (req.method == "POST") {
    // Acting routes: whatever the preflight says, the guard decides who may act.
    if (auto refused = ostrivel::sdk::http::refuse_act(ctx.guard.get(), req)) co_return std::move(*refused);
    co_return co_await handle_post_request(std::move(req), std::move(ctx));
  }
  if (req.method != "GET") {
    co_return text_reply(HttpResponse::method_not_allowed().with_header("Allow", "GET, POST, OPTIONS"),
                         "Method Not Allowed");
  }
  // The listings name the jobs' and cases' addresses with their credentials: the login when it
  // is on, and no page of another origin reads them.
  if (auto refused = ostrivel::sdk::http::refuse_read(ctx.guard.get(), req)) co_return std::move(*refused);
  auto reply = handle_get_request(req, ctx);
  ostrivel::sdk::http::apply_guarded_cors(ctx.guard.get(), req, reply);
  co_return reply;
}

}  // namespace plugin_test
