#pragma once
// The HLS pull client: follows a remote m3u8 playlist, downloads each new MPEG-TS segment and
// publishes its frames under the local stream path, paced at the media's own speed.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "hls/error.hpp"
#include "http_client/client.hpp"
#include "sdk/services/registry.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_hls {

using ostrivel::http_client::HttpClient;

struct HlsSegment {
  std::string uri;
  double duration = 0;
  std::uint64_t sequence = 0;
};

// A stream of a master playlist (#EXT-X-STREAM-INF and the URI after it).
struct HlsVariant {
  std::string uri;
  std::optional<std::uint64_t> bandwidth;
};

struct HlsPlaylist {
  std::vector<HlsSegment> segments;
  std::vector<HlsVariant> variants;  // a master playlist lists these instead of segments
  double target_duration = 0;
  bool end_list = false;
};

// Never fails: unknown lines are skipped; relative URIs are resolved against `base_url`.
HlsPlaylist parse_playlist(const std::string& text, const std::string& base_url);
// The variant a pull follows: the highest BANDWIDTH, else the first listed; nullptr when none.
const HlsVariant* choose_variant(const HlsPlaylist& pl);

struct HlsPullerOptions {
  std::chrono::milliseconds timeout{10000};
  std::string user_agent = "Ostrivel HLS Client";
  std::chrono::milliseconds segment_timeout{30000};
  std::chrono::milliseconds refresh_interval{2000};
  std::size_t max_playlist_bytes = 4 * 1024 * 1024;
  std::size_t max_segment_bytes = 64 * 1024 * 1024;
};
HlsPullerOptions read_hls_puller_options(const nlohmann::json& options);

// The wait before the next playlist fetch: half the target duration, else the refresh interval;
// bounded to what a timer can wait (an infinite or huge target cannot overflow it).
std::chrono::milliseconds next_fetch_wait(double target_duration, std::chrono::milliseconds refresh_interval);

class HlsPuller final : public ostrivel::sdk::Puller {
 public:
  HlsPuller(std::string url, std::string stream_path, HlsPullerOptions options,
            std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager, ostrivel::async::CancellationToken cancel,
            std::shared_ptr<HttpClient> client);
  boost::asio::awaitable<ostrivel::Result<void, ostrivel::codec::MediaError>> start() override;
  ostrivel::Result<void, ostrivel::codec::MediaError> stop() override;
  std::string stream_path() const override { return stream_path_; }
  bool is_running() const override { return running_.load(); }
  // The media playlist followed (the variant chosen from a master playlist, else the URL given).
  std::string media_url() const;

 private:
  boost::asio::awaitable<ostrivel::Result<void, HlsError>> run();

  std::string url_;
  std::string media_url_;  // guarded by mu_
  mutable std::mutex mu_;
  std::string stream_path_;
  HlsPullerOptions options_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  ostrivel::async::CancellationToken cancel_;
  std::shared_ptr<HttpClient> client_;
  std::unordered_set<std::uint64_t> downloaded_;
  std::atomic<bool> running_{false};
};

}  // namespace plugin_hls
