/*
 * Serves the HTTP side of FLV: an endpoint list, a per-stream check and the recording controls.
 * flv_routes puts the "/flv" prefix back on the path and sends a path that holds "/record/" to
 * record_api, while the other paths get their stream looked up here. record_api splits the path
 * into segments, asks the guard, and then reads or changes recordings through the Recordings
 * object in the shared state. Stored recordings come from the database when it answers, and
 * otherwise from the files in the output directory.
 */
#include "flv/routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <filesystem>

#include "base/log.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/plugin/stopping.hpp"
#include "sdk/services/record_stream.hpp"
#include "sdk/services/recording.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using ostrivel::sdk::http::json_response;
using nlohmann::json;
const ostrivel::Logger log{"plugin_flv::plugin"};

HttpResponse not_found_text() { return HttpResponse(404, "Not found").with_text("Not found"); }

json endpoints() {
  return json{{"endpoints",
               {"GET  /flv/{stream_path} - Stream FLV", "GET  /flv/record/list - List active recordings",
                "POST /flv/record/start/{stream_path} - Start recording",
                "POST /flv/record/stop/{stream_path} - Stop recording",
                "GET  /flv/record/status/{stream_path} - Get recording status",
                "GET  /flv/record/records - List all recordings"}},
              {"plugin", "flv"},
              {"version", "6.0.0"}};
}

// Stored FLV recordings: the recording rows when there is a database, else the files found.
// The newest rows first, a bounded number at a time; `skip` reaches the older ones, and `total`
// (set when the rows come from the database) tells how many there are in all.
asio::awaitable<json> stored_recordings(const Recordings& recs, std::uint64_t skip, std::optional<std::uint64_t>& total) {
  json list = json::array();
  // Without a database, or when its query fails, control falls through to the directory scan.
  // `total` then stays unset and record_api reports the length of the list in its place.
  if (const auto& db = recs.db()) {
    auto page = co_await ostrivel::sdk::list_recordings_of_type(*db, "flv", skip);
    if (page) {
      total = page->total;
      for (const auto& r : page->rows) {
        list.push_back(json{{"id", r.id},
                            {"app", r.app_name},
                            {"stream", r.stream_name},
                            {"file_path", r.file_path},
                            {"file_name", r.filename},
                            {"file_size", r.file_size},
                            {"duration", r.duration},
                            {"start_time", r.start_time},
                            {"end_time", r.end_time},
                            {"type", r.record_type},
                            {"status", r.status}});
        // The key is present only on rows that carry an error text, so a reader of the JSON has to
        // test for it.
        if (!r.error.empty()) list.back()["error"] = r.error;
      }
      co_return list;
    }
    log.warn("Failed to list FLV recordings from the database: {}", page.error().to_string());
  }
  namespace fs = std::filesystem;
  // The error_code overloads keep a missing or unreadable directory from throwing. The loop then
  // stops, and the reply holds the files found up to that point, or an empty list.
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(recs.config().output_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->path().extension() == ".flv" && it->is_regular_file(fec)) files.push_back(it->path());
  }
  // A directory is read in no specified order; sorting by path gives the same order on each call.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::error_code sec;
    const auto size = fs::file_size(f, sec);
    // A file can vanish between the scan and this size query. It is left out, so one such file
    // does not fail the whole list.
    if (sec) continue;
    list.push_back(json{{"file_path", f.string()}, {"file_name", f.filename().string()}, {"file_size", size},
                        {"type", "flv"}});
  }
  co_return list;
}

// `req` and `full_path` are references kept across suspensions, so the caller must hold both until
// this coroutine ends. flv_routes does so by keeping them in its own frame.
asio::awaitable<HttpResponse> record_api(std::shared_ptr<FlvHttpState> st, const HttpRequest& req,
                                         const std::string& full_path) {
  // For "/flv/record/start/live/a" the segments are flv, record, start, live and a, which makes
  // the action "start" and the stream "live/a".
  std::string_view p = full_path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string> seg;
  // Empty segments are kept, so a trailing slash survives: "start/live/" gives the stream "live/".
  for (std::size_t start = 0;;) {
    auto slash = p.find('/', start);
    seg.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The caller looks for "/record/" at any position, so the second segment is checked here before
  // an action is read from the third.
  if (seg.size() < 3 || seg[1] != "record") co_return not_found_text();
  const std::string& action = seg[2];
  std::string stream;
  for (std::size_t i = 3; i < seg.size(); ++i) {
    if (i > 3) stream += "/";
    stream += seg[i];
  }
  // The guard is chosen by method alone and runs before the action is examined, so a refused
  // caller gets the refusal even for an action that does not exist.
  const bool get = req.method == "GET", post = req.method == "POST";
  // Starts and stops act; the lists and states of recordings are reads behind the login.
  if (!get && req.method != "HEAD") {
    // A value from the guard is the finished refusal reply; an empty one lets the request go on.
    if (auto refused = ostrivel::sdk::http::refuse_act(st->guard.get(), req)) co_return std::move(*refused);
  } else if (auto refused = ostrivel::sdk::http::refuse_read(st->guard.get(), req)) {
    co_return std::move(*refused);
  }
  auto& recs = *st->recordings;
  if (get && action == "list") {
    // The paths are fetched once, so the count and the list in the reply agree.
    auto paths = recs.registry().paths();
    co_return json_response(HttpResponse::ok(), json{{"count", paths.size()}, {"recordings", paths}});
  }
  if (get && action == "records") {
    std::uint64_t skip = 0;
    if (auto o = req.query_param("offset")) {
      // The whole text must be a number: "50" gives 50, while "50x", "-1" or a number too large
      // for 64 bits falls back to 0, the start of the list.
      const auto [end, ec] = std::from_chars(o->data(), o->data() + o->size(), skip);
      if (ec != std::errc{} || end != o->data() + o->size()) skip = 0;
    }
    std::optional<std::uint64_t> total;
    json list = co_await stored_recordings(recs, skip, total);
    // The length has to be taken before the list is moved into the body, and it also stands in for
    // a missing total.
    const auto n = list.size();
    json body{{"count", n}, {"records", std::move(list)}, {"status", "success"}};
    body["total"] = total.value_or(n);
    co_return json_response(HttpResponse::ok(), std::move(body));
  }
  // Only these actions need a stream, so the empty-stream check comes after this line. A POST to
  // "status" or a GET of "start" ends as not found.
  const bool known = (get && action == "status") || (post && (action == "start" || action == "stop"));
  if (!known) co_return not_found_text();
  if (stream.empty()) co_return HttpResponse::bad_request().with_text("Missing stream path");
  if (action == "status") {
    const bool on = recs.registry().find(stream) != nullptr;
    co_return json_response(HttpResponse::ok(), json{{"recording", on}, {"stream", stream}});
  }
  if (action == "start") {
    auto r = co_await recs.start(stream);
    // Each case returns. A new outcome needs a returning case too, because control that leaves
    // this switch runs on into the stop code below.
    switch (r.outcome) {
      case RecordingStart::Outcome::Started:
        log.info("Started FLV recording for stream: {}", stream);
        co_return json_response(HttpResponse::ok(), json{{"status", "started"}, {"stream", stream}});
      case RecordingStart::Outcome::AlreadyRecording:
        co_return json_response(HttpResponse::ok(), json{{"status", "already_recording"}, {"stream", stream}});
      case RecordingStart::Outcome::StreamNotFound:
        co_return HttpResponse::not_found().with_text("Stream not found");
      case RecordingStart::Outcome::Failed:
        co_return HttpResponse::internal_server_error().with_text("Failed to start recording: " + r.error);
      case RecordingStart::Outcome::Stopping:
        co_return HttpResponse::service_unavailable().with_text(std::string(ostrivel::sdk::kServerStoppingText));
    }
  }
  // The result has two levels: an empty outer value means nothing was being recorded, and a false
  // inner value means the recording ended but its file was not completed.
  auto stopped = co_await recs.stop(stream, st->stop_wait);
  if (!stopped) co_return json_response(HttpResponse::ok(), json{{"status", "not_recording"}});
  if (!*stopped)
    co_return HttpResponse::internal_server_error().with_text("Recording stopped, but its file could not be finished");
  co_return json_response(HttpResponse::ok(), json{{"status", "stopped"}, {"stream", stream}});
}

}  // namespace

// The state and the request are taken by value so that they live in this coroutine's frame while
// record_api is awaited.
asio::awaitable<HttpResponse> flv_routes(std::shared_ptr<FlvHttpState> st, HttpRequest req) {
  // An empty path or "/" becomes "/flv", and "/live/a.flv" becomes "/flv/live/a.flv".
  const std::string full = req.path == "/" || req.path.empty() ? std::string("/flv") : "/flv" + req.path;
  if (full.find("/record/") != std::string::npos) {
    // The reply is held rather than returned at once, so that refusals and not-found answers to
    // reads get the CORS headers as well.
    HttpResponse reply = co_await record_api(st, req, full);
    // The recordings' lists, states and rows are for the server's own pages and the configured
    // origins only, as the configuration is.
    if (req.method == "GET" || req.method == "HEAD") ostrivel::sdk::http::apply_guarded_cors(st->guard.get(), req, reply);
    co_return reply;
  }
  if (full == "/flv" || full == "/flv/") co_return json_response(HttpResponse::ok(), endpoints());
  if (req.method != "GET")
    co_return HttpResponse::method_not_allowed().with_header("Allow", "GET, OPTIONS").with_text("Method Not Allowed");
  // Dropping the five characters of "/flv/" turns "/flv/live/a.flv" into "live/a.flv", and the
  // suffix step leaves "live/a". The bare forms returned earlier, so the text is long enough for
  // this cut.
  std::string_view rest = std::string_view(full).substr(5);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.ends_with(".flv")) rest.remove_suffix(4);
  // "/flv/record" has no slash after it and so misses the recording branch; it is refused here
  // instead of being taken for a stream name. A name of just ".flv" is empty by now.
  if (rest.empty() || rest == "record") co_return HttpResponse::bad_request().with_text("Invalid stream path");
  const std::string stream(rest);
  if (st->stream_manager) {
    // This is a view into req.query, which stays in the frame for the length of the check. A
    // request without a query passes nullopt, not an empty text.
    std::optional<std::string_view> q;
    if (req.query) q = *req.query;
    // The signature is checked before the lookup, so a caller who fails it gets the same 401
    // whether or not the stream exists.
    if (auto auth = st->stream_manager->check_stream_auth_sign("flv", stream, q, false); !auth)
      co_return HttpResponse::unauthorized().with_text(auth.error().to_string());
  }
  log.debug("FLV request for stream: {}", stream);
  if (st->stream_manager && !st->stream_manager->has_stream(stream))
    co_return HttpResponse::not_found().with_text("Stream not found");
  // No Transfer-Encoding here: this reply is a plain text body with its length, not a stream.
  HttpResponse r = HttpResponse::ok();
  r.with_header("Content-Type", "video/x-flv")
      .with_header("Connection", "keep-alive")
      .with_header("Cache-Control", "no-cache");
  // With no configured origins the reply allows any origin; otherwise the first entry is used.
  if (st->enable_cors) r.with_cors(st->cors_origins.empty() ? std::string("*") : st->cors_origins.front());
  r.with_text("FLV streaming endpoint - use direct connection for actual streaming");
  co_return r;
}

}  // namespace plugin_flv
