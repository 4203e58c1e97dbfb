#pragma once
// The system summary (memory, CPU, disks, network, stream count) with its one-second cache, and the
// small parsers of the summary interval and of protocol names.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::http {

class HttpStreamServices;

struct DiskInfo {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

struct NetInterfaceInfo {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct SystemSnapshot {
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  float cpu_usage = 0.0f;
  std::vector<DiskInfo> disks;
  std::vector<NetInterfaceInfo> interfaces;
};

// Reads the figures from the kernel (/proc/meminfo, /proc/stat, mounted file systems, /proc/net/dev).
SystemSnapshot read_system_snapshot();

class SummaryCache {
 public:
  using Clock = std::chrono::steady_clock;
  using SnapshotFn = std::function<SystemSnapshot()>;
  using NowFn = std::function<Clock::time_point()>;

  SummaryCache();
  // For tests: the figures and the clock.
  SummaryCache(SnapshotFn snapshot, NowFn now);

 private:
  friend std::shared_ptr<const nlohmann::json> build_summary_json(HttpStreamServices* streams, SummaryCache& cache,
                                                                  std::chrono::milliseconds max_age);
  struct NetSample {
    std::string name;
    std::uint64_t received;
    std::uint64_t sent;
  };
  struct Last {
    std::vector<NetSample> net_samples;
    Clock::time_point computed_at;
    std::shared_ptr<const nlohmann::json> summary;
  };
  SnapshotFn snapshot_;
  NowFn now_;
  std::shared_mutex mu_;
  std::optional<Last> last_;
};

// The summary object; results younger than `max_age` (one second) are handed out again.
// `streams` may be null (stream count 0).
std::shared_ptr<const nlohmann::json> build_summary_json(HttpStreamServices* streams, SummaryCache& cache,
                                                         std::chrono::milliseconds max_age = std::chrono::seconds(1));

// Refresh period of the summary event stream in milliseconds: 1000 unless the query holds a usable
// "interval" value; at least 100.
std::uint64_t parse_summary_interval(std::optional<std::string_view> query);

// rtmp 0, rtsp 1, srt 2, hls 3, flv 4, webrtc/whip/whep 5, mp4 6; anything else 4.
int parse_protocol(std::string_view name);

}  // namespace ostrivel::http
