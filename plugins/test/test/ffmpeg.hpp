#pragma once
// The FFmpeg processes of the test plugin: a push (an input sent to one of our ingest URLs) and
// a pull (a URL recorded for a while). Each has a process-wide task id. A process is reaped as
// soon as it exits and is never signalled afterwards (its pid may belong to another by then);
// dropping a handle that was not killed kills its process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "codec/media_error.hpp"

namespace ostrivel::process {
class Child;
}

namespace plugin_test {

struct FfmpegPushOptions {
  std::vector<std::string> extra_args;
  std::optional<std::string> format;
  std::optional<std::string> video_codec;  // none: "copy"
  std::optional<std::string> audio_codec;  // none: "copy"
  bool re = false;
  bool stream_loop = false;
};

struct FfmpegPullOptions {
  std::vector<std::string> extra_args;
  std::optional<std::string> format;
  std::optional<std::chrono::duration<double>> duration;  // whole seconds are passed
};

std::vector<std::string> push_args(const std::string& input, const std::string& output, const FfmpegPushOptions& o);
std::vector<std::string> pull_args(const std::string& input, const std::string& output, const FfmpegPullOptions& o);

class FfmpegTask {
 public:
  FfmpegTask(std::uint64_t id, std::shared_ptr<ostrivel::process::Child> child,
             std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false));
  ~FfmpegTask();
  FfmpegTask(const FfmpegTask&) = delete;
  FfmpegTask& operator=(const FfmpegTask&) = delete;

  std::uint64_t id() const { return id_; }
  bool killed() const { return killed_; }
  // Whether the process has exited (and was reaped).
  bool ended() const { return ended_->load(); }
  const std::shared_ptr<std::atomic<bool>>& ended_flag() const { return ended_; }
  // SIGKILL now, unless the process was reaped already; does not wait.
  void kill();

 private:
  std::uint64_t id_;
  std::shared_ptr<ostrivel::process::Child> child_;
  std::shared_ptr<std::atomic<bool>> ended_;
  bool killed_ = false;
};

// The next id of the process-wide counter (from 1): the one source of every test job's id, FFmpeg
// tasks and stress streams alike, so that no job is ever stored over another.
std::uint64_t next_test_job_id();

// Starts FFmpeg (`program`, "ffmpeg" on the PATH unless a test says otherwise) and gives it
// 100 ms: one that has exited by then fails "Failed to spawn FFmpeg process: exited with status {}".
boost::asio::awaitable<ostrivel::Result<std::unique_ptr<FfmpegTask>, ostrivel::codec::MediaError>> start_ffmpeg_push(
    std::string input, std::string output, FfmpegPushOptions options, std::string program = "ffmpeg");
boost::asio::awaitable<ostrivel::Result<std::unique_ptr<FfmpegTask>, ostrivel::codec::MediaError>> start_ffmpeg_pull(
    std::string input, std::string output, FfmpegPullOptions options, std::string program = "ffmpeg");

}  // namespace plugin_test
