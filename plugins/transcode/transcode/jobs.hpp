#pragma once
// The plugin's jobs: one FFmpeg run each, numbered from 0, kept in memory. An ended job stays
// listed for five minutes; a stopped one leaves at once.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transcode/ffmpeg.hpp"

namespace plugin_transcode {

enum class TranscodeJobStatus { Running = 0, Finished = 1, Failed = 2 };
std::string_view to_string(TranscodeJobStatus s);

struct TranscodeJobInfo {
  std::uint64_t id = 0;
  std::string source_path;
  std::string input_url;
  std::string target_url;
  std::uint64_t created_at_ms = 0;
  TranscodeJobStatus status = TranscodeJobStatus::Running;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::string> last_error;
};

inline constexpr std::chrono::seconds kJobRetention{300};

class TranscodeJobRegistry : public std::enable_shared_from_this<TranscodeJobRegistry> {
 public:
  // Never waits; starts the job's completion task on the caller's executor.
  std::uint64_t launch(boost::asio::any_io_executor ex, std::string source_path, std::string input_url,
                       std::string target_url, TranscodeTaskHandle handle);
  // True when the id was registered: the job leaves the registry and its run is cancelled.
  bool stop(std::uint64_t id);
  // Every job of the source, running or ended; the number stopped.
  std::size_t stop_by_source(const std::string& source_path);
  std::vector<TranscodeJobInfo> list() const;
  // Some running job writes exactly this target.
  bool exists(const std::string& target_url) const;
  // Waits until the runs of the given completions have ended, or the deadline passes.
  static boost::asio::awaitable<void> wait_ended(std::vector<std::shared_ptr<RunCompletion>> runs,
                                                 std::chrono::steady_clock::time_point deadline);
  // The completions of every job still registered (for a stop that waits for its processes).
  std::vector<std::shared_ptr<RunCompletion>> runs() const;

 private:
  struct Job {
    TranscodeJobInfo info;
    std::optional<CancelSender> cancel;
    std::shared_ptr<RunCompletion> done;
  };
  boost::asio::awaitable<void> completion_task(std::uint64_t id, std::shared_ptr<RunCompletion> done);
  boost::asio::awaitable<void> expiry_task(std::uint64_t id);
  void unindex(const std::string& source_path, std::uint64_t id);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::vector<std::uint64_t>> by_source_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace plugin_transcode
