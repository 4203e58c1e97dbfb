/*
 * Serves the snapshot plugin's HTTP requests. The handler splits the path into an action and the
 * rest, sorts the request into acts and reads, and lets the access guard refuse it before any work
 * is done. Captures wait for a slot from the shared snapshotter and hold it until their reply is
 * built; the other actions answer from the history, the configuration or the snapshot folder.
 * Everything shared between requests sits in one context, kept alive by shared pointers.
 */
#include "snap/api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>

#include "codec/media_error.hpp"
#include "base/strings.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/file_body.hpp"
#include "sdk/http/request.hpp"

namespace plugin_snap {
namespace {

namespace asio = boost::asio;
namespace http = ostrivel::sdk::http;
using http::HttpRequest;
using http::HttpResponse;
using json = nlohmann::json;
using Query = std::map<std::string, std::string>;

// Splits at "&" first and decodes afterwards, so an encoded "&" or "=" stays part of its key or
// value. For "a=1&&b&a=2" the empty piece is skipped, b gets an empty value and the later a wins,
// giving a=2.
Query query_map(const HttpRequest& req) {
  Query q;
  if (!req.query) return q;
  std::string_view rest = *req.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Without an "=", eq is npos and substr takes the whole piece as the key.
    std::string key = http::form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : http::form_decode(piece.substr(eq + 1));
    q[std::move(key)] = std::move(value);
  }
  return q;
}

// Digits with at most one leading "+", fitting T; anything else counts as not given.
template <typename T>
std::optional<T> lenient(const Query& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  std::string_view t = it->second;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently and a
    // huge number could pass as a small one.
    if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // For a uint8_t, 255 is taken and 256 counts as not given, so the caller's fallback applies.
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// The integer reader of the MJPEG query records, with its standard messages.
std::optional<std::string> strict_check(const Query& q, const char* key, std::uint64_t max) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  std::string_view t = it->second;
  // An empty value and a lone "+" get different messages, so this test has to come before the sign
  // is removed.
  if (t.empty()) return std::string("cannot parse integer from empty string");
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::string("invalid digit found in string");
  // Digits are checked in a pass of their own, so "99999999999x" is reported as an invalid digit
  // and not as too large.
  for (char c : t)
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : t) {
    // With max 255, "256" reaches v = 25 and digit 6: (255 - 6) / 10 is 24, so it is refused. For
    // "255" the bound is 25 and it passes. The subtraction needs max to be at least 9.
    if (v > (max - static_cast<std::uint64_t>(c - '0')) / 10) return std::string("number too large to fit in target type");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::nullopt;
}

// Reports the first bad field in the order of the list, not in the order of the query. Absent
// fields pass.
std::optional<std::string> strict_fields(const Query& q, std::initializer_list<std::pair<const char*, std::uint64_t>> f) {
  for (const auto& [key, max] : f)
    if (auto e = strict_check(q, key, max)) return e;
  return std::nullopt;
}

HttpResponse text(HttpResponse r, std::string_view body) { return std::move(r).with_text(body); }
HttpResponse jerror(std::uint16_t status, std::string_view message) { return http::json_error(status, message); }
HttpResponse envelope(json data) {
  return http::json_response(HttpResponse::ok(), json{{"code", 0}, {"data", std::move(data)}, {"message", "success"}});
}

// Past the bound of captures at once, after the wait for a turn: nothing was captured or stored.
constexpr std::string_view kBusyText = "Too many snapshots in progress, try again later";
// Adds the retry delay to a 503 whose body the caller has chosen: plain text for take, JSON for
// api.
HttpResponse busy(HttpResponse r) {
  return std::move(r).with_header("Retry-After", std::to_string(kCaptureRetryAfter.count()));
}

// The stream_exists callback, when set, decides alone; otherwise the stream manager is asked, and
// without one no stream exists.
bool exists(const SnapApiContext& ctx, const std::string& path) {
  if (ctx.stream_exists) return ctx.stream_exists(path);
  return ctx.stream_manager && ctx.stream_manager->get_publisher(path) != nullptr;
}

std::string input_url(const SnapApiContext& ctx, const std::string& path) { return ctx.local_rtmp + "/" + path; }

// One path segment with every byte outside the unreserved set percent-encoded.
std::string url_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would give a negative index
  // into kHex. A space, 0x20, becomes "%20".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A picture of the snapshot folder by its bare name: nothing with a separator, no dot name, no
// control byte, no link; 404 for anything else or a file that is not there.
HttpResponse download(const SnapApiContext& ctx, std::string_view raw) {
  // Decoded before the checks, so that "a%2Fb" is judged as "a/b" and refused.
  const std::string name = ostrivel::base::percent_decode(raw);
  auto not_found = [] { return jerror(404, "Not Found"); };
  // The leading dot also rules out "." and "..".
  if (name.empty() || name.size() > 255 || name.front() == '.') return not_found();
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return not_found();
  const std::filesystem::path file = std::filesystem::path(ctx.config.output_path.empty() ? "." : ctx.config.output_path) / name;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link is not a regular file even when it points
  // to one. A failed lookup gives no regular file either, which is why ec is not examined.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return not_found();
  auto body = http::FileBody::open(file.string());
  if (!body) return not_found();
  const std::string ext = file.extension().string();
  // The comparison is case-sensitive: "a.JPG" goes out as application/octet-stream.
  const std::string_view type = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg"
                                : ext == ".png"                  ? "image/png"
                                : ext == ".webp"                 ? "image/webp"
                                                                 : "application/octet-stream";
  return HttpResponse::ok()
      .with_header("Content-Type", type)
      .with_header("X-Content-Type-Options", "nosniff")
      .with_file(std::move(body).value());
}

// Captures with the settings a bare SnapshotRequest implies, and reports errors as plain text. The
// parameters are taken by value because the coroutine suspends and must own them.
asio::awaitable<HttpResponse> take(std::shared_ptr<SnapApiContext> ctx, std::string path) {
  if (path.empty()) co_return text(HttpResponse::bad_request(), "Missing stream path");
  if (!exists(*ctx, path)) co_return text(HttpResponse::not_found(), "Stream not found");
  auto turn = ctx->snapshotter->capture_slot();
  // The slot is a local of this coroutine, so it stays taken throughout the capture and is
  // released on every way out.
  CaptureSlot slot = co_await std::move(turn);
  if (!slot) co_return busy(text(HttpResponse(503, "Service Unavailable"), kBusyText));
  SnapshotRequest req;
  req.stream_path = path;
  auto op = ctx->snapshotter->take_snapshot(std::move(req), input_url(*ctx, path));
  auto r = co_await std::move(op);
  if (!r) co_return text(HttpResponse::internal_server_error(), fmt::format("Snapshot failed: {}", r.error()));
  const auto& v = r.value();
  co_return http::json_response(HttpResponse::ok(),
                                json{{"status", "success"},
                                     {"file_path", http::utf8_lossy(v.file_path.string())},
                                     {"file_size", v.file_size},
                                     {"format", v.format},
                                     {"height", v.height},
                                     {"stream_path", v.stream_path},
                                     {"width", v.width}});
}

// Like take, but the query may override the configured format, quality and size, and errors are
// JSON. The query is taken by value, which also allows the non-const operator[] below.
asio::awaitable<HttpResponse> api(std::shared_ptr<SnapApiContext> ctx, std::string path, Query q) {
  if (path.empty()) co_return jerror(400, "Missing stream path");
  const auto& c = ctx->config;
  const std::string format = q.count("format") ? q["format"] : c.format;
  // A value that does not parse or fit falls back to the configuration: "quality=300" is too big
  // for a uint8_t, so c.quality is used.
  const std::uint8_t quality = lenient<std::uint8_t>(q, "quality").value_or(c.quality);
  const std::uint32_t width = lenient<std::uint32_t>(q, "width").value_or(c.width);
  const std::uint32_t height = lenient<std::uint32_t>(q, "height").value_or(c.height);
  if (!exists(*ctx, path)) co_return jerror(404, "Stream not found");
  SnapshotRequest req;
  req.stream_path = path;
  req.format = format;
  // Both sizes are set as soon as one is non-zero, so width 640 with height 0 is passed on as
  // exactly that. With both at 0 the request's size is left untouched.
  if (width != 0 || height != 0) {
    req.width = width;
    req.height = height;
  }
  // Zero leaves the request's quality unset, while the reply still shows 0.
  if (quality != 0) req.quality = quality;
  auto turn = ctx->snapshotter->capture_slot();
  CaptureSlot slot = co_await std::move(turn);
  if (!slot) co_return busy(jerror(503, kBusyText));
  auto op = ctx->snapshotter->take_snapshot(std::move(req), input_url(*ctx, path));
  auto r = co_await std::move(op);
  if (!r) co_return jerror(500, fmt::format("Snapshot failed: {}", r.error()));
  const auto& v = r.value();
  // Taken after the capture has finished, so snap_time includes neither the wait for a slot nor
  // the capture as a later event: it is the moment the reply is built.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The name of the file the capture wrote, so that the link fetches that very picture.
  const std::string file_name = v.file_path.filename().string();
  // The link encodes the exact bytes of the name, whereas the file_name beside it goes through a
  // lossy UTF-8 conversion. Clients should follow the link and not build one from file_name.
  co_return envelope(json{{"download_url", "/snap/download/" + url_segment(file_name)},
                          {"file_name", http::utf8_lossy(file_name)},
                          {"file_path", http::utf8_lossy(v.file_path.string())},
                          {"file_size", v.file_size},
                          {"format", http::utf8_lossy(format)},
                          {"height", v.height},
                          {"quality", quality},
                          {"snap_time", ostrivel::base::rfc3339_utc_offset(now)},
                          {"stream_path", path},
                          {"width", v.width}});
}

// Lists one page of a stream's history, optionally between two times.
HttpResponse query(const SnapApiContext& ctx, const std::string& path, const Query& q) {
  if (path.empty()) return jerror(400, "Missing stream path");
  // An absent key leaves that end of the time range open.
  auto bound = [&](const char* key) -> std::optional<ostrivel::base::SysNanos> {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return ostrivel::base::parse_rfc3339_time(it->second);
  };
  std::uint64_t page = lenient<std::uint64_t>(q, "page").value_or(1);
  if (page == 0) page = 1;
  std::uint64_t size = lenient<std::uint64_t>(q, "page_size").value_or(20);
  // A page_size of 0 becomes 1 and 500 becomes 100, which also keeps size from being a zero
  // divisor below.
  size = std::clamp<std::uint64_t>(size, 1, 100);
  const auto found = ctx.snapshotter->find(path, bound("start_time"), bound("end_time"));
  json list = json::array();
  // Compares by division first, because a huge page number would overflow the product. With 45
  // records and size 20, page 3 gives 2 > 2, false, so skip is 40 and five records follow. Page 4
  // gives 3 > 2, so skip is 45 and the list is empty.
  const std::uint64_t skip = (page - 1) > found.size() / size ? found.size() : (page - 1) * size;
  for (std::uint64_t i = skip; i < found.size() && i < skip + size; ++i) {
    const auto& r = found[i];
    list.push_back(json{{"file_name", http::utf8_lossy(std::filesystem::path(r.file_path).filename().string())},
                        {"file_path", http::utf8_lossy(r.file_path)},
                        {"id", r.id},
                        {"mode", snap_mode_text(r.mode)},
                        {"stream_path", http::utf8_lossy(r.stream_path)},
                        {"timestamp", ostrivel::base::rfc3339_utc_offset(r.timestamp)}});
  }
  // The page and size are the corrected ones, and total counts all matches, not just those on this
  // page.
  return envelope(json{{"list", std::move(list)},
                       {"page", page},
                       {"page_size", size},
                       {"stream_path", path},
                       {"total", found.size()}});
}

// Without a path every stream's records are listed; with one, the search runs with both time
// bounds open. There is no paging here.
HttpResponse history(const SnapApiContext& ctx, const std::string& path) {
  const auto records = path.empty() ? ctx.snapshotter->list_history() : ctx.snapshotter->find(path, {}, {});
  json list = json::array();
  for (const auto& r : records)
    list.push_back(json{{"file_path", http::utf8_lossy(r.file_path)}, {"id", r.id}, {"stream_path", http::utf8_lossy(r.stream_path)}});
  return http::json_response(HttpResponse::ok(), json{{"count", records.size()}, {"snapshots", std::move(list)}});
}

HttpResponse config_reply(const SnapApiContext& ctx) {
  HttpResponse r = HttpResponse::ok().with_header("Content-Type", "application/json");
  // The replace handler puts a substitute character where a setting holds invalid UTF-8; the
  // default handler would throw from dump.
  r.body = ostrivel::sdk::Bytes::copy_from(write_snap_config(ctx.config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return r;
}

HttpResponse frame(const Query& q) {
  // Each number is the largest value its field may hold. Unlike api, which falls back to the
  // configured quality, "quality=256" is answered with 400 here.
  if (auto e = strict_fields(q, {{"width", 0xffffffffULL}, {"height", 0xffffffffULL}, {"quality", 0xffULL},
                                 {"rotate", 0xffffULL}, {"cache", std::numeric_limits<std::uint64_t>::max()}}))
    return text(HttpResponse::bad_request(), fmt::format("Invalid query params: {}", *e));
  if (!q.count("src")) return text(HttpResponse::bad_request(), "missing src");
  const auto err = ostrivel::codec::MediaError::internal("MJPEG frame endpoint not implemented");
  return text(HttpResponse::internal_server_error(), fmt::format("Snapshot failed: {}", err.to_string()));
}

HttpResponse stream(const SnapApiContext& ctx, const Query& q) {
  if (auto e = strict_fields(q, {{"fps", 0xffffffffULL}, {"width", 0xffffffffULL}, {"height", 0xffffffffULL},
                                 {"quality", 0xffULL}}))
    return text(HttpResponse::bad_request(), fmt::format("Invalid query params: {}", *e));
  auto it = q.find("src");
  // A missing src is looked up as the empty path.
  if (!exists(ctx, it == q.end() ? std::string() : it->second)) return text(HttpResponse::not_found(), "Stream not found");
  return text(HttpResponse::not_implemented(),
              "MJPEG streaming is not yet supported by the shared HTTP server. Use /snap/frame.jpeg instead.");
}

// The reads, once the read check let the request in.
asio::awaitable<HttpResponse> read(const std::shared_ptr<SnapApiContext>& ctx, const HttpRequest& req,
                                   const std::string& action, const std::string& path, const Query& q) {
  // Comes before every read, so a refused request learns nothing about streams or files.
  if (auto refused = http::refuse_read(ctx->guard.get(), req)) co_return std::move(*refused);
  if (action == "history") co_return history(*ctx, path);
  if (action == "query") co_return query(*ctx, path, q);
  if (action == "config") co_return config_reply(*ctx);
  if (action == "frame.jpeg") co_return frame(q);
  // "name/" names a folder, never the picture "name".
  if (action == "download") co_return req.trailing_slash ? jerror(404, "Not Found") : download(*ctx, path);
  // handle lets only known read actions through, so what remains here is "stream.mjpeg".
  co_return stream(*ctx, q);
}

// Routes one request. "/api/live/cam1" gives the action "api" and the path "live/cam1"; the path
// is not decoded at this point. The request is taken by value because views into it are used and
// the read coroutine refers to it.
asio::awaitable<HttpResponse> handle(std::shared_ptr<SnapApiContext> ctx, HttpRequest req) {
  std::string_view rest = req.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) co_return jerror(404, "Not Found");
  const auto slash = rest.find('/');
  const std::string action(rest.substr(0, slash));
  const std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  const Query q = query_map(req);
  const bool get = req.method == "GET";
  // Captures run FFmpeg and write files, clearing drops the history: both are acts.
  const bool acting = ((get || req.method == "POST") && action == "take") || (get && action == "api") ||
                      (req.method == "DELETE" && action == "history");
  const bool reading = get && (action == "query" || action == "history" || action == "config" ||
                               action == "frame.jpeg" || action == "stream.mjpeg" || action == "download");
  // An unknown action, or a known one with the wrong method, ends here with 404 before the guard
  // is consulted. A new action must be added to one of the two lists above.
  if (!acting && !reading) co_return jerror(404, "Not Found");
  if (acting) {
    // Must stay ahead of the dispatch below, which starts captures and clears the history without
    // checking again.
    if (auto refused = http::refuse_act(ctx->guard.get(), req)) co_return std::move(*refused);
  } else {
    // The history and the pictures are what the login guards: only a configured origin's page
    // may read them.
    auto op = read(ctx, req, action, path, q);
    // read holds references to ctx, req, action, path and q; they live in this coroutine's frame
    // until the await is over.
    auto reply = co_await std::move(op);
    // Applied to whatever read returned, refusals and errors included.
    http::apply_guarded_cors(ctx->guard.get(), req, reply);
    co_return reply;
  }
  if (action == "take") {
    auto op = take(ctx, path);
    co_return co_await std::move(op);
  }
  if (action == "api") {
    auto op = api(ctx, path, q);
    co_return co_await std::move(op);
  }
  // Of the acts only DELETE on history is left. It ignores any path after the action and clears
  // the whole history.
  ctx->snapshotter->clear_history();
  co_return http::json_response(HttpResponse::ok(), json{{"status", "cleared"}});
}

}  // namespace

// The lambda holds the context for as long as the handler exists, and each request's coroutine
// gets its own shared pointer to it.
std::shared_ptr<http::PluginHttpHandler> make_snap_api(std::shared_ptr<SnapApiContext> ctx) {
  return http::make_http_handler([ctx](HttpRequest req) { return handle(ctx, std::move(req)); });
}

}  // namespace plugin_snap
