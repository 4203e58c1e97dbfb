#include "hls/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "hls/paths.hpp"
#include "hls/recorder.hpp"
#include "hls/remuxer.hpp"

namespace plugin_hls {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpResponse;
const ostrivel::Logger log{"plugin_hls::plugin"};

constexpr std::size_t kMaxSegmentFile = 64 * 1024 * 1024;

// The request below "/hls/" (the part after "/hls/", one more leading slash allowed).
std::optional<HlsRequest> parse_below_hls(std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  HlsRequest r;
  const std::string_view file = rest.substr(slash + 1);
  if (file.ends_with(".m3u8")) r.kind = HlsRequest::Kind::Playlist;
  else if (file.ends_with(".ts")) r.kind = HlsRequest::Kind::Segment;
  else return std::nullopt;
  // The stream path names directories below the output folder: nothing that could leave it.
  const std::string_view stream = rest.substr(0, slash);
  if (!is_safe_stream_path(stream)) return std::nullopt;
  r.stream_path.assign(stream);
  r.file.assign(file);
  return r;
}

// The header lines every live reply of one kind carries, made once.
std::shared_ptr<const std::string> reply_lines(std::string_view content_type, std::string_view cache_control,
                                               const std::string* cors_origin) {
  std::string lines;
  lines.append("Content-Type: ").append(content_type).append("\r\n");
  lines.append("Cache-Control: ").append(cache_control).append("\r\n");
  if (cors_origin) {
    // The same four lines with_cors() sets.
    lines.append("Access-Control-Allow-Origin: ").append(*cors_origin).append("\r\n");
    lines.append("Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n");
    lines.append("Access-Control-Allow-Headers: Content-Type, Authorization\r\n");
    lines.append("Access-Control-Expose-Headers: Location\r\n");
  }
  return std::make_shared<const std::string>(std::move(lines));
}

}  // namespace

std::optional<HlsRequest> parse_hls_path(const std::string& full) {
  if (!std::string_view(full).starts_with("/hls/")) return std::nullopt;
  return parse_below_hls(std::string_view(full).substr(5));
}

HlsHttpHandler::HlsHttpHandler(HlsHttpSettings settings, std::shared_ptr<RemuxerManager> remuxers,
                               std::shared_ptr<Recordings> recordings)
    : settings_(std::move(settings)), remuxers_(std::move(remuxers)), recordings_(std::move(recordings)) {
  // Players ask for the playlist and segments many times a second: their header lines are
  // written once here, not put together for every reply.
  const std::string origin = settings_.cors_origins.empty() ? "*" : settings_.cors_origins.front();
  const std::string* cors = settings_.enable_cors ? &origin : nullptr;
  playlist_lines_ = reply_lines("application/vnd.apple.mpegurl", "no-cache", cors);
  segment_lines_ = reply_lines("video/mp2t", "max-age=3600", cors);
}

HttpResponse HlsHttpHandler::live_reply(const std::shared_ptr<const std::string>& lines) const {
  HttpResponse resp = HttpResponse::ok();
  resp.fixed_lines = lines;
  // With its own CORS lines the reply takes none of the server's, as with_cors() made it before.
  if (settings_.enable_cors) resp.server_cors = false;
  return resp;
}

asio::awaitable<HttpResponse> HlsHttpHandler::handle(ostrivel::sdk::http::HttpRequest request) {
  // The path below "/hls/" as it would read after "/hls" and a separating slash.
  std::string_view below(request.path);
  if (!below.empty() && below[0] == '/') below.remove_prefix(1);
  if (below.starts_with("record/") || below.find("/record/") != std::string_view::npos) {
    // Starts and stops act; the lists and states of recordings are reads behind the login.
    if (request.method != "GET" && request.method != "HEAD") {
      if (auto refused = ostrivel::sdk::http::refuse_act(settings_.guard.get(), request)) co_return std::move(*refused);
    } else if (auto refused = ostrivel::sdk::http::refuse_read(settings_.guard.get(), request)) {
      co_return std::move(*refused);
    }
    std::string full = "/hls/";
    full += below;
    auto ex = co_await asio::this_coro::executor;
    HttpResponse reply = recordings_->handle(full, request, ex);
    // The recordings' rows are for the server's own pages and the configured origins only, as
    // the configuration is.
    if (request.method == "GET" || request.method == "HEAD")
      ostrivel::sdk::http::apply_guarded_cors(settings_.guard.get(), request, reply);
    co_return reply;
  }
  if (request.method != "GET") {
    co_return HttpResponse::method_not_allowed().with_header("Allow", "GET, OPTIONS").with_text("Method Not Allowed");
  }
  auto parsed = parse_below_hls(below);
  if (!parsed) co_return HttpResponse::bad_request().with_text("Invalid HLS path");
  auto sm = remuxers_->stream_manager();
  std::optional<std::string_view> query;
  if (request.query) query = *request.query;
  if (auto auth = sm->check_stream_auth_sign("hls", parsed->stream_path, query, false); !auth) {
    co_return HttpResponse::unauthorized().with_text(auth.error().to_string());
  }
  // What is held already is answered here; only a wait for the first segment or a file to open
  // takes a coroutine of its own.
  if (parsed->kind == HlsRequest::Kind::Playlist) {
    // A player asks for the playlist every few seconds, and anyone can ask for any path: the line
    // is written once per address and stream while it goes on asking.
    static ostrivel::RepeatLog::Keyed playlist_lines(1024, std::chrono::seconds(60));
    if (playlist_lines.first(request.remote_addr.ip, parsed->stream_path))
      log.info("HLS playlist request for stream: {}", parsed->stream_path);
    if (auto ready = playlist_now(*parsed)) co_return std::move(*ready);
    auto op = playlist(*parsed);
    co_return co_await std::move(op);
  }
  if (auto held = segment_now(*parsed)) co_return std::move(*held);
  auto op = segment(*parsed);
  co_return co_await std::move(op);
}

std::optional<HttpResponse> HlsHttpHandler::playlist_now(const HlsRequest& r) {
  auto entry = remuxers_->find(r.stream_path);
  // A run that has not started, or has no segment yet, is left to playlist(), which starts it
  // and waits for the first segment.
  if (!entry || !entry->running() || !entry->has_segments()) return std::nullopt;
  entry->touch();
  return live_reply(playlist_lines_).with_body(entry->playlist_text());
}

asio::awaitable<HttpResponse> HlsHttpHandler::playlist(const HlsRequest& r) {
  auto sm = remuxers_->stream_manager();
  std::shared_ptr<HlsRemuxer> entry;
  // A remuxer is made only for a stream that exists; an ended one keeps its last playlist a while.
  if (sm->has_stream(r.stream_path)) {
    entry = remuxers_->get_or_create(r.stream_path);
    entry->touch();
    const auto executor = co_await asio::this_coro::executor;
    remuxers_->ensure_running(entry, executor);
  } else {
    entry = remuxers_->find(r.stream_path);
    if (!entry) co_return HttpResponse::not_found().with_text("Stream not found");
    entry->touch();
  }
  // A new remuxer has no segment yet: wait (bounded) for the first one, so that a player is not
  // sent away with an empty playlist. Nothing is waited for once segments exist.
  const auto limit = std::chrono::steady_clock::now() +
                     std::min<std::chrono::nanoseconds>(remuxers_->config().segment_duration.to_chrono() +
                                                            std::chrono::seconds(4),
                                                        std::chrono::seconds(20));
  while (!entry->has_segments() && !entry->ended() && entry->running() && std::chrono::steady_clock::now() < limit) {
    co_await ostrivel::async::sleep_for(std::chrono::milliseconds(100));
  }
  co_return live_reply(playlist_lines_).with_body(entry->playlist_text());
}

std::optional<HttpResponse> HlsHttpHandler::segment_now(const HlsRequest& r) {
  log.debug("HLS segment request: {}/{}", r.stream_path, r.file);
  auto entry = remuxers_->find(r.stream_path);
  if (!entry) return HttpResponse::not_found().with_text("Segment not found");
  entry->touch();
  if (auto body = entry->segment(r.file)) return live_reply(segment_lines_).with_file(std::move(body));
  // Only a file the current run wrote may come from disk: an older run's file of the same name
  // holds other media.
  if (settings_.write_to_disk && entry->on_disk(r.file)) return std::nullopt;
  return HttpResponse::not_found().with_text("Segment not found");
}

asio::awaitable<HttpResponse> HlsHttpHandler::segment(const HlsRequest& r) {
  // Opened on the file thread, not on this loop; the reply sends from the file itself.
  auto open = [](std::string root, std::string path, std::string file) -> asio::awaitable<SegmentBody> {
    if (auto found = existing_file_inside(root, path, file)) {
      if (auto opened = ostrivel::sdk::http::FileBody::open(found->string());
          opened && (*opened)->file_size() <= kMaxSegmentFile)
        co_return SegmentBody(std::move(opened).value());
    }
    co_return nullptr;
  };
  SegmentBody body =
      co_await asio::co_spawn(file_pool(), open(settings_.output_dir, r.stream_path, r.file), asio::use_awaitable);
  if (!body) co_return HttpResponse::not_found().with_text("Segment not found");
  co_return live_reply(segment_lines_).with_file(std::move(body));
}

}  // namespace plugin_hls
