/*
 * Answers the plugin's HTTP requests. The main handler passes each request to handle, which splits
 * the path into an action and a remainder, asks the access guard where the route needs it, and
 * then calls the shared Mp4State, lists files or rows, or serves a recorded file. serve_file
 * relies on parse_range to choose between a full, a partial and a 416 reply. Replies to reads
 * other than recorded files get their CORS treatment in the outer handler, after handle has
 * finished.
 */
#include "mp4/http_api.hpp"

#include "sdk/http/guard.hpp"
#include "sdk/plugin/stopping.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "mp4/naming.hpp"
#include "mp4/plugin.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/file_body.hpp"
#include "sdk/services/recording.hpp"

namespace plugin_mp4 {
namespace {

std::string_view trim(std::string_view s) { return ostrivel::base::trim(s, " \t"); }

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using ostrivel::sdk::http::json_response;

HttpResponse not_found() { return HttpResponse::not_found().with_text("Not found"); }
HttpResponse missing_path() { return HttpResponse::bad_request().with_text("Missing stream path"); }
HttpResponse file_not_found() { return HttpResponse::not_found().with_text("File not found"); }

// Takes the whole text or nothing: an empty string, a sign, trailing characters such as "12x" and
// a value beyond 64 bits all give nullopt. Callers trim beforehand where blanks are allowed.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Header names match without regard to ASCII case, and the first match wins. The result points
// into req.headers, so it must not outlive the request or a change to its headers.
const std::string* find_header(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (ostrivel::base::ascii_iequals(k, name)) return &v;
  return nullptr;
}

// Runs a blocking step on the plugin's blocking pool and comes back to the caller's executor, so
// that no network worker waits on the disk.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> blocking(Mp4State& st, F f) {
  auto home = co_await asio::this_coro::executor;
  auto there = asio::post(st.blocking_executor(), asio::use_awaitable);
  co_await std::move(there);
  auto value = f();
  auto back = asio::post(home, asio::use_awaitable);
  co_await std::move(back);
  co_return value;
}

// req is a reference to the parameter of handle, which stays alive because handle awaits this
// coroutine to its end. The name is checked before it is joined to the directory, as joining an
// absolute path would replace the directory altogether.
asio::awaitable<HttpResponse> serve_file(std::shared_ptr<Mp4State> st, std::string name, const HttpRequest& req) {
  if (!is_servable_name(name)) co_return file_not_found();
  std::string path = (std::filesystem::path(st->output_dir) / name).string();
  // Opened, or whether the path exists at all (a missing file is 404, an unreadable one 500).
  auto open_file = [path] {
    auto r = ostrivel::sdk::http::FileBody::open(path);
    struct stat sb {};
    // stat runs only when the open failed; a file that opened needs no second look.
    bool exists = r.ok() || ::stat(path.c_str(), &sb) == 0;
    return std::make_pair(std::move(r), exists);
  };
  auto op = blocking(*st, std::move(open_file));
  auto outcome = co_await std::move(op);
  auto& opened = outcome.first;
  const bool exists = outcome.second;
  if (!opened) {
    if (!exists) co_return file_not_found();
    co_return HttpResponse::internal_server_error().with_text(fmt::format("Failed to read file: {}", opened.error()));
  }
  auto file = std::move(*opened);
  // The size comes from the opened file, and the same number feeds the range arithmetic and the
  // Content-Range header, so the two agree.
  const std::uint64_t size = file->file_size();
  // Stays Whole when there is no Range header, which leads to a plain 200 reply.
  RangeRequest rr;
  if (const auto* h = find_header(req, "Range")) rr = parse_range(*h, size);
  if (rr.kind == RangeRequest::Kind::Unsatisfiable) {
    co_return HttpResponse(416, "Range Not Satisfiable")
        .with_header("Content-Range", fmt::format("bytes */{}", size))
        .with_header("Content-Type", "video/mp4")
        .with_header("Accept-Ranges", "bytes");
  }
  HttpResponse resp = rr.kind == RangeRequest::Kind::Partial ? HttpResponse(206, "Partial Content") : HttpResponse::ok();
  if (rr.kind == RangeRequest::Kind::Partial) {
    // The body is narrowed to the range that the header announces. The end in Content-Range is
    // inclusive, hence the -1: first 2 and length 8 of a 10-byte file give "bytes 2-9/10".
    file->set_range(rr.range.first, rr.range.length);
    resp.with_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", rr.range.first, rr.range.first + rr.range.length - 1, size));
  }
  resp.with_header("Content-Type", "video/mp4").with_header("Accept-Ranges", "bytes");
  resp.file = std::move(file);
  co_return resp;
}

// The .mp4 files below the recording directory, by the names the file route serves them under.
nlohmann::json list_files(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<nlohmann::json> files;
  std::error_code ec;
  // A directory that cannot be opened sets ec, so the loop does not run and the answer is an empty
  // list with status "success". An error while advancing ends the walk and keeps what was found so
  // far.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->path().extension() != ".mp4") continue;
    // relative() resolves links before comparing, so a link to a file outside dir gives a name
    // with a ".." segment, which the next check drops.
    std::string name = fs::relative(it->path(), dir, fec).generic_string();
    if (fec || !is_servable_name(name)) continue;
    struct stat sb {};
    // A file that vanished since the walk reached it is left out.
    if (::stat(it->path().c_str(), &sb) != 0) continue;
    nlohmann::json f = nlohmann::json::object();
    f["name"] = name;
    f["size"] = static_cast<std::uint64_t>(sb.st_size);
    f["modified"] = static_cast<std::int64_t>(sb.st_mtim.tv_sec);
    files.push_back(std::move(f));
  }
  // Directory order is unspecified; sorting by name keeps the listing stable between requests.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a["name"].template get<std::string>() < b["name"].template get<std::string>(); });
  nlohmann::json body = nlohmann::json::object();
  body["count"] = files.size();
  body["files"] = files;
  body["status"] = "success";
  return body;
}

asio::awaitable<HttpResponse> list_records(std::shared_ptr<Mp4State> st, const HttpRequest& req) {
  nlohmann::json records = nlohmann::json::array();
  std::uint64_t total = 0;
  // Without a database the reply is still a success, with no records and a total of 0.
  if (st->recording_db) {
    // The newest first, a bounded number at a time; `offset` reaches the older ones.
    const std::uint64_t skip = read_number(req.query_param("offset").value_or("")).value_or(0);
    auto op = ostrivel::sdk::list_recordings_of_type(*st->recording_db, "mp4", skip);
    auto page = co_await std::move(op);
    if (!page) {
      co_return HttpResponse::internal_server_error().with_text(
          fmt::format("Failed to list recordings: {}", page.error().to_string()));
    }
    total = page->total;
    for (const auto& r : page->rows) {
      nlohmann::json o = nlohmann::json::object();
      o["id"] = r.id;
      o["app"] = r.app_name;
      o["stream"] = r.stream_name;
      o["stream_path"] = r.app_name + "/" + r.stream_name;
      o["file_path"] = r.file_path;
      o["filename"] = r.filename;
      o["type"] = r.record_type;
      o["duration"] = r.duration;
      o["start_time"] = r.start_time;
      o["end_time"] = r.end_time;
      o["created_at"] = r.created_at;
      records.push_back(std::move(o));
    }
  }
  nlohmann::json body = nlohmann::json::object();
  // "count" is the number of rows in this page, whereas "total" is the figure the query reports.
  body["count"] = records.size();
  body["records"] = records;
  body["status"] = "success";
  body["total"] = total;
  co_return json_response(HttpResponse::ok(), body);
}

asio::awaitable<HttpResponse> handle(std::shared_ptr<Mp4State> st, HttpRequest req) {
  // The path below the mount, as "/action/rest".
  std::string_view p = req.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // Only the first slash splits, so a stream path keeps its own: "/start/live/cam" gives action
  // "start" and rest "live/cam". Whether a slash was present also matters later, as "vod" alone is
  // the listing and "vod/name" a file.
  auto slash = p.find('/');
  std::string action(p.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(p.substr(slash + 1));
  const std::string& m = req.method;
  // Recording starts and stops, and any other method but a read, act: the guard first. The reads
  // of what is recorded (lists, states, stored rows) take the read check; a recorded file is
  // media for players, served as any stream is.
  if (m != "GET" && m != "HEAD") {
    if (auto refused = ostrivel::sdk::http::refuse_act(st->guard.get(), req)) co_return std::move(*refused);
  } else if (action != "vod" || slash == std::string_view::npos) {
    // The bare "vod" listing takes this check too, since it has no slash.
    if (auto refused = ostrivel::sdk::http::refuse_read(st->guard.get(), req)) co_return std::move(*refused);
  }
  nlohmann::json body = nlohmann::json::object();

  // Tested before the method branches so that HEAD reaches recorded files as well; for the other
  // actions HEAD falls through to the 404 at the end.
  if (action == "vod" && slash != std::string_view::npos) {
    auto op = serve_file(st, rest, req);
    co_return co_await std::move(op);
  }
  if (m == "GET") {
    if (action == "list") {
      auto paths = st->recording_paths();
      body["count"] = paths.size();
      body["recordings"] = paths;
      co_return json_response(HttpResponse::ok(), body);
    }
    if (action == "status") {
      if (rest.empty()) co_return missing_path();
      body["recording"] = st->is_recording(rest);
      body["stream"] = rest;
      co_return json_response(HttpResponse::ok(), body);
    }
    if (action == "records") {
      auto op = list_records(st, req);
      co_return co_await std::move(op);
    }
    if (action == "vod") {
      auto dir = st->output_dir;
      auto list = [dir] { return list_files(dir); };
      auto op = blocking(*st, std::move(list));
      auto listing = co_await std::move(op);
      co_return json_response(HttpResponse::ok(), listing);
    }
    co_return not_found();
  }
  if (m == "POST") {
    if (action == "start") {
      if (rest.empty()) co_return missing_path();
      // Failures return their own status here. The two outcomes that break share the reply below,
      // so starting a path that is already being recorded is a 200 and not an error.
      switch (st->start_recording(rest)) {
        case StartOutcome::StreamNotFound:
          co_return HttpResponse::not_found().with_text("Stream not found");
        case StartOutcome::InvalidName:
          co_return HttpResponse::bad_request().with_text("Invalid file name");
        case StartOutcome::Stopping:
          co_return HttpResponse::service_unavailable().with_text(std::string(ostrivel::sdk::kServerStoppingText));
        case StartOutcome::AlreadyRecording:
          body["status"] = "already_recording";
          break;
        case StartOutcome::Started:
          body["status"] = "started";
          break;
      }
      body["stream"] = rest;
      co_return json_response(HttpResponse::ok(), body);
    }
    if (action == "stop") {
      if (rest.empty()) co_return missing_path();
      // Stopping a path with no active job is also a 200; only the status text differs, and
      // "stream" is omitted.
      if (st->cancel_recording(rest)) {
        body["status"] = "stopped";
        body["stream"] = rest;
      } else {
        body["status"] = "not_recording";
      }
      co_return json_response(HttpResponse::ok(), body);
    }
  }
  co_return not_found();
}

}  // namespace

// Works out which bytes a Range header asks for. With size 10, "bytes=2-100" gives first 2, length
// 8; "bytes=5-" gives 5 and 5; "bytes=-3" gives 7 and 3; "bytes=10-" is Unsatisfiable. Malformed
// text returns `whole`, while a well-formed range that selects nothing is Unsatisfiable.
RangeRequest parse_range(std::string_view h, std::uint64_t size) {
  RangeRequest whole;
  std::string_view v = trim(h);
  if (!v.starts_with("bytes=")) return whole;
  v.remove_prefix(6);
  v = trim(v);
  if (v.find(',') != std::string_view::npos) return whole;
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return whole;
  auto a = trim(v.substr(0, dash));
  auto b = trim(v.substr(dash + 1));
  RangeRequest out;
  out.kind = RangeRequest::Kind::Partial;
  if (a.empty()) {  // the last N bytes
    auto n = read_number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    // A suffix longer than the file means all of it; without the clamp, size - len would wrap
    // around.
    std::uint64_t len = std::min(*n, size);
    out.range = {size - len, len};
    return out;
  }
  auto first = read_number(a);
  if (!first) return whole;
  // An empty file has no last byte, so 0 stands in to avoid wrapping; the check on first below
  // then refuses the range in any case.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = read_number(b);
    // A reversed range such as "5-2" is malformed rather than unsatisfiable, so it must be caught
    // before last is clamped to the file's end.
    if (!l || *l < *first) return whole;
    last = std::min(*l, last);
  }
  // Past this point first <= last < size, so the length is at least 1 and cannot wrap.
  if (*first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  out.range = {*first, last - *first + 1};
  return out;
}

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_mp4_handler(std::shared_ptr<Mp4State> state) {
  // The coroutine reads `state` through the lambda object, also after it resumes, so the handler
  // must outlive its running requests.
  return ostrivel::sdk::http::make_http_handler(
      [state](HttpRequest req) -> asio::awaitable<HttpResponse> {
        // The recordings' lists, states and rows are for the server's own pages and the
        // configured origins only, as the configuration is; a recorded file is media for players.
        std::string_view p = req.path;
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        const bool file = p.starts_with("vod/") && p.size() > 4;
        const bool rows = (req.method == "GET" || req.method == "HEAD") && !file;
        // req is moved into handle below, so the headers that the CORS step needs are copied
        // first, and only for the replies that take that step.
        HttpRequest asked;
        if (rows) asked.headers = req.headers;
        auto op = handle(state, std::move(req));
        HttpResponse reply = co_await std::move(op);
        if (rows) ostrivel::sdk::http::apply_guarded_cors(state->guard.get(), asked, reply);
        co_return reply;
      });
}

// Answers the bare path whatever the method, and needs no Mp4State; anything after the leading
// slashes is a 404.
std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_mp4_description_handler() {
  return ostrivel::sdk::http::make_http_handler([](HttpRequest req) -> asio::awaitable<HttpResponse> {
    std::string_view p = req.path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (!p.empty()) co_return not_found();
    nlohmann::json body = nlohmann::json::object();
    // A braced list of plain strings becomes a JSON array.
    body["endpoints"] = {"GET  /mp4/list - List active recordings",
                         "POST /mp4/start/{stream_path} - Start recording",
                         "POST /mp4/stop/{stream_path} - Stop recording",
                         "GET  /mp4/status/{stream_path} - Get recording status",
                         "GET  /mp4/records - List all recordings",
                         "GET  /mp4/vod - List VOD files",
                         "GET  /mp4/vod/{filename} - Play VOD file"};
    body["plugin"] = "mp4";
    body["version"] = "6.0.0";
    co_return json_response(HttpResponse::ok(), body);
  });
}

}  // namespace plugin_mp4
