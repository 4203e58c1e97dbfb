#include "http/server/api_proxy.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "http/handlers/system.hpp"
#include "http/server/api_body.hpp"
#include "manager/stream/proxy_runner.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::http::api {

using manager::stream::ProxyManager;
using manager::stream::ProxyProtocol;
using manager::stream::ProxyStatus;
using manager::stream::PullProxyRecord;
using manager::stream::PushProxyRecord;
using nlohmann::json;
using sdk::http::json_error;

namespace {

const BodySpec kAddPull{"AddPullProxyRequest",
                        {{"name", FieldKind::String, true, false},
                         {"url", FieldKind::String, true, false},
                         {"stream_path", FieldKind::String, true, false},
                         {"type", FieldKind::String, false, true},
                         {"auto_start", FieldKind::Bool, false, false},
                         {"reconnect", FieldKind::Bool, false, false},
                         {"reconnect_interval", FieldKind::U64, false, false},
                         {"options", FieldKind::Object, false, false}}};
const BodySpec kAddPush{"AddPushProxyRequest",
                        {{"name", FieldKind::String, true, false},
                         {"source_path", FieldKind::String, true, false},
                         {"target_url", FieldKind::String, true, false},
                         {"type", FieldKind::String, false, true},
                         {"auto_start", FieldKind::Bool, false, false},
                         {"reconnect", FieldKind::Bool, false, false},
                         {"reconnect_interval", FieldKind::U64, false, false},
                         {"options", FieldKind::Object, false, false}}};
const BodySpec kUpdatePull{"UpdatePullProxyRequest",
                           {{"name", FieldKind::String},
                            {"url", FieldKind::String},
                            {"stream_path", FieldKind::String},
                            {"reconnect", FieldKind::Bool},
                            {"reconnect_interval", FieldKind::U64},
                            {"options", FieldKind::Object}}};
const BodySpec kUpdatePush{"UpdatePushProxyRequest",
                           {{"name", FieldKind::String},
                            {"source_path", FieldKind::String},
                            {"target_url", FieldKind::String},
                            {"reconnect", FieldKind::Bool},
                            {"reconnect_interval", FieldKind::U64},
                            {"options", FieldKind::Object}}};
const BodySpec kAdminPull{"AdminPullProxyBody",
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
const BodySpec kAdminPush{"AdminPushProxyBody",
                          {{"ID", FieldKind::U64},
                           {"name", FieldKind::String, true, false},
                           {"pushURL", FieldKind::String, true, false},
                           {"streamPath", FieldKind::String},
                           {"type", FieldKind::String},
                           {"pushOnStart", FieldKind::Bool},
                           {"audio", FieldKind::Bool},
                           {"description", FieldKind::String}}};

const char* status_name(std::optional<ProxyStatus> s) {
  switch (s.value_or(ProxyStatus::Offline)) {
    case ProxyStatus::Offline: return "offline";
    case ProxyStatus::Online: return "online";
    case ProxyStatus::Active: return "active";
    case ProxyStatus::Disabled: return "disabled";
    case ProxyStatus::Error: return "error";
  }
  return "offline";
}

int status_number(std::optional<ProxyStatus> s) {
  switch (s.value_or(ProxyStatus::Offline)) {
    case ProxyStatus::Offline: return 0;
    case ProxyStatus::Online:
    case ProxyStatus::Active: return 1;
    case ProxyStatus::Disabled: return 4;
    case ProxyStatus::Error: return 2;
  }
  return 0;
}

// The snake_case "type": the variant names exactly.
std::optional<ProxyProtocol> protocol_variant(const std::string& t) {
  if (t == "Rtmp") return ProxyProtocol::Rtmp;
  if (t == "Rtsp") return ProxyProtocol::Rtsp;
  if (t == "Srt") return ProxyProtocol::Srt;
  if (t == "Hls") return ProxyProtocol::Hls;
  if (t == "Flv") return ProxyProtocol::Flv;
  if (t == "WebRtc") return ProxyProtocol::Webrtc;
  if (t == "Mp4") return ProxyProtocol::Mp4;
  return std::nullopt;
}

ProxyProtocol protocol_from_name(const std::string& t) {
  return static_cast<ProxyProtocol>(parse_protocol(base::to_lower(t)));
}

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

Task<Result<void, manager::stream::MediaError>> start_pull(ProxyManager& pm, std::uint64_t id) {
  if (auto runner = pm.runner()) co_return co_await runner->start(id);
  co_return pm.start_pull_proxy(id);
}

Task<Result<void, manager::stream::MediaError>> start_push(ProxyManager& pm, std::uint64_t id) {
  if (auto runner = pm.runner()) co_return co_await runner->start_push(id);
  co_return pm.start_push_proxy(id);
}

Task<bool> stop_push(ProxyManager& pm, std::uint64_t id) {
  bool was = pm.push_proxy_exists(id) == ProxyStatus::Active;
  if (auto runner = pm.runner()) was = co_await runner->stop(id) || was;
  (void)pm.stop_push_proxy(id);
  co_return was;
}

// Whether something was running.
Task<bool> stop_pull(ProxyManager& pm, std::uint64_t id) {
  bool was = pm.pull_proxy_exists(id) == ProxyStatus::Active;
  if (auto runner = pm.runner()) was = co_await runner->stop(id) || was;
  (void)pm.stop_pull_proxy(id);
  co_return was;
}

std::string error_text(const manager::stream::MediaError& e) { return manager::stream::display(e); }

}  // namespace

std::optional<std::uint64_t> parse_proxy_id(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<ProxyProtocol> detect_stream_protocol(std::string_view u) {
  if (u.starts_with("rtmp://") || u.starts_with("rtmps://")) return ProxyProtocol::Rtmp;
  if (u.starts_with("rtsp://") || u.starts_with("rtsps://")) return ProxyProtocol::Rtsp;
  if (u.starts_with("srt://")) return ProxyProtocol::Srt;
  if (u.ends_with(".m3u8") || u.find("/hls/") != std::string_view::npos) return ProxyProtocol::Hls;
  if (u.ends_with(".flv") || u.find("/flv/") != std::string_view::npos) return ProxyProtocol::Flv;
  if (u.ends_with(".mp4")) return ProxyProtocol::Mp4;
  if (u.starts_with("http://") || u.starts_with("https://")) return ProxyProtocol::Flv;
  return std::nullopt;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

// ---- the administration family (camelCase) --------------------------------------------------

HttpResponse proxy_pull_list(StreamManager& sm) {
  auto& pm = sm.proxies();
  json rows = json::array();
  for (const auto& r : pm.list_pull_proxies())
    rows.push_back({{"ID", r.id},
                    {"name", r.name},
                    {"pullURL", r.url},
                    {"streamPath", r.stream_path},
                    {"type", manager::stream::to_string(r.protocol)},
                    {"pullOnStart", r.auto_start},
                    {"stopOnIdle", r.stop_on_idle},
                    {"audio", r.audio},
                    {"recordPath", nullptr},
                    {"description", nullptr},
                    {"status", status_number(pm.pull_proxy_exists(r.id))},
                    {"rtt", nullptr},
                    {"createTime", nullptr}});
  return sdk::http::json_success(std::move(rows));
}

HttpResponse proxy_push_list(StreamManager& sm) {
  auto& pm = sm.proxies();
  json rows = json::array();
  for (const auto& r : pm.list_push_proxies())
    rows.push_back({{"ID", r.id},
                    {"name", r.name},
                    {"pushURL", r.target_url},
                    {"streamPath", r.stream_path},
                    {"type", manager::stream::to_string(r.protocol)},
                    {"pushOnStart", r.auto_start},
                    {"audio", r.audio},
                    {"description", nullptr},
                    {"status", status_number(pm.push_proxy_exists(r.id))},
                    {"rtt", nullptr},
                    {"createTime", nullptr}});
  return sdk::http::json_success(std::move(rows));
}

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
  if (rec.stream_path.empty()) rec.stream_path = "live/proxy";
  rec.reconnect_interval = 5;
  rec.max_reconnect_interval = 5;
  rec.reconnect_disabled = 0;
  rec.auto_start = flag(b, "pullOnStart", false);
  rec.audio = flag(b, "audio", true);
  rec.stop_on_idle = flag(b, "stopOnIdle", false);
  rec.protocol = b.contains("type") ? protocol_from_name(text(b, "type"))
                                    : detect_stream_protocol(rec.url).value_or(ProxyProtocol::Rtmp);
  auto& pm = sm.proxies();
  const bool start = rec.auto_start;
  auto id = pm.add_pull_proxy(std::move(rec));
  if (!id) co_return json_error(400, error_text(id.error()));
  if (start) (void)co_await start_pull(pm, *id);
  co_return sdk::http::json_success(json{{"id", *id}});
}

Task<HttpResponse> proxy_push_add(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  PushProxyRecord rec;
  rec.name = text(b, "name");
  rec.target_url = text(b, "pushURL");
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.target_url.empty()) co_return json_error(400, "pushURL is required");
  rec.stream_path = text(b, "streamPath");
  if (rec.stream_path.empty()) rec.stream_path = "live/proxy";
  rec.reconnect_interval = 5;
  rec.max_reconnect_interval = 5;
  rec.auto_start = flag(b, "pushOnStart", false);
  rec.audio = flag(b, "audio", true);
  rec.protocol = b.contains("type") ? protocol_from_name(text(b, "type"))
                                    : detect_stream_protocol(rec.target_url).value_or(ProxyProtocol::Rtmp);
  auto& pm = sm.proxies();
  const bool start = rec.auto_start;
  auto id = pm.add_push_proxy(std::move(rec));
  if (!id) co_return json_error(400, error_text(id.error()));
  if (start) (void)co_await start_push(pm, *id);
  co_return sdk::http::json_success(json{{"id", *id}});
}

HttpResponse proxy_pull_update(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPull);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  if (!b.contains("ID")) return json_error(400, "ID is required");
  const auto id = b["ID"].get<std::uint64_t>();
  auto& pm = sm.proxies();
  auto cur = pm.get_pull_proxy(id);
  if (!cur) return json_error(404, "Pull proxy not found");
  if (pm.pull_proxy_exists(id) == ProxyStatus::Active) return json_error(409, "Cannot update running proxy");
  PullProxyRecord rec = *cur;
  if (auto v = text(b, "name"); !v.empty()) rec.name = v;
  if (auto v = text(b, "pullURL"); !v.empty()) rec.url = v;
  if (auto v = text(b, "streamPath"); !v.empty()) rec.stream_path = v;
  if (b.contains("type")) rec.protocol = protocol_from_name(text(b, "type"));
  rec.auto_start = flag(b, "pullOnStart", rec.auto_start);
  rec.audio = flag(b, "audio", rec.audio);
  rec.stop_on_idle = flag(b, "stopOnIdle", rec.stop_on_idle);
  if (auto r = pm.update_pull_proxy(id, std::move(rec)); !r) return json_error(400, error_text(r.error()));
  return sdk::http::json_success(json{{"id", id}});
}

HttpResponse proxy_push_update(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAdminPush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  if (!b.contains("ID")) return json_error(400, "ID is required");
  const auto id = b["ID"].get<std::uint64_t>();
  auto& pm = sm.proxies();
  auto cur = pm.get_push_proxy(id);
  if (!cur) return json_error(404, "Push proxy not found");
  if (pm.push_proxy_exists(id) == ProxyStatus::Active) return json_error(409, "Cannot update running proxy");
  PushProxyRecord rec = *cur;
  if (auto v = text(b, "name"); !v.empty()) rec.name = v;
  if (auto v = text(b, "pushURL"); !v.empty()) rec.target_url = v;
  if (auto v = text(b, "streamPath"); !v.empty()) rec.stream_path = v;
  if (b.contains("type")) rec.protocol = protocol_from_name(text(b, "type"));
  rec.auto_start = flag(b, "pushOnStart", rec.auto_start);
  rec.audio = flag(b, "audio", rec.audio);
  if (auto r = pm.update_push_proxy(id, std::move(rec)); !r) return json_error(400, error_text(r.error()));
  return sdk::http::json_success(json{{"id", id}});
}

Task<HttpResponse> proxy_pull_remove(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_pull_proxy(*id)) co_return json_error(404, "Pull proxy not found");
  (void)co_await stop_pull(pm, *id);
  if (auto r = pm.remove_pull_proxy(*id); !r) co_return json_error(400, error_text(r.error()));
  co_return sdk::http::json_success(json{{"id", *id}});
}

Task<HttpResponse> proxy_push_remove(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_push_proxy(*id)) co_return json_error(404, "Push proxy not found");
  (void)co_await stop_push(pm, *id);
  if (auto r = pm.remove_push_proxy(*id); !r) co_return json_error(400, error_text(r.error()));
  co_return sdk::http::json_success(json{{"id", *id}});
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
  if (auto t = b.find("type"); t != b.end()) {
    auto p = protocol_variant(t->get<std::string>());
    if (!p)
      co_return HttpResponse::bad_request().with_text(
          fmt::format("Invalid JSON: unknown variant `{}`, expected one of `Rtmp`, `Rtsp`, `Srt`, `Hls`, `Flv`, "
                      "`WebRtc`, `Mp4`",
                      t->get<std::string>()));
    rec.protocol = *p;
  } else {
    rec.protocol = detect_stream_protocol(rec.url).value_or(ProxyProtocol::Rtmp);
  }
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.url.empty()) co_return json_error(400, "URL is required");
  if (rec.stream_path.empty()) co_return json_error(400, "Stream path is required");
  rec.reconnect_interval = rec.max_reconnect_interval = number(b, "reconnect_interval", 5);
  rec.reconnect_disabled = flag(b, "reconnect", true) ? 0 : 1;
  rec.auto_start = flag(b, "auto_start", true);
  rec.audio = true;
  rec.stop_on_idle = false;
  const std::string name = rec.name;
  const bool start = rec.auto_start;
  auto& pm = sm.proxies();
  auto id = pm.add_pull_proxy(std::move(rec));
  if (!id) co_return json_error(400, error_text(id.error()));
  if (start) (void)co_await start_pull(pm, *id);
  co_return sdk::http::json_created(json{{"id", *id},
                                         {"name", name},
                                         {"status", status_name(pm.pull_proxy_exists(*id))},
                                         {"created_at", rfc3339_utc(std::chrono::system_clock::now())}});
}

Task<HttpResponse> push_proxy_add(StreamManager& sm, const HttpRequest& req) {
  auto parsed = read_request_body(req, kAddPush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) co_return std::move(*r);
  const json& b = std::get<json>(parsed);
  PushProxyRecord rec;
  rec.name = text(b, "name");
  rec.stream_path = text(b, "source_path");
  rec.target_url = text(b, "target_url");
  if (auto t = b.find("type"); t != b.end()) {
    auto p = protocol_variant(t->get<std::string>());
    if (!p)
      co_return HttpResponse::bad_request().with_text(
          fmt::format("Invalid JSON: unknown variant `{}`, expected one of `Rtmp`, `Rtsp`, `Srt`, `Hls`, `Flv`, "
                      "`WebRtc`, `Mp4`",
                      t->get<std::string>()));
    rec.protocol = *p;
  } else {
    rec.protocol = detect_stream_protocol(rec.target_url).value_or(ProxyProtocol::Rtmp);
  }
  if (rec.name.empty()) co_return json_error(400, "Name is required");
  if (rec.stream_path.empty()) co_return json_error(400, "Source path is required");
  if (rec.target_url.empty()) co_return json_error(400, "Target URL is required");
  rec.reconnect_interval = rec.max_reconnect_interval = number(b, "reconnect_interval", 5);
  rec.reconnect_disabled = flag(b, "reconnect", true) ? 0 : 1;
  rec.auto_start = flag(b, "auto_start", true);
  const std::string name = rec.name;
  const bool start = rec.auto_start;
  auto& pm = sm.proxies();
  auto id = pm.add_push_proxy(std::move(rec));
  if (!id) co_return json_error(400, error_text(id.error()));
  if (start) (void)co_await start_push(pm, *id);
  co_return sdk::http::json_created(json{{"id", *id},
                                      {"name", name},
                                      {"status", status_name(pm.push_proxy_exists(*id))},
                                      {"created_at", rfc3339_utc(std::chrono::system_clock::now())}});
}

HttpResponse pull_proxy_update(StreamManager& sm, const HttpRequest& req, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  auto cur = pm.get_pull_proxy(*id);
  if (!cur) return json_error(404, "Pull proxy not found");
  if (pm.pull_proxy_exists(*id) == ProxyStatus::Active) return json_error(409, "Cannot update running proxy");
  auto parsed = read_request_body(req, kUpdatePull);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  PullProxyRecord rec = *cur;
  json fields = json::array();
  if (b.contains("name")) rec.name = text(b, "name"), fields.push_back("name");
  if (b.contains("url")) rec.url = text(b, "url"), fields.push_back("url");
  if (b.contains("stream_path")) rec.stream_path = text(b, "stream_path"), fields.push_back("stream_path");
  if (b.contains("reconnect")) rec.reconnect_disabled = flag(b, "reconnect", true) ? 0 : 1, fields.push_back("reconnect");
  if (b.contains("reconnect_interval")) {
    rec.reconnect_interval = rec.max_reconnect_interval = number(b, "reconnect_interval", 5);
    fields.push_back("reconnect_interval");
  }
  if (auto r = pm.update_pull_proxy(*id, std::move(rec)); !r) return json_error(400, error_text(r.error()));
  auto now = pm.get_pull_proxy(*id);
  return sdk::http::json_success(json{{"id", *id}, {"name", now ? now->name : ""}, {"updated_fields", fields}});
}

HttpResponse push_proxy_update(StreamManager& sm, const HttpRequest& req, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  auto cur = pm.get_push_proxy(*id);
  if (!cur) return json_error(404, "Push proxy not found");
  if (pm.push_proxy_exists(*id) == ProxyStatus::Active) return json_error(409, "Cannot update running proxy");
  auto parsed = read_request_body(req, kUpdatePush);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  PushProxyRecord rec = *cur;
  json fields = json::array();
  if (b.contains("name")) rec.name = text(b, "name"), fields.push_back("name");
  if (b.contains("source_path")) rec.stream_path = text(b, "source_path"), fields.push_back("source_path");
  if (b.contains("target_url")) rec.target_url = text(b, "target_url"), fields.push_back("target_url");
  if (b.contains("reconnect")) rec.reconnect_disabled = flag(b, "reconnect", true) ? 0 : 1, fields.push_back("reconnect");
  if (b.contains("reconnect_interval")) {
    rec.reconnect_interval = rec.max_reconnect_interval = number(b, "reconnect_interval", 5);
    fields.push_back("reconnect_interval");
  }
  if (auto r = pm.update_push_proxy(*id, std::move(rec)); !r) return json_error(400, error_text(r.error()));
  auto now = pm.get_push_proxy(*id);
  return sdk::http::json_success(json{{"id", *id}, {"name", now ? now->name : ""}, {"updated_fields", fields}});
}

Task<HttpResponse> pull_proxy_delete(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_pull_proxy(*id)) co_return json_error(404, "Pull proxy not found");
  const bool stopped = co_await stop_pull(pm, *id);
  if (auto r = pm.remove_pull_proxy(*id); !r) co_return json_error(400, error_text(r.error()));
  co_return sdk::http::json_success(json{{"id", *id}, {"deleted", true}, {"stopped", stopped}});
}

Task<HttpResponse> push_proxy_delete(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_push_proxy(*id)) co_return json_error(404, "Push proxy not found");
  const bool stopped = co_await stop_push(pm, *id);
  if (auto r = pm.remove_push_proxy(*id); !r) co_return json_error(400, error_text(r.error()));
  co_return sdk::http::json_success(json{{"id", *id}, {"deleted", true}, {"stopped", stopped}});
}

Task<HttpResponse> pull_proxy_start(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_pull_proxy(*id)) co_return json_error(404, "Pull proxy not found");
  auto r = co_await start_pull(pm, *id);
  if (!r) co_return json_error(500, fmt::format("Failed to start proxy: {}", error_text(r.error())));
  co_return sdk::http::json_success(json{{"id", *id}, {"status", status_name(pm.pull_proxy_exists(*id))}});
}

Task<HttpResponse> pull_proxy_stop(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_pull_proxy(*id)) co_return json_error(404, "Pull proxy not found");
  (void)co_await stop_pull(pm, *id);
  co_return sdk::http::json_success(json{{"id", *id}, {"status", "stopped"}});
}

Task<HttpResponse> push_proxy_start(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_push_proxy(*id)) co_return json_error(404, "Push proxy not found");
  auto r = co_await start_push(pm, *id);
  if (!r)
    co_return json_error(500, fmt::format("Failed to start proxy: {}", error_text(r.error())));
  co_return sdk::http::json_success(json{{"id", *id}, {"status", status_name(pm.push_proxy_exists(*id))}});
}

Task<HttpResponse> push_proxy_stop(StreamManager& sm, std::string tail) {
  auto id = parse_proxy_id(tail);
  if (!id) co_return json_error(400, "Invalid proxy ID");
  auto& pm = sm.proxies();
  if (!pm.get_push_proxy(*id)) co_return json_error(404, "Push proxy not found");
  (void)co_await stop_push(pm, *id);
  co_return sdk::http::json_success(json{{"id", *id}, {"status", "stopped"}});
}

}  // namespace ostrivel::http::api
