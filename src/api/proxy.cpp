/*
 * Serves the pull and push proxy routes in two JSON dialects, an administration one in camelCase
 * and one in snake_case, over the same proxy tables of the stream manager. A request body is read
 * against a shape, turned into a record, and handed to templates that reach the pull or push table
 * through PullTable or PushTable. Helpers return either a value or a finished error reply, and the
 * caller passes such a reply on unchanged. Starting and stopping go through the runner when the
 * manager has one, and edits are refused while the proxy runs.
 */
#include "api/proxy.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "sdk/util/mask.hpp"
#include "http/handlers/system.hpp"
#include "api/body.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using manager::stream::ProxyManager;
using manager::stream::ProxyProtocol;
using manager::stream::ProxyStatus;
using manager::stream::PullProxyRecord;
using manager::stream::PushProxyRecord;
using nlohmann::json;
using sdk::http::json_error;

namespace {

// The keys here must match those pull_proxy_add looks up, since the handler reads the parsed body
// by the same literal names.
const BodyShape kAddPull{"AddPullProxyRequest",
                        {{"name", FieldKind::String, true, false},
                         {"url", FieldKind::String, true, false},
                         {"stream_path", FieldKind::String, true, false},
                         {"type", FieldKind::String, false, true},
                         {"auto_start", FieldKind::Bool, false, false},
                         {"reconnect", FieldKind::Bool, false, false},
                         {"reconnect_interval", FieldKind::U64, false, false},
                         {"options", FieldKind::Object, false, false}}};
const BodyShape kAddPush{"AddPushProxyRequest",
                        {{"name", FieldKind::String, true, false},
                         {"source_path", FieldKind::String, true, false},
                         {"target_url", FieldKind::String, true, false},
                         {"type", FieldKind::String, false, true},
                         {"auto_start", FieldKind::Bool, false, false},
                         {"reconnect", FieldKind::Bool, false, false},
                         {"reconnect_interval", FieldKind::U64, false, false},
                         {"options", FieldKind::Object, false, false}}};
// Has neither "type" nor "auto_start": a snake_case update leaves both as they are in the stored
// record.
const BodyShape kUpdatePull{"UpdatePullProxyRequest",
                           {{"name", FieldKind::String},
                            {"url", FieldKind::String},
                            {"stream_path", FieldKind::String},
                            {"reconnect", FieldKind::Bool},
                            {"reconnect_interval", FieldKind::U64},
                            {"options", FieldKind::Object}}};
const BodyShape kUpdatePush{"UpdatePushProxyRequest",
                           {{"name", FieldKind::String},
                            {"source_path", FieldKind::String},
                            {"target_url", FieldKind::String},
                            {"reconnect", FieldKind::Bool},
                            {"reconnect_interval", FieldKind::U64},
                            {"options", FieldKind::Object}}};
// Used by the administration add and update alike. Only the update reads "ID"; the add takes its
// id from the table.
const BodyShape kAdminPull{"AdminPullProxyBody",
                          {{"ID", FieldKind::U64},
                           {"name", FieldKind::String, true, false},
                           {"pullURL", FieldKind::String, true, false},
                           {"streamPath", FieldKind::String},
                           {"type", FieldKind::String},
                           {"pullOnStart", FieldKind::Bool},
                           {"stopOnIdle", FieldKind::Bool},
                           {"audio", FieldKind::Bool},
                           {"recordPath", FieldKind::String},
                           {"description", FieldKind::String}}};
const BodyShape kAdminPush{"AdminPushProxyBody",
                          {{"ID", FieldKind::U64},
                           {"name", FieldKind::String, true, false},
                           {"pushURL", FieldKind::String, true, false},
                           {"streamPath", FieldKind::String},
                           {"type", FieldKind::String},
                           {"pushOnStart", FieldKind::Bool},
                           {"audio", FieldKind::Bool},
                           {"description", FieldKind::String}}};

// The table gives no status for an id it does not know, and that is shown as Offline. The numeric
// form below follows the same rule.
const char* status_name(std::optional<ProxyStatus> s) {
  return manager::stream::status_name(s.value_or(ProxyStatus::Offline));
}

std::uint32_t status_number(std::optional<ProxyStatus> s) {
  return manager::stream::status_number(s.value_or(ProxyStatus::Offline));
}

// An unknown proxy counts as not running, so callers need no separate existence test before
// asking.
bool running(std::optional<ProxyStatus> s) { return s && manager::stream::is_running(*s); }

// The snake_case "type": the variant names exactly.
std::optional<ProxyProtocol> protocol_variant(const std::string& t) {
  // Case matters here: "Rtmp" matches but "rtmp" gives nothing, which snake_protocol turns into an
  // error reply.
  if (t == "Rtmp") return ProxyProtocol::Rtmp;
  if (t == "Rtsp") return ProxyProtocol::Rtsp;
  if (t == "Srt") return ProxyProtocol::Srt;
  if (t == "Hls") return ProxyProtocol::Hls;
  if (t == "Flv") return ProxyProtocol::Flv;
  if (t == "WebRtc") return ProxyProtocol::Webrtc;
  if (t == "Mp4") return ProxyProtocol::Mp4;
  return std::nullopt;
}

// Lower-cases first, so "RTMP" and "rtmp" give the same result. The cast carries the number over
// as it is, so parse_protocol and ProxyProtocol must number the protocols alike.
ProxyProtocol protocol_from_name(const std::string& t) {
  return static_cast<ProxyProtocol>(http::parse_protocol(base::to_lower(t)));
}

// The fallback stands in for an absent key only. A key that is present is converted, and nlohmann
// throws when the JSON type does not fit, so use this, flag and number only on bodies already read
// against a shape.
std::string text(const json& b, const char* key, std::string fallback = {}) {
  auto it = b.find(key);
  return it == b.end() ? fallback : it->get<std::string>();
}
bool flag(const json& b, const char* key, bool fallback) {
  auto it = b.find(key);
  return it == b.end() ? fallback : it->get<bool>();
}
std::uint64_t number(const json& b, const char* key, std::uint64_t fallback) {
  auto it = b.find(key);
  return it == b.end() ? fallback : it->get<std::uint64_t>();
}

// What the handlers need of one proxy table; the pull and push routes differ only in these.
struct PullTable {
  using Record = PullProxyRecord;
  static constexpr const char* kNotFound = "Pull proxy not found";
  static std::optional<Record> get(ProxyManager& pm, std::uint64_t id) { return pm.get_pull_proxy(id); }
  static std::optional<ProxyStatus> status(ProxyManager& pm, std::uint64_t id) { return pm.pull_proxy_exists(id); }
  static auto add(ProxyManager& pm, Record r) { return pm.add_pull_proxy(std::move(r)); }
  static auto update(ProxyManager& pm, std::uint64_t id, Record r) { return pm.update_pull_proxy(id, std::move(r)); }
  static auto remove(ProxyManager& pm, std::uint64_t id) { return pm.remove_pull_proxy(id); }
  // With a runner the start is left to it and its result is returned; without one only the table's
  // own start call is made.
  static Task<Result<void, manager::stream::MediaError>> start(ProxyManager& pm, std::uint64_t id) {
    if (auto runner = pm.runner()) co_return co_await runner->start(id);
    co_return pm.start_pull_proxy(id);
  }
  // The result is dropped on purpose: stop_proxy works out from the earlier status and the runner
  // whether anything was running.
  static void stop_table(ProxyManager& pm, std::uint64_t id) { (void)pm.stop_pull_proxy(id); }
};

struct PushTable {
  using Record = PushProxyRecord;
  static constexpr const char* kNotFound = "Push proxy not found";
  static std::optional<Record> get(ProxyManager& pm, std::uint64_t id) { return pm.get_push_proxy(id); }
  static std::optional<ProxyStatus> status(ProxyManager& pm, std::uint64_t id) { return pm.push_proxy_exists(id); }
  static auto add(ProxyManager& pm, Record r) { return pm.add_push_proxy(std::move(r)); }
  static auto update(ProxyManager& pm, std::uint64_t id, Record r) { return pm.update_push_proxy(id, std::move(r)); }
  static auto remove(ProxyManager& pm, std::uint64_t id) { return pm.remove_push_proxy(id); }
  // Mirrors the pull side but calls start_push. Stopping has no such split, as stop_proxy uses one
  // runner call for both tables.
  static Task<Result<void, manager::stream::MediaError>> start(ProxyManager& pm, std::uint64_t id) {
    if (auto runner = pm.runner()) co_return co_await runner->start_push(id);
    co_return pm.start_push_proxy(id);
  }
  static void stop_table(ProxyManager& pm, std::uint64_t id) { (void)pm.stop_push_proxy(id); }
};

// Whether something was running.
template <class T>
Task<bool> stop_proxy(ProxyManager& pm, std::uint64_t id) {
  // Must be read before the stops below, which may change the status the answer depends on.
  bool was = running(T::status(pm, id));
  if (auto runner = pm.runner()) {
    const bool stopped = co_await runner->stop(id);
    // Either source is enough: a table status of not running with a runner that did stop something
    // still gives true.
    was = stopped || was;
  }
  // Runs whether or not there is a runner, so the table is told of the stop in both cases.
  T::stop_table(pm, id);
  co_return was;
}

std::string error_text(const manager::stream::MediaError& e) { return manager::stream::display(e); }

}  // namespace

std::optional<std::uint64_t> parse_proxy_id(std::string_view t) {
  return base::parse_decimal(t);
}

std::optional<ProxyProtocol> detect_stream_protocol(std::string_view u) {
  if (u.starts_with("rtmp://") || u.starts_with("rtmps://")) return ProxyProtocol::Rtmp;
  if (u.starts_with("rtsp://") || u.starts_with("rtsps://")) return ProxyProtocol::Rtsp;
  if (u.starts_with("srt://")) return ProxyProtocol::Srt;
  if (u.ends_with(".m3u8") || u.find("/hls/") != std::string_view::npos) return ProxyProtocol::Hls;
  if (u.ends_with(".flv") || u.find("/flv/") != std::string_view::npos) return ProxyProtocol::Flv;
  if (u.ends_with(".mp4")) return ProxyProtocol::Mp4;
  // Has to stay last: placed earlier it would claim the HLS and MP4 addresses that also begin with
  // http.
  if (u.starts_with("http://") || u.starts_with("https://")) return ProxyProtocol::Flv;
  return std::nullopt;
}

namespace {

// Holds a value or the reply that ends the request. Callers test for HttpResponse first and take
// the value only afterwards, since std::get throws on the wrong alternative.
template <class V>
using Or = std::variant<V, HttpResponse>;

// The proxy named by a path's tail, or the reply that says why there is none.
template <class T>
Or<std::uint64_t> find_proxy(ProxyManager& pm, std::string_view tail) {
  // A tail that is no number answers 400; a number with no proxy in this table answers 404. A push
  // proxy's id on a pull route is therefore judged by the pull table alone.
  auto id = parse_proxy_id(tail);
  if (!id) return json_error(400, "Invalid proxy ID");
  if (!T::get(pm, *id)) return json_error(404, T::kNotFound);
  return *id;
}

// The stored record of a proxy that may be edited: it exists and is not running.
template <class T>
Or<typename T::Record> editable_proxy(ProxyManager& pm, std::uint64_t id) {
  auto cur = T::get(pm, id);
  if (!cur) return json_error(404, T::kNotFound);
  // A running proxy answers 409, so it has to be stopped before it can be edited. The caller gets
  // a copy of the record to change and store back.
  if (running(T::status(pm, id))) return json_error(409, "Cannot update running proxy");
  return std::move(*cur);
}

// Adds the record and starts it when it asks to be started.
template <class T>
Task<Or<std::uint64_t>> add_proxy(ProxyManager& pm, typename T::Record rec) {
  // Taken before the record is moved into the table, after which its fields must not be relied on.
  const bool start = rec.auto_start;
  auto id = T::add(pm, std::move(rec));
  if (!id) co_return json_error(400, error_text(id.error()));
  // The outcome of the start is not reported as an error: the proxy has been added, so the caller
  // still gets its id. Clients of the snake_case add can see the result in "status".
  if (start) (void)co_await T::start(pm, *id);
  co_return *id;
}

// Stops and removes a proxy; whether something was running.
template <class T>
Task<Or<bool>> remove_proxy(ProxyManager& pm, std::uint64_t id) {
  // Stopping comes before removal so that the runner is not left working for a proxy the table no
  // longer has. If the removal then fails, the reply is 400 and the proxy stays stopped.
  const bool stopped = co_await stop_proxy<T>(pm, id);
  if (auto r = T::remove(pm, id); !r) co_return json_error(400, error_text(r.error()));
  co_return stopped;
}

// The reply is prepared by the caller and sent only when the table accepts the record; a refused
// update answers 400 with the table's message.
template <class T>
HttpResponse store_update(ProxyManager& pm, std::uint64_t id, typename T::Record rec, json reply) {
  if (auto r = T::update(pm, id, std::move(rec)); !r) return json_error(400, error_text(r.error()));
  return sdk::http::json_success(std::move(reply));
}

// The tail is taken by value because the coroutine may outlive the caller's string. The manager is
// held by reference and must outlast the task.
template <class T>
Task<HttpResponse> start_route(StreamManager& sm, std::string tail) {
  auto& pm = sm.proxies();
  auto id = find_proxy<T>(pm, tail);
  if (auto* e = std::get_if<HttpResponse>(&id)) co_return std::move(*e);
  const auto n = std::get<std::uint64_t>(id);
  auto r = co_await T::start(pm, n);
  // Here a failed start is an error of the request itself, unlike in an add, and answers 500.
  if (!r) co_return json_error(500, fmt::format("Failed to start proxy: {}", error_text(r.error())));
  // The status is asked for after the start, so it shows the state the proxy has reached by now,
  // not an assumed one.
  co_return sdk::http::json_success(json{{"id", n}, {"status", status_name(T::status(pm, n))}});
}

template <class T>
Task<HttpResponse> stop_route(StreamManager& sm, std::string tail) {
  auto& pm = sm.proxies();
  auto id = find_proxy<T>(pm, tail);
  if (auto* e = std::get_if<HttpResponse>(&id)) co_return std::move(*e);
  const auto n = std::get<std::uint64_t>(id);
  (void)co_await stop_proxy<T>(pm, n);
  // The status is fixed text, and the route succeeds as well for a proxy that was not running, so
  // repeating a stop does no harm to the client.
  co_return sdk::http::json_success(json{{"id", n}, {"status", "stopped"}});
}

// The removal routes of both families; `detailed` adds what the snake_case family reports.
template <class T>
Task<HttpResponse> remove_route(StreamManager& sm, std::string tail, bool detailed) {
  auto& pm = sm.proxies();
  auto id = find_proxy<T>(pm, tail);
  if (auto* e = std::get_if<HttpResponse>(&id)) co_return std::move(*e);
  const auto n = std::get<std::uint64_t>(id);
  auto r = co_await remove_proxy<T>(pm, n);
  if (auto* e = std::get_if<HttpResponse>(&r)) co_return std::move(*e);
  json reply{{"id", n}};
  // The comma joins both assignments under the one condition, so the administration reply carries
  // the id alone.
  if (detailed) reply["deleted"] = true, reply["stopped"] = std::get<bool>(r);
  co_return sdk::http::json_success(std::move(reply));
}

// Finishes an administration add: the reply has only the new id, and a client learns the status
// from the list.
template <class T>
Task<HttpResponse> admin_add(ProxyManager& pm, typename T::Record rec) {
  auto id = co_await add_proxy<T>(pm, std::move(rec));
  if (auto* e = std::get_if<HttpResponse>(&id)) co_return std::move(*e);
  co_return sdk::http::json_success(json{{"id", std::get<std::uint64_t>(id)}});
}

template <class T>
Task<HttpResponse> snake_add(ProxyManager& pm, typename T::Record rec) {
  // Copied because the record is moved away on the next line while the reply still needs the name.
  const std::string name = rec.name;
  auto id = co_await add_proxy<T>(pm, std::move(rec));
  if (auto* e = std::get_if<HttpResponse>(&id)) co_return std::move(*e);
  const auto n = std::get<std::uint64_t>(id);
  // Answers with json_created where the administration add uses json_success. "created_at" is the
  // time this reply is built.
  co_return sdk::http::json_created(json{{"id", n},
                                         {"name", name},
                                         {"status", status_name(T::status(pm, n))},
                                         {"created_at", rfc3339_utc(std::chrono::system_clock::now())}});
}

// The snake_case "type" names a variant exactly; without it the URL's form decides.
Or<ProxyProtocol> snake_protocol(const json& b, const std::string& url) {
  auto t = b.find("type");
  // An address of unknown form is taken as Rtmp, so without a "type" this step cannot fail.
  if (t == b.end()) return detect_stream_protocol(url).value_or(ProxyProtocol::Rtmp);
  auto p = protocol_variant(t->get<std::string>());
  if (!p)
    return HttpResponse::bad_request().with_text(
        fmt::format("Invalid JSON: unknown variant `{}`, expected one of `Rtmp`, `Rtsp`, `Srt`, `Hls`, `Flv`, "
                    "`WebRtc`, `Mp4`",
                    t->get<std::string>()));
  return *p;
}

// Differs from the snake_case rule in that a given "type" is matched without regard to case and
// never produces an error reply here. Without one, the URL decides in the same way.
ProxyProtocol admin_protocol(const json& b, const std::string& url) {
  return b.contains("type") ? protocol_from_name(text(b, "type"))
                            : detect_stream_protocol(url).value_or(ProxyProtocol::Rtmp);
}

// The snake_case reconnect fields, in adds and updates alike; the names of those given.
template <class R>
void read_reconnect(const json& b, R& rec, json* fields) {
  if (b.contains("reconnect")) {
    // The record stores the opposite sense: "reconnect": true becomes 0 and false becomes 1. The
    // fallback is never used, as the key is known to be present.
    rec.reconnect_disabled = flag(b, "reconnect", true) ? 0 : 1;
    if (fields) fields->push_back("reconnect");
  }
  if (b.contains("reconnect_interval")) {
    // One number sets both the interval and its maximum, so a body with 30 gives 30 for each and
    // leaves no room between them.
    rec.reconnect_interval = rec.max_reconnect_interval = number(b, "reconnect_interval", 5);
    if (fields) fields->push_back("reconnect_interval");
  }
}

}  // namespace

// ---- the administration family (camelCase) --------------------------------------------------

HttpResponse proxy_pull_list(StreamManager& sm) {
  // Status and last error are looked up per row after the list was taken. A proxy that vanishes in
  // between is shown with the Offline number.
  auto& pm = sm.proxies();
  json rows = json::array();
  for (const auto& r : pm.list_pull_proxies())
    rows.push_back({{"ID", r.id},
                    {"name", r.name},
                    {"pullURL", sdk::mask_url_secrets(r.url)},
                    {"streamPath", r.stream_path},
                    {"type", manager::stream::to_string(r.protocol)},
                    {"pullOnStart", r.auto_start},
                    {"stopOnIdle", r.stop_on_idle},
                    {"audio", r.audio},
                    {"recordPath", nullptr},
                    {"description", nullptr},
                    {"status", status_number(pm.pull_proxy_exists(r.id))},
                    {"lastError", sdk::mask_text_secrets(pm.pull_proxy_last_error(r.id))},
                    {"rtt", nullptr},
                    {"createTime", nullptr}});
  return sdk::http::json_success(std::move(rows));
}

// Mirrors the pull list, with the target address under "pushURL". Address and last error pass
// through the masking helpers, since proxy URLs can carry credentials.
HttpResponse proxy_push_list(StreamManager& sm) {
  auto& pm = sm.proxies();
  json rows = json::array();
  for (const auto& r : pm.list_push_proxies())
    rows.push_back({{"ID", r.id},
                    {"name", r.name},
                    {"pushURL", sdk::mask_url_secrets(r.target_url)},
                    {"streamPath", r.stream_path},
                    {"type", manager::stream::to_string(r.protocol)},
                    {"pushOnStart", r.auto_start},
                    {"audio", r.audio},
                    {"description", nullptr},
                    {"status", status_number(pm.push_proxy_exists(r.id))},
                    {"lastError", sdk::mask_text_secrets(pm.push_proxy_last_error(r.id))},
                    {"rtt", nullptr},
                    {"createTime", nullptr}});
  return sdk::http::json_success(std::move(rows));
}

// The request is held by reference, so the caller must keep it alive until the task is done.
// Fields are checked before anything is added, and a refused body leaves the table untouched.
Task<HttpResponse> proxy_pull_add(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPull);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  PullProxyRecord rec;
  rec.name = text(b, "name");
  rec.url = text(b, "pullURL");
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.url.empty()) co_return json_error(400, "pullURL is required");
  rec.stream_path = text(b, "streamPath");
  // A missing and an empty path are treated alike, so adds that give none all end up with this
  // same path.
  if (rec.stream_path.empty()) rec.stream_path = "live/proxy";
  rec.reconnect_interval = rec.max_reconnect_interval = 5;
  rec.reconnect_disabled = 0;
  // Not started unless asked: the default is false here but true in the snake_case add.
  rec.auto_start = flag(b, "pullOnStart", false);
  rec.audio = flag(b, "audio", true);
  rec.stop_on_idle = flag(b, "stopOnIdle", false);
  // Needs the URL already in the record, because that is what decides when the body has no "type".
  rec.protocol = admin_protocol(b, rec.url);
  co_return co_await admin_add<PullTable>(sm.proxies(), std::move(rec));
}

Task<HttpResponse> proxy_push_add(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  PushProxyRecord rec;
  // Missing and empty text look the same after this read, so the checks below cover both.
  rec.name = text(b, "name");
  rec.target_url = text(b, "pushURL");
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.target_url.empty()) co_return json_error(400, "pushURL is required");
  rec.stream_path = text(b, "streamPath");
  if (rec.stream_path.empty()) rec.stream_path = "live/proxy";
  rec.reconnect_interval = rec.max_reconnect_interval = 5;
  rec.auto_start = flag(b, "pushOnStart", false);
  rec.audio = flag(b, "audio", true);
  rec.protocol = admin_protocol(b, rec.target_url);
  co_return co_await admin_add<PushTable>(sm.proxies(), std::move(rec));
}

// The administration updates carry the proxy's "ID" in the body.
template <class T>
Or<std::pair<std::uint64_t, typename T::Record>> admin_edit(ProxyManager& pm, const json& b) {
  // Checked before the field is read, as the conversion below would throw on an absent value.
  if (!b.contains("ID")) return json_error(400, "ID is required");
  const auto id = b["ID"].get<std::uint64_t>();
  auto cur = editable_proxy<T>(pm, id);
  if (auto* e = std::get_if<HttpResponse>(&cur)) return std::move(*e);
  auto rec = std::get<typename T::Record>(std::move(cur));
  // Empty text means "leave as stored", so a name or path cannot be cleared this way: a stored
  // "cam1" stays when the body has "name": "".
  if (auto v = text(b, "name"); !v.empty()) rec.name = v;
  if (auto v = text(b, "streamPath"); !v.empty()) rec.stream_path = v;
  // The protocol changes only when "type" is given. A new URL alone does not cause it to be
  // detected again.
  if (b.contains("type")) rec.protocol = protocol_from_name(text(b, "type"));
  rec.audio = flag(b, "audio", rec.audio);
  return std::pair{id, std::move(rec)};
}

HttpResponse proxy_pull_update(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPull);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  auto& pm = sm.proxies();
  // Handles the fields common to both tables; those particular to pull follow below, on the same
  // record, before one single store.
  auto edit = admin_edit<PullTable>(pm, b);
  if (auto* e = std::get_if<HttpResponse>(&edit)) return std::move(*e);
  // Index 0 is the value alternative of Or, here the id with the edited record, moved out into
  // locals.
  auto [id, rec] = std::get<0>(std::move(edit));
  if (auto v = text(b, "pullURL"); !v.empty()) rec.url = v;
  // The stored value serves as fallback, so an absent key changes nothing. A changed flag is only
  // stored; an update does not start the proxy.
  rec.auto_start = flag(b, "pullOnStart", rec.auto_start);
  rec.stop_on_idle = flag(b, "stopOnIdle", rec.stop_on_idle);
  return store_update<PullTable>(pm, id, std::move(rec), json{{"id", id}});
}

HttpResponse proxy_push_update(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  auto& pm = sm.proxies();
  auto edit = admin_edit<PushTable>(pm, b);
  if (auto* e = std::get_if<HttpResponse>(&edit)) return std::move(*e);
  auto [id, rec] = std::get<0>(std::move(edit));
  // The push counterpart of "pullURL", with the same rule that empty text keeps the stored
  // address.
  if (auto v = text(b, "pushURL"); !v.empty()) rec.target_url = v;
  rec.auto_start = flag(b, "pushOnStart", rec.auto_start);
  return store_update<PushTable>(pm, id, std::move(rec), json{{"id", id}});
}

// Not a coroutine itself: it moves the tail into remove_route, whose frame then owns it, and hands
// back that task.
Task<HttpResponse> proxy_pull_remove(StreamManager& sm, std::string tail) {
  return remove_route<PullTable>(sm, std::move(tail), false);
}

Task<HttpResponse> proxy_push_remove(StreamManager& sm, std::string tail) {
  return remove_route<PushTable>(sm, std::move(tail), false);
}

// ---- the snake_case family ------------------------------------------------------------------

Task<HttpResponse> pull_proxy_add(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAddPull);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  PullProxyRecord rec;
  rec.name = text(b, "name");
  rec.url = text(b, "url");
  rec.stream_path = text(b, "stream_path");
  // Comes before the empty checks, so a body with both an unknown type and an empty name is
  // answered with the type error.
  auto protocol = snake_protocol(b, rec.url);
  if (auto* e = std::get_if<HttpResponse>(&protocol)) co_return std::move(*e);
  rec.protocol = std::get<ProxyProtocol>(protocol);
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.url.empty()) co_return json_error(400, "URL is required");
  if (rec.stream_path.empty()) co_return json_error(400, "Stream path is required");
  // Defaults come first, since read_reconnect overwrites only the fields the body has. Calling it
  // earlier would lose the client's values.
  rec.reconnect_interval = rec.max_reconnect_interval = 5;
  rec.reconnect_disabled = 0;
  read_reconnect(b, rec, nullptr);
  // Unless the body says false, the new proxy is started as part of the add, and the reply waits
  // for that start.
  rec.auto_start = flag(b, "auto_start", true);
  rec.audio = true;
  rec.stop_on_idle = false;
  if (auto o = b.find("options"); o != b.end()) rec.options = *o;
  co_return co_await snake_add<PullTable>(sm.proxies(), std::move(rec));
}

Task<HttpResponse> push_proxy_add(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAddPush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  PushProxyRecord rec;
  rec.name = text(b, "name");
  // The path read from is kept in the same member that the administration dialect fills from
  // "streamPath".
  rec.stream_path = text(b, "source_path");
  rec.target_url = text(b, "target_url");
  auto protocol = snake_protocol(b, rec.target_url);
  if (auto* e = std::get_if<HttpResponse>(&protocol)) co_return std::move(*e);
  rec.protocol = std::get<ProxyProtocol>(protocol);
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.stream_path.empty()) co_return json_error(400, "Source path is required");
  if (rec.target_url.empty()) co_return json_error(400, "Target URL is required");
  rec.reconnect_interval = rec.max_reconnect_interval = 5;
  rec.reconnect_disabled = 0;
  read_reconnect(b, rec, nullptr);
  // Same default as for pull: started at once unless the body declines.
  rec.auto_start = flag(b, "auto_start", true);
  if (auto o = b.find("options"); o != b.end()) rec.options = *o;
  co_return co_await snake_add<PushTable>(sm.proxies(), std::move(rec));
}

// The snake_case updates name the proxy in the path and report the fields they changed.
template <class T>
HttpResponse snake_update(StreamManager& sm, const HttpRequest& req, std::string_view tail, const BodyShape& shape,
                          std::initializer_list<std::pair<const char*, std::string T::Record::*>> texts) {
  auto id = parse_proxy_id(tail);
  if (!id) return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  // Existence and state are checked before the body is read, so a running proxy answers 409 even
  // when the body is malformed.
  auto cur = editable_proxy<T>(pm, *id);
  if (auto* e = std::get_if<HttpResponse>(&cur)) return std::move(*e);
  auto parsed = read_request_body(req, shape);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  // The stored record is the starting point, so whatever the body leaves out keeps its value.
  auto rec = std::get<typename T::Record>(std::move(cur));
  json fields = json::array();
  // Presence is what counts here, unlike in the administration update: a key given with empty text
  // is passed on to the table. Each name found is noted, so a body with "url" and "name" reports
  // "name" first when the list passed in has that order.
  for (const auto& [key, member] : texts)
    if (b.contains(key)) rec.*member = text(b, key), fields.push_back(key);
  read_reconnect(b, rec, &fields);
  // The options object is replaced as a whole and not merged with the stored one.
  if (auto o = b.find("options"); o != b.end()) rec.options = *o, fields.push_back("options");
  if (auto r = T::update(pm, *id, std::move(rec)); !r) return json_error(400, error_text(r.error()));
  // Read back from the table so the reply shows the stored name; if the proxy has gone meanwhile,
  // the name is empty.
  auto now = T::get(pm, *id);
  return sdk::http::json_success(json{{"id", *id}, {"name", now ? now->name : ""}, {"updated_fields", fields}});
}

// The list ties each JSON key to the record member it sets, so a further text field needs an entry
// both here and in the shape.
HttpResponse pull_proxy_update(StreamManager& sm, const HttpRequest& req, std::string tail) {
  return snake_update<PullTable>(sm, req, tail, kUpdatePull,
                                 {{"name", &PullProxyRecord::name},
                                  {"url", &PullProxyRecord::url},
                                  {"stream_path", &PullProxyRecord::stream_path}});
}

// "source_path" is written to stream_path, matching push_proxy_add.
HttpResponse push_proxy_update(StreamManager& sm, const HttpRequest& req, std::string tail) {
  return snake_update<PushTable>(sm, req, tail, kUpdatePush,
                                 {{"name", &PushProxyRecord::name},
                                  {"source_path", &PushProxyRecord::stream_path},
                                  {"target_url", &PushProxyRecord::target_url}});
}

// Asks for the detailed reply, whose "stopped" tells whether the proxy was running when the
// removal began.
Task<HttpResponse> pull_proxy_delete(StreamManager& sm, std::string tail) {
  return remove_route<PullTable>(sm, std::move(tail), true);
}

Task<HttpResponse> push_proxy_delete(StreamManager& sm, std::string tail) {
  return remove_route<PushTable>(sm, std::move(tail), true);
}

Task<HttpResponse> pull_proxy_start(StreamManager& sm, std::string tail) {
  return start_route<PullTable>(sm, std::move(tail));
}

Task<HttpResponse> pull_proxy_stop(StreamManager& sm, std::string tail) {
  return stop_route<PullTable>(sm, std::move(tail));
}

Task<HttpResponse> push_proxy_start(StreamManager& sm, std::string tail) {
  return start_route<PushTable>(sm, std::move(tail));
}

Task<HttpResponse> push_proxy_stop(StreamManager& sm, std::string tail) {
  return stop_route<PushTable>(sm, std::move(tail));
}

}  // namespace ostrivel::api
