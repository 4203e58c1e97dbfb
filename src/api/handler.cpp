/*
 * Routes management API requests to their handlers and builds the replies that need no module of
 * their own. A request is matched against an ordered table, judged by check_access, has the rest
 * of its path checked or decoded as its route asks, and then runs in one large switch. A path the
 * table does not match goes to the bridge, or gets 404 when the bridge has no answer. The root
 * document takes a shorter way: it is built once and can be sent without a coroutine. The
 * ApiContext is shared and constant, so request handling keeps no state of its own here.
 */
#include "api/handler.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/publisher_tracks/stream_list.hpp"
#include "http/handlers/system.hpp"
#include "http/prepared_reply.hpp"
#include "api/access.hpp"
#include "api/methods.hpp"
#include "api/addresses.hpp"
#include "api/alarm.hpp"
#include "api/device.hpp"
#include "api/proxy.hpp"
#include "api/recording.hpp"
#include "api/stream.hpp"
#include "api/system.hpp"
#include "manager/stream/stream_manager.hpp"
#include "base/strings.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using nlohmann::json;

namespace {

// Reported by the root, healthcheck and sysinfo replies alike, so one change here moves the three
// together.
constexpr const char* kVersion = "6.0.0";
constexpr const char* kBuildDate = "20260430";

// Each value names one case of run_route. A new route needs an entry here, a line in kRoutes and a
// case; without the case it passes the access check and then gets the 404 at the end of the
// switch.
enum class R {
  VideoSnap, AudioSnap, PullList, PushList, PullAdd, PushAdd, PullUpdate, PushUpdate, PullRemove, PushRemove,
  PullProxyAdd, PushProxyAdd, ConfigFile, RecordDelete,
  PullProxyUpdate, PullProxyDelete, PushProxyUpdate, PushProxyDelete,
  StreamInfoPath, Secret, Subscribers, Speed, Seek, SubscriberStop, DeviceAdd, DeviceUpdate, DeviceRemove, EventList, Catalog, AlarmList, PullProxyStart, PullProxyStop, PushProxyStart, Shutdown, Restart, PushProxyStop,
  Root, StreamList, StreamInfoQuery, Healthcheck, Summary, Streams, Plugins, Sysinfo,
};

// What handle_api_request does with the text after a prefix. ProxyId, StreamPath and RawStreamPath
// refuse an empty rest; StreamPath and Decoded undo percent escapes; Raw hands the text over
// untouched, even when empty.
enum class Tail { None, Raw, RawStreamPath, Decoded, ProxyId, StreamPath };

// One line of the table. The views point at string literals, so they stay valid for the life of
// the process, also in the copies route_table gives out.
struct Route {
  std::string_view method;  // empty: any method
  std::string_view path;
  bool prefix;
  R id;
  Tail tail;
  // Passed to check_access and reported by head_check. It follows what the route does and not its
  // method: a GET that acts must carry true, or it would be judged as a plain read.
  bool changes_state;
};

// Tested in this order; the first match wins. Routes not listed here are the bridge's.
const Route kRoutes[] = {
    // Diagnostics, answered for any method.
    {{}, "/videotrack/snap/", true, R::VideoSnap, Tail::Raw, false},
    {{}, "/audiotrack/snap/", true, R::AudioSnap, Tail::Raw, false},
    {"GET", "/proxy/pull/list", false, R::PullList, Tail::None, false},
    {"GET", "/proxy/push/list", false, R::PushList, Tail::None, false},
    {"POST", "/proxy/pull/add", false, R::PullAdd, Tail::None, true},
    {"POST", "/proxy/push/add", false, R::PushAdd, Tail::None, true},
    {"POST", "/proxy/pull/update", false, R::PullUpdate, Tail::None, true},
    {"POST", "/proxy/push/update", false, R::PushUpdate, Tail::None, true},
    {"POST", "/proxy/pull/remove/", true, R::PullRemove, Tail::ProxyId, true},
    {"POST", "/proxy/push/remove/", true, R::PushRemove, Tail::ProxyId, true},
    {"POST", "/pull-proxy/add", false, R::PullProxyAdd, Tail::None, true},
    {"POST", "/push-proxy/add", false, R::PushProxyAdd, Tail::None, true},
    {"POST", "/config/file", false, R::ConfigFile, Tail::None, true},
    {"DELETE", "/record/delete", false, R::RecordDelete, Tail::None, true},
    // These four answer every method, so a GET changes state too.
    {{}, "/pull-proxy/update/", true, R::PullProxyUpdate, Tail::ProxyId, true},
    {{}, "/pull-proxy/delete/", true, R::PullProxyDelete, Tail::ProxyId, true},
    {{}, "/push-proxy/update/", true, R::PushProxyUpdate, Tail::ProxyId, true},
    {{}, "/push-proxy/delete/", true, R::PushProxyDelete, Tail::ProxyId, true},
    {"GET", "/stream/info/", true, R::StreamInfoPath, Tail::StreamPath, false},
    // Minting a signed publish or play secret is an act.
    {"GET", "/secret/", true, R::Secret, Tail::Raw, true},
    {"GET", "/subscribers/", true, R::Subscribers, Tail::RawStreamPath, false},
    {"POST", "/stream/speed/", true, R::Speed, Tail::Decoded, true},
    {"POST", "/stream/seek/", true, R::Seek, Tail::Decoded, true},
    {"POST", "/subscriber/stop/", true, R::SubscriberStop, Tail::Raw, true},
    {"POST", "/device/add", false, R::DeviceAdd, Tail::None, true},
    {"POST", "/device/update", false, R::DeviceUpdate, Tail::None, true},
    {"POST", "/device/remove/", true, R::DeviceRemove, Tail::Raw, true},
    {"GET", "/record/event-list", false, R::EventList, Tail::None, false},
    {"GET", "/record/catalog", false, R::Catalog, Tail::None, false},
    {"GET", "/alarm/list", false, R::AlarmList, Tail::None, false},
    {"POST", "/pull-proxy/start/", true, R::PullProxyStart, Tail::ProxyId, true},
    {"POST", "/pull-proxy/stop/", true, R::PullProxyStop, Tail::ProxyId, true},
    {"POST", "/push-proxy/start/", true, R::PushProxyStart, Tail::ProxyId, true},
    {"POST", "/shutdown", false, R::Shutdown, Tail::None, true},
    {"POST", "/restart", false, R::Restart, Tail::None, true},
    {"POST", "/push-proxy/stop/", true, R::PushProxyStop, Tail::ProxyId, true},
    {"GET", "/", false, R::Root, Tail::None, false},
    {"GET", "/stream/list", false, R::StreamList, Tail::None, false},
    {"GET", "/stream/info", false, R::StreamInfoQuery, Tail::None, false},
    {"GET", "/healthcheck", false, R::Healthcheck, Tail::None, false},
    {"GET", "/summary", false, R::Summary, Tail::None, false},
    {"GET", "/streams", false, R::Streams, Tail::None, false},
    {"GET", "/plugins", false, R::Plugins, Tail::None, false},
    {"GET", "/sysinfo", false, R::Sysinfo, Tail::None, false},
};

// The route pointer refers to the static table and stays valid across suspensions. The tail is a
// copy, so it does not depend on the path it was cut from.
struct Match {
  const Route* route;
  std::string tail;
};

std::optional<Match> match_route(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    // A wrong method only skips the line, so a known path asked with another method is no match at
    // all: POST "/stream/list" goes to the bridge, and no 405 is made here.
    if (!r.method.empty() && method != r.method) continue;
    // The prefixes end in a slash, so "/proxy/pull/remove/7" matches with the tail "7", while
    // "/proxy/pull/remove" does not match. An exact route cuts at the end of the path and leaves
    // an empty tail.
    if (r.prefix ? path.starts_with(r.path) : path == r.path)
      return Match{&r, std::string(path.substr(r.prefix ? r.path.size() : path.size()))};
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative marks a character that is no hex digit; decode_stream_path then keeps the escape as
  // it was written.
  return -1;
}

HttpResponse plain(std::uint16_t status, std::string_view text) {
  HttpResponse r(status, std::string(sdk::http::reason_phrase(status)));
  return std::move(r).with_text(text);
}

// Works in two passes: the walk only collects the stream handles, and the publishers are read
// after it has returned. No publisher is therefore read from inside the manager's callback.
std::vector<core::publisher_tracks::StreamListRecord> collect_streams(manager::stream::StreamManager& sm) {
  std::vector<manager::stream::SharedStream> streams;
  sm.for_each_stream([&](const manager::stream::SharedStream& s) { streams.push_back(s); });
  std::vector<core::publisher_tracks::StreamListRecord> out;
  out.reserve(streams.size());
  for (const auto& s : streams) {
    // The read handle lives for one turn of the loop, so one publisher is held at a time.
    auto g = s->publisher->read();
    out.push_back(core::publisher_tracks::collect_stream_record(s->path, *g, s->created_wall));
  }
  return out;
}

// Collects a record of every stream and compares the path exactly, so the cost grows with the
// number of streams and not with the one asked for.
HttpResponse stream_info(manager::stream::StreamManager& sm, const std::string& path) {
  for (const auto& rec : collect_streams(sm))
    if (rec.path == path) return sdk::http::json_response(HttpResponse::ok(), stream_to_json(rec));
  return sdk::http::json_error(404, "Stream not found");
}

// Never fails: a missing, empty, malformed or out-of-range value gives the fallback. "-5" gives -5
// and "+7" gives 7, while "+", "12a" and "3000000000" give the fallback.
std::int32_t query_int(const HttpRequest& req, std::string_view name, std::int32_t fallback) {
  auto v = req.query_param(name);
  if (!v || v->empty()) return fallback;
  std::string_view t = *v;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return fallback;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n cannot overflow however long the text is. The bound is one
    // above INT32_MAX because the sign is applied later and "-2147483648" must get through.
    if (n > 2147483648LL) return fallback;
  }
  if (neg) n = -n;
  // Turns away the one positive value the loop lets pass, 2147483648.
  if (n > INT32_MAX || n < INT32_MIN) return fallback;
  return static_cast<std::int32_t>(n);
}

json plugin_objects(const ApiContext& ctx) { return plugin_entries_to_json(ctx); }

unsigned cpu_count(const ApiContext& ctx) {
  if (ctx.cpus != 0) return ctx.cpus;
  // hardware_concurrency may return 0 when the count is not known; the reply then says 1, so the
  // result is never 0.
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Finds the running executable through /proc and gives 0 when either step fails. That includes a
// binary deleted while it runs, as Linux then appends " (deleted)" to the link's target.
std::uint64_t binary_size() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 0;
  auto size = std::filesystem::file_size(exe, ec);
  return ec ? 0 : size;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

json healthcheck(const ApiContext& ctx) {
  json enabled = json::array(), disabled = json::array();
  for (const auto& p : ctx.plugins) {
    // Plugins are sorted by their state at this moment, so one whose server task failed after
    // start-up moves to the disabled list with the task's error as its reason.
    if (p.enabled_now()) {
      enabled.push_back({{"name", p.name}, {"version", p.version}, {"description", p.description}});
    } else {
      auto reason = p.disable_reason_now();
      disabled.push_back({{"name", p.name}, {"version", p.version}, {"disableReason", reason ? json(*reason) : json(nullptr)}});
    }
  }
  json listeners = json::array();
  for (const auto& l : ctx.listeners)
    listeners.push_back({{"name", l.name}, {"address", l.address}, {"protocol", l.protocol}, {"status", l.status_now()}});
  // Without a database the same four keys are sent with neutral values, so clients need not test
  // for the object.
  json db = ctx.database ? json{{"type", ctx.database->type},
                                {"dsn", ctx.database->dsn},
                                {"enabled", ctx.database->enabled},
                                {"migrated", ctx.database->migrated}}
                         : json{{"type", "none"}, {"dsn", ""}, {"enabled", false}, {"migrated", false}};
  const auto now = now_ms();
  // Whole seconds, rounded down: start 10000 and now 72500 give 62. An unset start, or a clock now
  // behind it, gives 0, where the unsigned subtraction would wrap.
  const std::uint64_t uptime = ctx.start_time_ms == 0 || now < ctx.start_time_ms ? 0 : (now - ctx.start_time_ms) / 1000;
  return json{{"version", kVersion},
              {"gccVersion", __VERSION__},
              {"compileTime", kBuildDate},
              {"startTime", ctx.start_time_ms},
              {"uptime", uptime},
              {"os", "linux"},
              {"arch", "x86_64"},
              {"cpus", cpu_count(ctx)},
              {"binarySize", binary_size()},
              {"listeners", listeners},
              {"enabledPlugins", enabled},
              {"disabledPlugins", disabled},
              {"database", db},
              {"features", json::array({"grpc", "static-plugins", "flv", "test"})}};
}

// The same document for every caller: serialised once, its bytes shared by every reply.
const std::shared_ptr<const HttpResponse>& shared_root_reply() {
  // Initialised on the first call; the language makes concurrent first callers wait for it. The
  // object is const and must stay so, since many replies share it.
  static const std::shared_ptr<const HttpResponse> root = std::make_shared<const HttpResponse>(sdk::http::json_response(
      HttpResponse::ok(),
      json{{"name", "Ostrivel"}, {"version", kVersion}, {"description", "High-performance streaming media server"}}));
  return root;
}

// Copies the shared reply, because a coroutine's caller receives a response of its own that it may
// change.
HttpResponse root_reply() { return *shared_root_reply(); }

// Takes the context, route and request by reference, so the caller must keep them alive until the
// result has been awaited. handle_api_request does so by holding them in its own frame, or in the
// static table. The access check and the tail checks are already done when this runs.
boost::asio::awaitable<HttpResponse> run_route(const std::shared_ptr<const ApiContext>& ctx, const Route& route,
                                               std::string tail, HttpRequest& req) {
  // Dereferenced before the switch, so the context needs a stream manager even for routes that do
  // not use it.
  auto& sm = *ctx->stream_manager;
  switch (route.id) {
    case R::VideoSnap: co_return track_snapshot(sm, tail, true);
    case R::AudioSnap: co_return track_snapshot(sm, tail, false);
    case R::PullList: co_return proxy_pull_list(sm);
    case R::PushList: co_return proxy_push_list(sm);
    case R::PullAdd: {
      // An awaitable can only be moved, hence the std::move when the named op is awaited. The
      // request and the tail stay in place until op is finished.
      auto op = proxy_pull_add(sm, req);
      co_return co_await std::move(op);
    }
    case R::PushAdd: {
      auto op = proxy_push_add(sm, req);
      co_return co_await std::move(op);
    }
    case R::PullUpdate: co_return proxy_pull_update(sm, req);
    case R::PushUpdate: co_return proxy_push_update(sm, req);
    case R::PullRemove: {
      // ProxyId routes reach their handler with a tail that is not empty, but nothing here has
      // checked that it is a number.
      auto op = proxy_pull_remove(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PushRemove: {
      auto op = proxy_push_remove(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PullProxyAdd: {
      auto op = pull_proxy_add(sm, req);
      co_return co_await std::move(op);
    }
    case R::PushProxyAdd: {
      auto op = push_proxy_add(sm, req);
      co_return co_await std::move(op);
    }
    case R::PullProxyUpdate: co_return pull_proxy_update(sm, req, tail);
    case R::PushProxyUpdate: co_return push_proxy_update(sm, req, tail);
    case R::PullProxyDelete: {
      auto op = pull_proxy_delete(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PushProxyDelete: {
      auto op = push_proxy_delete(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PullProxyStart: {
      auto op = pull_proxy_start(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PullProxyStop: {
      auto op = pull_proxy_stop(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PushProxyStart: {
      auto op = push_proxy_start(sm, tail);
      co_return co_await std::move(op);
    }
    case R::PushProxyStop: {
      auto op = push_proxy_stop(sm, tail);
      co_return co_await std::move(op);
    }
    case R::ConfigFile: {
      // The three hooks are passed on as they are and may be unset, which means the question is
      // not judged.
      auto op = config_file_replace(req, ctx->ignored_in_file, ctx->refuse_file, ctx->file_warnings);
      co_return co_await std::move(op);
    }
    case R::RecordDelete: {
      // The pool is null when the server runs without a database, so delete_record must be ready
      // for that.
      auto op = delete_record(ctx->db_pool, req);
      co_return co_await std::move(op);
    }
    // Shutdown and restart take the same way and differ only in the status handed on, 0 and 1.
    case R::Shutdown: co_return end_process_reply(*ctx, 0);
    case R::Restart: co_return end_process_reply(*ctx, 1);
    case R::StreamInfoPath: co_return stream_info(sm, tail);
    case R::Secret: co_return stream_secret(sm, ctx->access, req, tail);
    // This path is still percent-encoded: the table marks the route RawStreamPath, unlike the
    // stream info route.
    case R::Subscribers: co_return list_subscribers(sm, req, tail);
    case R::Speed: co_return set_stream_speed(sm, req, tail);
    case R::Seek: co_return seek_stream(sm, req, tail);
    case R::SubscriberStop: co_return stop_subscriber(sm, tail);
    case R::DeviceAdd: co_return add_device(req);
    case R::DeviceUpdate: co_return update_device(req);
    // "/device/remove/" with nothing behind it does get here, as Raw tails are not checked;
    // remove_device answers it with 400.
    case R::DeviceRemove: co_return remove_device(tail);
    case R::EventList: co_return record_event_list(req);
    case R::Catalog: co_return record_catalog(req);
    case R::AlarmList: co_return alarm_list(req);
    case R::Root: co_return root_reply();
    case R::StreamList: {
      const auto page_num = query_int(req, "pageNum", 1), page_size = query_int(req, "pageSize", 20);
      json data = json::array();
      for (const auto& rec : collect_streams(sm)) data.push_back(stream_to_json(rec));
      // Counted before data is moved into the reply; the order inside one expression would not be
      // as plain.
      const auto total = data.size();
      co_return sdk::http::json_response(HttpResponse::ok(), json{{"code", 0},
                                                                   {"message", "success"},
                                                                   {"data", std::move(data)},
                                                                   {"total", total},
                                                                   {"pageNum", page_num},
                                                                   {"pageSize", page_size}});
    }
    case R::StreamInfoQuery: {
      auto path = req.query_param("path");
      // Only a missing parameter gets 400. An empty one goes on to the search, like any other
      // path.
      if (!path) co_return plain(400, "Missing path parameter");
      co_return stream_info(sm, *path);
    }
    case R::Healthcheck: co_return sdk::http::json_response(HttpResponse::ok(), healthcheck(*ctx));
    case R::Summary: {
      // Without a summary cache the reply is an empty object with status 200, not an error.
      if (!ctx->summary_cache) co_return sdk::http::json_response(HttpResponse::ok(), json::object());
      auto summary = build_summary_json(ctx->streams.get(), *ctx->summary_cache);
      co_return sdk::http::json_response(HttpResponse::ok(), *summary);
    }
    case R::Streams: {
      json paths = json::array();
      sm.for_each_stream([&](const manager::stream::SharedStream& s) { paths.push_back(s->path); });
      // Must come before the move below, which leaves paths without its content.
      const auto count = paths.size();
      co_return sdk::http::json_response(HttpResponse::ok(), json{{"streams", std::move(paths)}, {"count", count}});
    }
    case R::Plugins:
      co_return sdk::http::json_response(HttpResponse::ok(), json{{"plugins", plugin_objects(*ctx)}});
    case R::Sysinfo: {
      std::string public_ip = ctx->public_ip;
      // A configured address wins and costs nothing. Otherwise the lookup is awaited on each
      // request, as the constant context has no place to keep its result.
      if (public_ip.empty() && ctx->lookup_public_ip) {
        auto op = ctx->lookup_public_ip();
        public_ip = co_await std::move(op);
      }
      co_return sdk::http::json_success(json{{"version", kVersion},
                                             {"startTime", ctx->start_time_ms},
                                             {"localIP", ctx->local_ip},
                                             {"publicIP", public_ip},
                                             {"os", "linux"},
                                             {"arch", "x86_64"},
                                             {"gccVersion", __VERSION__},
                                             {"cpus", cpu_count(*ctx)},
                                             {"plugins", plugin_objects(*ctx)}});
    }
  }
  // Each present value of R returns from its case, so this is reached only by a value added
  // without one.
  co_return plain(404, "API endpoint not found");
}

}  // namespace

// Exposes the matching rules and the state flag in table order, which matters to a reader since
// the first match wins. The handler id and tail kind stay private.
std::vector<RouteEntry> route_table() {
  std::vector<RouteEntry> out;
  for (const auto& r : kRoutes) out.push_back({r.method, r.path, r.prefix, r.changes_state});
  return out;
}

// Undoes percent escapes in one pass: "live%2Fcam" becomes "live/cam" and "%252F" becomes "%2F",
// not "/". A plus sign stays a plus sign.
std::string decode_stream_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape needs two more characters: in "a%2" the percent sign is kept as text. The same
    // happens with "%zz", whose digits are not hex.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  // Either the whole decoded text is used or none of it: "cam%FF" decodes to a byte that is not
  // UTF-8, so "cam%FF" itself comes back.
  if (!sdk::http::is_valid_utf8(out)) return std::string(raw);
  return out;
}

json stream_to_json(const core::publisher_tracks::StreamListRecord& rec) {
  // Sent as a string of milliseconds since the epoch; a time before the epoch gives an empty
  // string.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rec.start_time.time_since_epoch()).count();
  json o{{"path", rec.path},
         {"state", static_cast<std::int32_t>(rec.state)},
         {"subscribers", static_cast<std::int32_t>(rec.subscribers)},
         {"startTime", ms < 0 ? std::string() : std::to_string(ms)},
         {"pluginName", rec.plugin_name},
         {"type", rec.publisher_type},
         {"meta", rec.meta},
         {"isPaused", rec.is_paused},
         {"gop", rec.gop},
         {"speed", rec.speed},
         {"bufferTime", rec.buffer_time_ms},
         {"stopOnIdle", rec.stop_on_idle},
         {"recording", json::array()}};
  // The track keys are left out when the stream lacks that track, not sent as null, so clients
  // must test for them.
  if (rec.video)
    o["videoTrack"] = json{{"codec", rec.video->codec}, {"width", rec.video->width}, {"height", rec.video->height},
                           {"bps", rec.video->bps},     {"bpsOut", 0},              {"fps", rec.video->fps},
                           {"gop", rec.video->gop}};
  if (rec.audio)
    o["audioTrack"] = json{{"codec", rec.audio->codec}, {"sampleRate", rec.audio->sample_rate},
                           {"channels", rec.audio->channels}, {"bps", rec.audio->bps},
                           {"bpsOut", 0},                     {"fps", rec.audio->fps}};
  return o;
}

// Context and request are taken by value so that the coroutine's frame owns them: it may be
// suspended long after its caller has returned.
boost::asio::awaitable<HttpResponse> handle_api_request(std::shared_ptr<const ApiContext> ctx, HttpRequest req) {
  // "/api" and "/api/" are both the root.
  const std::string path = req.path.empty() ? "/" : req.path;
  // The root is asked most (health probes, load balancers): it reads nothing, so only the read
  // rule applies, and no route before it in the table matches "/".
  if (path == "/" && req.method == "GET") {
    // check_access gives a finished refusal or nothing; the root is judged as a read.
    if (auto refused = check_access(ctx->access, req, false)) co_return std::move(*refused);
    co_return root_reply();
  }
  // Matching comes first only because the access rule needs the route's flag; nothing is run or
  // decoded yet.
  auto m = match_route(req.method, path);
  // With the login on nothing passes without it, the hand-off included; with it off, only what
  // changes state is held to loopback callers. Unmatched paths may change state through the bridge.
  const bool changes_state = m ? m->route->changes_state : (req.method != "GET" && req.method != "HEAD");
  // Stands before the tail checks and the bridge, so a refused caller gets the refusal and never
  // learns whether the rest of the path was valid.
  if (auto refused = check_access(ctx->access, req, changes_state)) co_return std::move(*refused);

  if (!m) {
    std::optional<HttpResponse> reply;
    // An unset bridge and a bridge that returns nothing end in the same 404.
    if (ctx->bridge) {
      std::string authorization;
      // Header names are compared without regard to case. Should the header occur more than once,
      // the last value is the one passed on; without it the string stays empty.
      for (const auto& [name, value] : req.headers)
        if (base::ascii_iequals(name, "authorization")) authorization = value;
      // Copies the request's fields and does not move them, as the CORS step after the bridge's
      // answer still reads the request.
      BridgeCall call{req.method, path, req.query, req.body.to_string(), std::move(authorization)};
      auto op = ctx->bridge(std::move(call));
      reply = co_await std::move(op);
    }
    HttpResponse out = reply ? std::move(*reply) : plain(404, "API endpoint not found");
    // What the configuration holds (the file's text among it) is for the server's own pages and
    // the configured CORS origins only, as every configuration read answers.
    if (base::starts_with(path, "/config/")) sdk::http::apply_guarded_cors(ctx->access.guard.get(), req, out);
    co_return out;
  }
  // Takes the text out of the match; the route pointer beside it is still used below.
  std::string tail = std::move(m->tail);
  switch (m->route->tail) {
    case Tail::ProxyId:
      if (tail.empty()) co_return sdk::http::json_error(400, "Invalid proxy ID");
      break;
    case Tail::StreamPath:
      // Tested before decoding, so "/stream/info/" is answered here and does not become a search
      // for an empty path.
      if (tail.empty()) co_return plain(400, "Missing stream path");
      tail = decode_stream_path(tail);
      break;
    case Tail::RawStreamPath:
      if (tail.empty()) co_return plain(400, "Missing stream path");
      break;
    // No emptiness check for these: the speed and seek handlers may receive an empty tail.
    case Tail::Decoded: tail = decode_stream_path(tail); break;
    default: break;
  }
  // ctx and req live in this frame until op has been awaited, which is what run_route's reference
  // parameters rely on.
  auto op = run_route(ctx, *m->route, std::move(tail), req);
  co_return co_await std::move(op);
}

namespace {
// The request's own coroutine is the handler's: no frame of a wrapper in between. The coroutine
// holds the context and the request itself, so it does not depend on this object. The root, once
// the read rule lets the caller in, is a fixed reply the server sends without the coroutine.
class ApiHandler final : public sdk::http::PluginHttpHandler, public http::PreparedReplies {
 public:
  explicit ApiHandler(std::shared_ptr<const ApiContext> ctx) : ctx_(std::move(ctx)) {}
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) override {
    return handle_api_request(ctx_, std::move(request));
  }
  // Every route is judged before it runs, as handle_api_request does.
  sdk::http::HeadCheck head_check(std::string_view method, std::string_view sub_path) const override {
    // Only the method and path are known here, and an empty path counts as the root. The flag has
    // to be worked out by the same rule as in handle_api_request, or the two would judge one
    // request differently: GET "/secret/x" is an act by its table line, an unmatched PUT is one by
    // its method, and an unmatched GET is a read.
    auto m = match_route(method, sub_path.empty() ? std::string_view("/") : sub_path);
    const bool changes_state = m ? m->route->changes_state : (method != "GET" && method != "HEAD");
    return changes_state ? sdk::http::HeadCheck::Act : sdk::http::HeadCheck::Read;
  }
  const std::shared_ptr<const HttpResponse>* prepared_reply(const HttpRequest& request) const override {
    if (request.method != "GET" || (!request.path.empty() && request.path != "/")) return nullptr;
    // A caller who is refused gets no prepared reply; handle then judges the request again and
    // produces the refusal itself.
    if (check_access(ctx_->access, request, false)) return nullptr;
    // The address is that of the function's static pointer, so it outlives the call and this
    // handler.
    return &shared_root_reply();
  }

 private:
  // Each call of handle copies this pointer into its coroutine, which keeps the context alive even
  // if the handler is destroyed first.
  std::shared_ptr<const ApiContext> ctx_;
};
}  // namespace

std::shared_ptr<sdk::http::PluginHttpHandler> make_api_handler(std::shared_ptr<const ApiContext> ctx) {
  return std::make_shared<ApiHandler>(std::move(ctx));
}

}  // namespace ostrivel::api
