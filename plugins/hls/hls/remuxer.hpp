#pragma once
// Live HLS: one remuxer per stream that players ask for. A run subscribes to the stream, writes
// its frames as MPEG-TS into segments cut at key frames (by time for audio-only streams), keeps
// the newest segments and the sliding playlist in memory (and on disk when configured). A run
// ends when its stream ends or no player asked for a while; the entry is dropped a little later.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "codec/bytes.hpp"
#include "codec/duration.hpp"
#include "hls/playlist.hpp"
#include "sdk/http/file_body.hpp"
#include "sdk/util/bytes.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_hls {

// Segments are kept in the form HTTP replies share without copying.
using SegmentBytes = ostrivel::sdk::Bytes;

struct RemuxerConfig {
  std::string output_dir = "./hls";
  Duration segment_duration = Duration::from_secs(6);
  std::uint64_t max_segments = 5;
  bool write_to_disk = true;
  bool delete_old_segments = true;
  // A run stops when no playlist or segment was asked for this long.
  std::chrono::milliseconds idle_timeout{60000};
  // An ended run's playlist stays this long for players to finish, then the entry goes.
  std::chrono::milliseconds linger{30000};
  // A segment is cut at this size even without a key frame, so memory stays bounded.
  std::size_t max_segment_bytes = 64 * 1024 * 1024;
};

// A finished segment's bytes: one sealed in-memory file that every reply sends from, so a player
// costs no copy of the segment in this process.
using SegmentBody = std::shared_ptr<const ostrivel::sdk::http::FileBody>;

struct StoredSegment {
  std::string name;
  Duration duration;
  SegmentBody body;
  std::uint64_t index = 0;
};

class HlsRemuxer {
 public:
  HlsRemuxer(std::string stream_path, const RemuxerConfig& config);

  const std::string& stream_path() const { return stream_path_; }
  void touch() { last_access_.store(now_ns(), std::memory_order_relaxed); }
  std::chrono::steady_clock::duration idle_for() const {
    return std::chrono::nanoseconds(now_ns() - last_access_.load(std::memory_order_relaxed));
  }

  // The current playlist, shared (not rendered again) until the next segment or the end.
  SegmentBytes playlist_text() const;
  bool has_segments() const;
  bool ended() const;
  bool running() const;
  SegmentBody segment(const std::string& name) const;  // null when it is not (or no longer) held
  std::size_t segment_count() const;
  // True for a segment file the current run has written to disk (and not removed since the run
  // ended): the only files a request may be served from disk.
  bool on_disk(const std::string& name) const;

 private:
  friend class RemuxerManager;
  friend struct RemuxerRun;
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  const std::string stream_path_;
  mutable std::shared_mutex mu_;
  LivePlaylist playlist_;
  std::map<std::string, StoredSegment> segments_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t disk_segments_ = 0;  // segment files 0..n-1 of the current run are written
  std::atomic<std::int64_t> last_access_;
};

class RemuxerManager : public std::enable_shared_from_this<RemuxerManager> {
 public:
  RemuxerManager(RemuxerConfig config, std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager)
      : config_(std::move(config)), stream_manager_(std::move(stream_manager)) {}

  const RemuxerConfig& config() const { return config_; }
  const std::shared_ptr<ostrivel::sdk::StreamManager>& stream_manager() const { return stream_manager_; }

  std::shared_ptr<HlsRemuxer> find(const std::string& path) const;
  std::shared_ptr<HlsRemuxer> get_or_create(const std::string& path);
  SegmentBody get_segment(const std::string& path, const std::string& name) const;
  std::size_t size() const;

  // Starts a run on `ex` unless one is going on (tested and set in one step); true when started.
  bool ensure_running(const std::shared_ptr<HlsRemuxer>& entry, const boost::asio::any_io_executor& ex);
  // Runs end at their next frame or wake-up.
  void shutdown() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

 private:
  friend struct RemuxerRun;
  void remove_if_unused(const std::shared_ptr<HlsRemuxer>& entry, std::uint64_t generation);
  // An ended run's segments go (their files close with the last reply still sending one).
  void release_segments(const std::shared_ptr<HlsRemuxer>& entry, std::uint64_t generation);

  const RemuxerConfig config_;
  const std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HlsRemuxer>> streams_;
  std::atomic<bool> stopping_{false};
};

}  // namespace plugin_hls
