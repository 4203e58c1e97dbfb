#pragma once
// One FFmpeg run: the argument list, the process with /dev/null as its input and its standard
// error's last 32 KiB kept, and how it ended. A cancelled run asks FFmpeg to finish (SIGTERM, so
// that files get their index) and kills it when it has not ended within the grace period.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "base/result.hpp"
#include "transcode/config.hpp"

namespace plugin_transcode {

inline constexpr std::size_t kStderrTail = 32768;
inline constexpr std::chrono::milliseconds kStopGrace{2000};

struct FfmpegOptions {
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> video_bitrate;
  std::optional<std::uint32_t> audio_bitrate;
  std::optional<float> frame_rate;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height

  static FfmpegOptions from_config(const TranscodeOptionsConfig& c);
};

// "1280x720" (one lowercase x, unsigned decimals, a leading "+" allowed), else none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text);
// "-y -hide_banner -loglevel info -i <input> [options] [-f <format>] <target>" as separate arguments.
std::vector<std::string> ffmpeg_arguments(const FfmpegOptions& o, const std::string& input, const std::string& target);
// The program and its arguments joined by blanks, credentials masked: for logs and errors only.
std::string command_text(const std::string& program, const std::vector<std::string>& args);

struct TranscodeRunError {
  enum class Kind { SpawnFailed, ExitFailed, TaskChannelClosed };
  Kind kind = Kind::SpawnFailed;
  std::string detail;
  // "failed to spawn FFmpeg: {}", "FFmpeg exited with error: {}", "task channel closed".
  std::string to_string() const;
};
using RunResult = ostrivel::Result<void, TranscodeRunError>;

// The end of a run, shared between the runner and whoever holds its handle.
class RunCompletion {
 public:
  void complete(RunResult r);
  bool finished() const;
  // The result once the run has ended.
  boost::asio::awaitable<RunResult> wait();

 private:
  mutable std::mutex mu_;
  std::optional<RunResult> result_;
  ostrivel::async::Notify notify_;
};

// Cancels its run when it is used, or when it goes away unused.
class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(ostrivel::async::CancellationToken token, std::shared_ptr<std::atomic<bool>> dropped)
      : token_(std::move(token)), dropped_(std::move(dropped)) {}
  CancelSender(CancelSender&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)), dropped_(std::move(o.dropped_)) {}
  CancelSender& operator=(CancelSender&& o) noexcept;
  ~CancelSender();
  void send();

 private:
  std::optional<ostrivel::async::CancellationToken> token_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

struct TranscodeTaskHandle {
  std::optional<CancelSender> cancel;
  std::shared_ptr<RunCompletion> done;
  std::uint64_t task_id = 0;
};

// Starts the runner as a task of its own on `ex` and returns at once; every failure of the process
// arrives through `done`.
TranscodeTaskHandle start_transcode_task(boost::asio::any_io_executor ex, FfmpegOptions options, std::string ffmpeg_path,
                                         std::string input_url, std::string target_url);

}  // namespace plugin_transcode
