#pragma once
// Still pictures of live streams: one FFmpeg run per capture, reading the stream back from our
// own RTMP listener and writing one image file. The run is awaited on the event loop (no worker
// blocks while FFmpeg waits for the stream it reads from us) and bounded: after 15 s the process
// is killed and reaped. Successful captures go into an in-memory history.
//
// FFmpeg writes under a temporary name; the finished picture is then linked to its own name (the
// second's stamp, then ".1", ".2" ... for further captures in the same second), which is never
// taken from an earlier capture. Captures run at most `max_concurrent_captures` at a time.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/notify.hpp"
#include "base/result.hpp"
#include "base/time/rfc3339.hpp"
#include "snap/config.hpp"

namespace plugin_snap {

inline constexpr std::chrono::seconds kCaptureLimit{15};
inline constexpr std::size_t kStderrKeep = 64 * 1024;
// How long a capture waits for a turn before it is refused, and what the refusal asks to wait.
inline constexpr std::chrono::seconds kCaptureQueueWait{30};
inline constexpr std::chrono::seconds kCaptureRetryAfter{2};
// Captures that may wait for a turn, per running capture.
inline constexpr std::size_t kWaitersPerCapture = 16;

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

// The name for the `n`th capture of a second: `file_path` itself for 0, else with ".<n>" before
// its extension ("a_20240501_120005.1.jpg").
std::string numbered_path(const std::string& file_path, unsigned n);

// Removes the temporary pictures of captures whose process was killed (files of `dir` named
// ".<name>.tmp<...>.<ext>", last written before `older_than`); the number removed.
std::size_t remove_stale_capture_temporaries(const std::string& dir, std::filesystem::file_time_type older_than);

class Snapshotter;

// A turn to run FFmpeg; gives it back when destroyed.
class CaptureSlot {
 public:
  CaptureSlot() = default;
  explicit CaptureSlot(std::shared_ptr<Snapshotter> owner) : owner_(std::move(owner)) {}
  CaptureSlot(CaptureSlot&& o) noexcept = default;
  CaptureSlot& operator=(CaptureSlot&& o) noexcept;
  ~CaptureSlot();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<Snapshotter> owner_;
};

class Snapshotter : public std::enable_shared_from_this<Snapshotter> {
 public:
  explicit Snapshotter(SnapPluginConfig config) : config_(std::move(config)) {}
  const SnapPluginConfig& config() const { return config_; }

  // The capture; errors are the texts the API shows after "Snapshot failed: ".
  boost::asio::awaitable<ostrivel::Result<SnapshotResult, std::string>> take_snapshot(SnapshotRequest request,
                                                                                      std::string input_url);

  // A turn to capture: at once while fewer than `max_concurrent_captures` run, else after waiting
  // up to `wait` for one to end; none when the wait ran out or too many already wait. The
  // Snapshotter must be owned by a shared_ptr.
  boost::asio::awaitable<CaptureSlot> capture_slot(std::chrono::steady_clock::duration wait = kCaptureQueueWait);
  std::size_t captures_running() const;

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

  friend class CaptureSlot;
  void release_slot();
  mutable std::mutex slot_mu_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  ostrivel::async::Notify slot_freed_;
  std::atomic<std::uint64_t> temp_serial_{0};
};

}  // namespace plugin_snap
