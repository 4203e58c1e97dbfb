#pragma once
// Still pictures of live streams: one FFmpeg run per capture, reading the stream back from our
// own RTMP listener and writing one image file. The run is awaited on the event loop (no worker
// blocks while FFmpeg waits for the stream it reads from us) and bounded: after 15 s the process
// is killed and reaped. Successful captures go into an in-memory history.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time/rfc3339.hpp"
#include "snap/config.hpp"

namespace plugin_snap {

inline constexpr std::chrono::seconds kCaptureLimit{15};
inline constexpr std::size_t kStderrKeep = 64 * 1024;

enum class SnapMode : std::uint8_t { Auto = 0, HttpRequest = 1, Batch = 2, Playback = 3 };
std::string_view snap_mode_text(SnapMode m);

struct SnapshotRecord {
  std::string stream_path;
  std::string file_path;
  ostrivel::base::SysNanos timestamp;
  std::uint64_t id = 0;
  SnapMode mode = SnapMode::HttpRequest;
};

struct SnapshotRequest {
  std::string stream_path;
  std::optional<std::string> format;
  std::optional<std::string> watermark_text;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint8_t> quality;
  bool watermark = false;
};

struct SnapshotResult {
  std::filesystem::path file_path;
  std::string stream_path;
  std::string format;
  ostrivel::base::SysNanos timestamp;
  std::uint64_t file_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The FFmpeg arguments of one capture (without the program) and the file it writes.
struct CapturePlan {
  std::vector<std::string> args;
  std::string file_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;
};
// `local` is the local date and time "YYYYmmdd_HHMMSS" the file is named by.
CapturePlan plan_capture(const SnapPluginConfig& config, const SnapshotRequest& request, const std::string& input_url,
                         std::string_view local);
// The "-q:v" value of a JPEG quality: q clamped to 1..100 first, then 100 → 1 ... 1 → 34.
std::uint8_t jpeg_qscale(std::uint8_t quality);

class Snapshotter {
 public:
  explicit Snapshotter(SnapPluginConfig config) : config_(std::move(config)) {}
  const SnapPluginConfig& config() const { return config_; }

  // The capture; errors are the texts the API shows after "Snapshot failed: ".
  boost::asio::awaitable<ostrivel::Result<SnapshotResult, std::string>> take_snapshot(SnapshotRequest request,
                                                                                      std::string input_url);

  std::vector<SnapshotRecord> list_history() const;
  std::vector<SnapshotRecord> find(std::string_view stream_path, std::optional<ostrivel::base::SysNanos> start,
                                   std::optional<ostrivel::base::SysNanos> end) const;
  void clear_history();
  // For tests: a record as a capture appends it.
  void append(SnapshotRecord r);
  std::uint64_t draw_id();
  void set_capture_limit(std::chrono::steady_clock::duration d) { limit_ = d; }

 private:
  SnapPluginConfig config_;
  mutable std::shared_mutex history_mu_;
  std::vector<SnapshotRecord> history_;
  std::mutex id_mu_;
  std::uint64_t next_id_ = 1;
  std::chrono::steady_clock::duration limit_ = kCaptureLimit;
};

}  // namespace plugin_snap
