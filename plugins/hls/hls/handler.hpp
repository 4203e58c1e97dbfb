#pragma once
// The HLS routes under "/hls/": live playlists and segments, and the recording API.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace plugin_hls {

class RemuxerManager;
class Recordings;

// A request path below "/hls/" split into stream path and file name.
struct HlsRequest {
  enum class Kind { Playlist, Segment };
  Kind kind = Kind::Playlist;
  std::string stream_path;
  std::string file;
};
// The full path ("/hls/live/test/index.m3u8"); none for anything that is not a playlist or segment
// of a safe stream path.
std::optional<HlsRequest> parse_hls_path(const std::string& full_path);

struct HlsHttpSettings {
  std::string output_dir = "./hls";
  std::vector<std::string> cors_origins{"*"};
  bool write_to_disk = true;
  bool enable_cors = true;
  // The server's guard, asked by the recording routes that act.
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
};

class HlsHttpHandler final : public ostrivel::sdk::http::PluginHttpHandler {
 public:
  HlsHttpHandler(HlsHttpSettings settings, std::shared_ptr<RemuxerManager> remuxers, std::shared_ptr<Recordings> recordings);

  // The server hands over the path below the "hls" prefix.
  boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> handle(ostrivel::sdk::http::HttpRequest request) override;

 private:
  // The reply when it can be given without waiting (a running stream's playlist with segments; a
  // segment held in memory or as its open file, or none); none when the request has to wait.
  std::optional<ostrivel::sdk::http::HttpResponse> playlist_now(const HlsRequest& r);
  std::optional<ostrivel::sdk::http::HttpResponse> segment_now(const HlsRequest& r);
  boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> playlist(const HlsRequest& r);
  // A segment the current run wrote to disk and no longer holds, opened on the file thread.
  boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> segment(const HlsRequest& r);
  // A 200 reply with the header lines of a live playlist or segment.
  ostrivel::sdk::http::HttpResponse live_reply(const std::shared_ptr<const std::string>& lines) const;

  HlsHttpSettings settings_;
  std::shared_ptr<const std::string> playlist_lines_;
  std::shared_ptr<const std::string> segment_lines_;
  std::shared_ptr<RemuxerManager> remuxers_;
  std::shared_ptr<Recordings> recordings_;
};

}  // namespace plugin_hls
