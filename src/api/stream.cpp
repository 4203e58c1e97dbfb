/*
 * Answers requests about one live stream, using the stream manager for lookups and JSON envelopes
 * for most replies. Speed and seek requests pass through the same stages: the body is checked
 * against a shape, the value is validated, the stream is looked up, and a "not implemented" reply
 * echoes the request. The subscriber list takes a snapshot of a publisher's entries, sorts it and
 * cuts out one page. The secret is an MD5 over a configured key, the stream path and an expiry
 * text, and its errors go out as plain text.
 */
#include "api/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "base/time/rfc3339.hpp"
#include "api/body.hpp"
#include "api/handler.hpp"
#include "api/proxy.hpp"
#include "manager/stream/auth.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::api {

using nlohmann::json;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using sdk::http::json_error;

namespace {

// `set_stream_speed` reads `speed` with no presence test of its own, so it relies on this shape to
// demand the field.
const BodyShape kSpeed{"SpeedRequest", {{"speed", FieldKind::F32, true, false}}};
// `seek_stream` itself tests which of the two fields is present.
const BodyShape kSeek{"SeekRequest", {{"timestamp", FieldKind::U64}, {"time", FieldKind::String}}};

// The envelope of a request that was checked but has no effect yet.
HttpResponse not_implemented(json data) {
  // The status is 200 and the code 0, as for a success, so a client can tell the difference only
  // by the message.
  return sdk::http::json_response(HttpResponse::ok(),
                                  json{{"code", 0}, {"data", std::move(data)}, {"message", "not implemented"}});
}

HttpResponse plain(std::uint16_t status, std::string_view text) {
  HttpResponse r(status, std::string(sdk::http::reason_phrase(status)));
  return std::move(r).with_text(text);
}

bool stream_listed(StreamManager& sm, const std::string& path) {
  bool found = false;
  // The visit has no early exit, so `found` is carried along to keep an earlier match from being
  // overwritten by later streams.
  sm.for_each_stream([&](const manager::stream::SharedStream& s) { found = found || s->path == path; });
  return found;
}

// Missing, malformed and out-of-range values all give none, which lets the caller fall back to its
// default instead of failing the request.
std::optional<std::int32_t> int32_param(const HttpRequest& req, std::string_view name) {
  auto v = req.query_param(name);
  if (!v || v->empty()) return std::nullopt;
  std::string_view t = *v;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Ten digits are enough for any 32-bit value and keep the sum below far from 64-bit overflow.
  // Leading zeros count, so "00000000001" is refused.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  // The sign is applied before this test, so "-2147483648" passes while "2147483648" does not.
  if (n > INT32_MAX || n < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

std::optional<std::uint64_t> parse_hex(std::string_view t) {
  return base::parse_hex(t);
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  auto t = base::parse_rfc3339_time(s);
  if (!t) return std::nullopt;
  // Rounds towards the past on both sides of the epoch: 1.9 ms before it gives -2, where a plain
  // cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(*t).time_since_epoch().count();
}

HttpResponse set_stream_speed(StreamManager& sm, const HttpRequest& req, const std::string& path) {
  auto parsed = read_request_body(req, kSpeed);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const float speed = std::get<json>(parsed)["speed"].get<float>();
  // Exact comparison of floats works here because each listed value is a power of two, which a
  // float holds without rounding.
  if (speed != 0.5f && speed != 1.0f && speed != 2.0f && speed != 4.0f && speed != 8.0f)
    return json_error(400, "Invalid speed. Valid values: 0.5, 1.0, 2.0, 4.0, 8.0");
  if (!stream_listed(sm, path)) return json_error(404, fmt::format("Stream not found: {}", path));
  // Nothing changes the playback rate yet, so the reply says so and keeps the current speed.
  return not_implemented(json{{"stream_path", path}, {"speed", 1.0}, {"requested_speed", speed}, {"previous_speed", 1.0}});
}

HttpResponse seek_stream(StreamManager& sm, const HttpRequest& req, const std::string& path) {
  auto parsed = read_request_body(req, kSeek);
  if (auto* r = std::get_if<HttpResponse>(&parsed)) return std::move(*r);
  const json& b = std::get<json>(parsed);
  std::uint64_t target = 0;
  // `timestamp` wins when both are given, and `time` is then not even parsed.
  if (b.contains("timestamp")) {
    target = b["timestamp"].get<std::uint64_t>();
  } else if (!b.contains("time")) {
    return json_error(400, "Either timestamp or time is required");
  } else {
    auto ms = parse_rfc3339_ms(b["time"].get<std::string>());
    if (!ms) return json_error(400, "Invalid time format. Use ISO8601 (e.g., 2026-02-03T10:30:00Z)");
    // A time before 1970 becomes 0; cast directly, -1 would turn into 18446744073709551615.
    target = *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms);
  }
  // Looked up last, so a bad body gives 400 even when the stream does not exist.
  if (!sm.find_publisher(path)) return json_error(404, fmt::format("Stream not found: {}", path));
  // No reader moves yet: the target is acknowledged, no position is claimed.
  return not_implemented(json{{"stream_path", path}, {"seek_to", target}});
}

// An unknown stream is not an error: the reply is a success with a total of 0 and an empty page.
HttpResponse list_subscribers(StreamManager& sm, const HttpRequest& req, const std::string& raw_path) {
  const std::string path = decode_stream_path(raw_path);
  std::int32_t page_num = int32_param(req, "pageNum").value_or(1);
  // Keeps `page_num - 1` from going negative before it is turned into an unsigned offset.
  if (page_num < 1) page_num = 1;
  std::int32_t page_size = int32_param(req, "pageSize").value_or(20);
  page_size = std::clamp(page_size, 1, 100);
  json page = json::array();
  std::size_t total = 0;
  if (auto pub = sm.find_publisher(path)) {
    auto g = pub->read();
    auto entries = g->subscribers().entries();
    // Ordering by id gives successive requests the same sequence to cut pages from.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    total = entries.size();
    const auto now_wall = std::chrono::system_clock::now();
    const auto now_mono = std::chrono::steady_clock::now();
    // Page 3 with size 20 starts at index 40 and ends before 60. A page past the end comes back
    // empty, still with the full total.
    const std::size_t offset = static_cast<std::size_t>(page_num - 1) * static_cast<std::size_t>(page_size);
    for (std::size_t i = offset; i < entries.size() && i < offset + static_cast<std::size_t>(page_size); ++i) {
      const auto& [id, e] = entries[i];
      // `since` is on the monotonic clock, which has no calendar date, so the age is taken there
      // and subtracted from the wall clock: an entry 30 seconds old starts at the present time
      // minus 30 seconds.
      auto created = now_wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_mono - e.since);
      if (created.time_since_epoch().count() < 0) created = std::chrono::system_clock::time_point{};
      // Cut to milliseconds so that the printed fraction has at most three digits.
      const auto created_ms = std::chrono::time_point_cast<std::chrono::milliseconds>(created);
      const std::string name = e.name.empty() ? "unknown" : e.name;
      // Fixed zeros, not measurements; the audio and video readers share this one object.
      const json reader{{"sequence", 0}, {"timestamp", 0}, {"delay", 0}, {"state", 0}, {"bps", 0}};
      page.push_back({{"id", id},
                      {"startTime", rfc3339_utc(created_ms)},
                      {"audioReader", reader},
                      {"videoReader", reader},
                      {"meta", "subscriber"},
                      {"bufferTime", fmt::format("{}ms", e.buffer_time_ns / 1000000)},
                      {"subMode", 0},
                      {"syncMode", 0},
                      {"pluginName", name},
                      {"type", name}});
    }
  }
  return sdk::http::json_response(HttpResponse::ok(), json{{"code", 0},
                                                           {"message", "success"},
                                                           {"total", total},
                                                           {"pageNum", page_num},
                                                           {"pageSize", page_size},
                                                           {"data", std::move(page)}});
}

HttpResponse stop_subscriber(StreamManager& sm, const std::string& id) {
  if (id.empty()) return json_error(400, "Subscriber ID is required");
  for (const auto& path : sm.stream_paths()) {
    if (!sm.find_publisher(path)) continue;
    std::string flat = path;
    // "live/cam1" becomes "live_cam1", the prefix of an id such as "live_cam1_7".
    std::replace(flat.begin(), flat.end(), '/', '_');
    if (path.find(id) != std::string::npos || id.starts_with(flat))
      // The subscriber is not detached yet; the reply names its stream and says nothing stopped.
      return not_implemented(json{{"id", id}, {"stopped", false}, {"stream_path", path}});
  }
  return json_error(404, fmt::format("Subscriber not found: {}", id));
}

HttpResponse stream_secret(StreamManager& sm, const ApiAccess& access, const HttpRequest& req, const std::string& tail) {
  const auto slash = tail.find('/');
  // Also refuses "publish/", where nothing follows the slash. For "publish/live/cam1" the first
  // slash splits the type "publish" from the path "live/cam1".
  if (slash == std::string::npos || slash + 1 >= tail.size()) return plain(400, "Missing stream path");
  const std::string type = tail.substr(0, slash);
  const std::string path = decode_stream_path(std::string_view(tail).substr(slash + 1));
  if (type != "publish" && type != "subscribe") return plain(400, "Invalid auth type, expected publish|subscribe");
  std::string expire;
  if (auto e = req.query_param("expire")) {
    expire = *e;
  } else {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Half an hour ahead, in lowercase hex: a clock at 1000 gives 2800, written "af0". A clock
    // before the epoch gives "0".
    expire = now < 0 ? "0" : fmt::format("{:x}", static_cast<std::uint64_t>(now) + 1800);
  }
  // Only the form is tested and the number is dropped. The text goes into the hash as received, so
  // "AF0" and "af0" give different secrets.
  if (!parse_hex(expire)) return plain(400, "Invalid expire, expected hex unix timestamp");
  // A header is accepted exactly when the management login accepts it; there is no separate API
  // token, so a Bearer token is refused.
  for (const auto& [name, value] : req.headers) {
    if (!base::ascii_iequals(name, "authorization")) continue;
    // Without a configured guard, the loopback guard decides.
    const auto& guard = access.guard ? access.guard : sdk::http::loopback_guard();
    if (!guard->request_login(req)) return plain(401, "Invalid authorization header");
  }
  const std::string plugin = req.query_param("plugin").value_or("global");
  auto resolver = sm.config_resolver();
  if (!resolver) return plain(400, "invalid input: config manager not available");
  auto auth = resolver->plugin_auth(plugin);
  // A plugin without settings of its own uses the global ones. `settings` is a local copy that
  // must outlive `key`, which refers into it.
  const auto settings = auth ? *auth : resolver->global_auth();
  const std::string& key = type == "publish" ? settings.publish_key : settings.subscribe_key;
  // With an empty key the secret would depend on the path and expiry alone, which anyone could
  // compute.
  if (key.empty()) return plain(400, fmt::format("invalid input: auth key is empty for plugin {}", plugin));
  // The hash input is joined without separators: key "k", path "live/cam1" and expiry "af0" give
  // "klive/cam1af0". Whatever checks the secret has to join the same texts in the same order.
  return sdk::http::json_success(json{{"type", type},
                                      {"plugin", plugin},
                                      {"streamPath", path},
                                      {"expire", expire},
                                      {"secret", manager::stream::md5_hex(key + path + expire)}});
}

}  // namespace ostrivel::api
