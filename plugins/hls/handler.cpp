#include "hls/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "hls/paths.hpp"
#include "hls/recorder.hpp"
#include "hls/remuxer.hpp"

namespace plugin_hls {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpResponse;
const ostrivel::Logger log{"plugin_hls::plugin"};

constexpr std::size_t kMaxSegmentFile = 64 * 1024 * 1024;

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<HlsRequest> parse_hls_path(const std::string& full) {
  if (full.size() < 5 || full.compare(0, 5, "/hls/") != 0) return std::nullopt;
  std::string rest = full.substr(5);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  const auto slash = rest.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  HlsRequest r;
  r.stream_path = rest.substr(0, slash);
  r.file = rest.substr(slash + 1);
  if (ends_with(r.file, ".m3u8")) r.kind = HlsRequest::Kind::Playlist;
  else if (ends_with(r.file, ".ts")) r.kind = HlsRequest::Kind::Segment;
  else return std::nullopt;
  // The stream path names directories below the output folder: nothing that could leave it.
  if (!is_safe_stream_path(r.stream_path)) return std::nullopt;
  return r;
}

asio::awaitable<HttpResponse> HlsHttpHandler::handle(ostrivel::sdk::http::HttpRequest request) {
  std::string full = "/hls";
  if (request.path.empty() || request.path[0] != '/') full += "/";
  full += request.path;
  if (full.find("/record/") != std::string::npos) {
    if (request.method != "GET" && request.method != "HEAD")
      if (auto refused = ostrivel::sdk::http::refuse_act(settings_.guard.get(), request)) co_return std::move(*refused);
    auto ex = co_await asio::this_coro::executor;
    co_return recordings_->handle(full, request, ex);
  }
  if (request.method != "GET") {
    co_return HttpResponse::method_not_allowed().with_header("Allow", "GET, OPTIONS").with_text("Method Not Allowed");
  }
  auto parsed = parse_hls_path(full);
  if (!parsed) co_return HttpResponse::bad_request().with_text("Invalid HLS path");
  auto sm = remuxers_->stream_manager();
  std::optional<std::string_view> query;
  if (request.query) query = *request.query;
  if (auto auth = sm->check_stream_auth_sign("hls", parsed->stream_path, query, false); !auth) {
    co_return HttpResponse::unauthorized().with_text(auth.error().to_string());
  }
  if (parsed->kind == HlsRequest::Kind::Playlist) {
    auto op = playlist(*parsed);
    co_return co_await std::move(op);
  }
  auto op = segment(*parsed);
  co_return co_await std::move(op);
}

asio::awaitable<HttpResponse> HlsHttpHandler::playlist(const HlsRequest& r) {
  log.info("HLS playlist request for stream: {}", r.stream_path);
  auto sm = remuxers_->stream_manager();
  std::shared_ptr<HlsRemuxer> entry;
  // A remuxer is made only for a stream that exists; an ended one keeps its last playlist a while.
  if (sm->has_stream(r.stream_path)) {
    entry = remuxers_->get_or_create(r.stream_path);
    entry->touch();
    remuxers_->ensure_running(entry, co_await asio::this_coro::executor);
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
  auto resp = HttpResponse::ok()
                  .with_header("Content-Type", "application/vnd.apple.mpegurl")
                  .with_header("Cache-Control", "no-cache")
                  .with_body(entry->playlist_text());
  if (settings_.enable_cors) resp.with_cors(settings_.cors_origins.empty() ? "*" : settings_.cors_origins.front());
  co_return resp;
}

asio::awaitable<HttpResponse> HlsHttpHandler::segment(const HlsRequest& r) {
  log.debug("HLS segment request: {}/{}", r.stream_path, r.file);
  SegmentBody body;
  bool from_disk = false;
  if (auto entry = remuxers_->find(r.stream_path)) {
    entry->touch();
    body = entry->segment(r.file);
    // Only a file the current run wrote may come from disk: an older run's file of the same name
    // holds other media.
    from_disk = !body && settings_.write_to_disk && entry->on_disk(r.file);
  }
  if (from_disk) {
    // Opened on the file thread, not on this loop; the reply sends from the file itself.
    auto open = [](std::string root, std::string path, std::string file) -> asio::awaitable<SegmentBody> {
      if (auto found = existing_file_inside(root, path, file)) {
        if (auto opened = ostrivel::sdk::http::FileBody::open(found->string());
            opened && (*opened)->file_size() <= kMaxSegmentFile)
          co_return SegmentBody(std::move(opened).value());
      }
      co_return nullptr;
    };
    body = co_await asio::co_spawn(file_pool(), open(settings_.output_dir, r.stream_path, r.file), asio::use_awaitable);
  }
  if (!body) co_return HttpResponse::not_found().with_text("Segment not found");
  auto resp = HttpResponse::ok()
                  .with_header("Content-Type", "video/mp2t")
                  .with_header("Cache-Control", "max-age=3600")
                  .with_file(std::move(body));
  if (settings_.enable_cors) resp.with_cors(settings_.cors_origins.empty() ? "*" : settings_.cors_origins.front());
  co_return resp;
}

}  // namespace plugin_hls
