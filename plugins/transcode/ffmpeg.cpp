#include "transcode/ffmpeg.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "base/process/child.hpp"
#include "sdk/http/request.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_transcode {
namespace {

namespace asio = boost::asio;
using ostrivel::Err;
namespace process = ostrivel::process;

const ostrivel::Logger log{"plugin_transcode::ffmpeg"};

std::atomic<std::uint64_t> next_task_id{1};

std::optional<std::uint32_t> parse_u32(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// "third_party/ffmpeg/lib" beside the executable or one of its folders, for an FFmpeg shipped
// with the server; the inherited DYLD_LIBRARY_PATH follows it.
std::vector<std::pair<std::string, std::string>> child_environment() {
  std::vector<std::string> parts;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto p = exe;; p = p.parent_path()) {
      auto lib = p / "third_party/ffmpeg/lib";
      if (std::filesystem::exists(lib, ec)) {
        parts.push_back(lib.string());
        break;
      }
      if (p == p.parent_path()) break;
    }
  }
  if (const char* inherited = std::getenv("DYLD_LIBRARY_PATH"); inherited && *inherited) parts.emplace_back(inherited);
  if (parts.empty()) return {};
  std::string joined = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) joined += ":" + parts[i];
  return {{"DYLD_LIBRARY_PATH", joined}};
}

// Marks the run ended when the runner goes away without a result (the runtime is shutting down).
struct Completer {
  std::shared_ptr<RunCompletion> done;
  bool sent = false;
  void send(RunResult r) {
    sent = true;
    done->complete(std::move(r));
  }
  ~Completer() {
    if (!sent) done->complete(Err{TranscodeRunError{TranscodeRunError::Kind::TaskChannelClosed, {}}});
  }
};

asio::awaitable<RunResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& cmd, ostrivel::async::CancellationToken cancel,
                                       const std::shared_ptr<std::atomic<bool>>& dropped) {
  const auto ex = co_await asio::this_coro::executor;
  process::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.env = child_environment();
  spawn.stdin_mode = process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Null;
  spawn.stderr_mode = process::Stdio::Pipe;
  auto started = process::Child::spawn(ex, spawn);
  if (!started)
    co_return Err{TranscodeRunError{TranscodeRunError::Kind::SpawnFailed, fmt::format("cmd={}. err={}", cmd, started.error())}};
  std::unique_ptr<process::Child> child = std::move(started).value();
  std::shared_ptr<asio::posix::stream_descriptor> pipe(std::move(child->stderr_pipe()));
  if (!pipe) co_return Err{TranscodeRunError{TranscodeRunError::Kind::SpawnFailed, "Failed to capture FFmpeg stderr"}};
  auto tail = std::make_shared<std::string>();
  auto reader = ostrivel::async::spawn(
      ex,
      [](std::shared_ptr<asio::posix::stream_descriptor> p, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
        *out = co_await process::read_tail(*p, kStderrTail);
      }(pipe, tail),
      "FFmpeg stderr");

  auto first = ostrivel::async::first_of(child->wait(), cancel.cancelled());
  auto outcome = co_await std::move(first);
  if (outcome.index() == 1) {
    if (dropped->load()) log.info("FFmpeg transcode cancelled (handle dropped)");
    else log.info("FFmpeg transcode cancelled via signal");
    // FFmpeg finishes its output on SIGTERM (an MP4 gets its index); a stuck one is killed.
    child->kill(SIGTERM);
    auto graceful = ostrivel::async::with_timeout(child->wait(), kStopGrace);
    auto ended = co_await std::move(graceful);
    if (!ended) {
      child->kill(SIGKILL);
      auto last = child->wait();
      (void)co_await std::move(last);
    }
    auto joined = reader.join();
    co_await std::move(joined);
    co_return RunResult{};
  }
  auto& status = std::get<0>(outcome);
  if (!status) {
    co_return Err{TranscodeRunError{TranscodeRunError::Kind::ExitFailed, fmt::format("cmd={}. err={}", cmd, status.error())}};
  }
  auto joined = reader.join();
  co_await std::move(joined);
  if (status.value().success()) co_return RunResult{};
  co_return Err{TranscodeRunError{
      TranscodeRunError::Kind::ExitFailed,
      // FFmpeg quotes the URLs it failed on, passwords and all: the tail reaches the job list
      // and the log.
      fmt::format("FFmpeg exited with status: {}\ncmd: {}\nstderr:\n{}", status.value().to_string(), cmd,
                  ostrivel::sdk::mask_text_secrets(ostrivel::sdk::http::utf8_lossy(*tail)))}};
}

asio::awaitable<void> run_ffmpeg_job(FfmpegOptions options, std::string program, std::string input, std::string target,
                                     ostrivel::async::CancellationToken cancel,
                                     std::shared_ptr<std::atomic<bool>> dropped, std::uint64_t task,
                                     std::shared_ptr<RunCompletion> done) {
  Completer completer{std::move(done)};
  const auto args = ffmpeg_arguments(options, input, target);
  const std::string cmd = command_text(program, args);
  log.debug("FFmpeg command: {}", cmd);
  auto op = run_process(program, args, cmd, std::move(cancel), dropped);
  RunResult r = co_await std::move(op);
  if (r) log.info("Transcode task {} completed successfully", task);
  else log.error("Transcode task {} failed: {}", task, r.error().to_string());
  completer.send(std::move(r));
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_u32(text.substr(0, x));
  auto h = parse_u32(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

FfmpegOptions FfmpegOptions::from_config(const TranscodeOptionsConfig& c) {
  FfmpegOptions o;
  o.video_codec = c.video_codec;
  o.audio_codec = c.audio_codec;
  o.video_bitrate = c.video_bitrate;
  o.audio_bitrate = c.audio_bitrate;
  o.frame_rate = c.frame_rate;
  if (c.resolution) o.resolution = parse_resolution(*c.resolution);
  return o;
}

std::vector<std::string> ffmpeg_arguments(const FfmpegOptions& o, const std::string& input, const std::string& target) {
  std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "info", "-i", input};
  if (o.video_codec) a.insert(a.end(), {"-c:v", *o.video_codec});
  if (o.audio_codec) a.insert(a.end(), {"-c:a", *o.audio_codec});
  if (o.video_bitrate) a.insert(a.end(), {"-b:v", fmt::format("{}k", *o.video_bitrate)});
  if (o.audio_bitrate) a.insert(a.end(), {"-b:a", fmt::format("{}k", *o.audio_bitrate)});
  if (o.resolution) a.insert(a.end(), {"-s", fmt::format("{}x{}", o.resolution->first, o.resolution->second)});
  // The shortest text that reads back as the same float, without an exponent.
  if (o.frame_rate) a.insert(a.end(), {"-r", fmt::format("{}", *o.frame_rate)});
  if (target.starts_with("rtmp://")) a.insert(a.end(), {"-f", "flv"});
  else if (target.starts_with("rtsp://")) a.insert(a.end(), {"-f", "rtsp"});
  else if (target.starts_with("srt://")) a.insert(a.end(), {"-f", "mpegts"});
  a.push_back(target);
  return a;
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + ostrivel::sdk::mask_url_secrets(a);
  return out;
}

std::string TranscodeRunError::to_string() const {
  switch (kind) {
    case Kind::SpawnFailed: return fmt::format("failed to spawn FFmpeg: {}", ostrivel::sdk::mask_text_secrets(detail));
    case Kind::ExitFailed: return fmt::format("FFmpeg exited with error: {}", ostrivel::sdk::mask_text_secrets(detail));
    case Kind::TaskChannelClosed: return "task channel closed";
  }
  return detail;
}

void RunCompletion::complete(RunResult r) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(r);
  }
  notify_.notify_all();
}

bool RunCompletion::finished() const {
  std::lock_guard lock(mu_);
  return result_.has_value();
}

asio::awaitable<RunResult> RunCompletion::wait() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (result_) co_return *result_;
    }
    // notify_all wakes only those already waiting; a short nap closes the gap between the
    // check above and the wait.
    auto woken = ostrivel::async::with_timeout(notify_.notified(), std::chrono::milliseconds(100));
    (void)co_await std::move(woken);
  }
}

CancelSender& CancelSender::operator=(CancelSender&& o) noexcept {
  if (this != &o) {
    this->~CancelSender();
    new (this) CancelSender(std::move(o));
  }
  return *this;
}

CancelSender::~CancelSender() {
  if (!token_) return;
  if (dropped_) dropped_->store(true);
  token_->cancel();
}

void CancelSender::send() {
  if (!token_) return;
  token_->cancel();
  token_.reset();
}

TranscodeTaskHandle start_transcode_task(asio::any_io_executor ex, FfmpegOptions options, std::string ffmpeg_path,
                                         std::string input_url, std::string target_url) {
  const std::uint64_t task = next_task_id.fetch_add(1);
  log.info("Starting transcode task {}: {} -> {}", task, ostrivel::sdk::mask_url_secrets(input_url),
           ostrivel::sdk::mask_url_secrets(target_url));
  ostrivel::async::CancellationToken cancel;
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<RunCompletion>();
  // One strand per run: its waits race a process exit against a cancel, and those must not
  // complete on two threads at once.
  asio::co_spawn(asio::make_strand(ex),
                 run_ffmpeg_job(std::move(options), std::move(ffmpeg_path), std::move(input_url), std::move(target_url),
                                cancel, dropped, task, done),
                 ostrivel::async::report_faults("Transcode task"));
  TranscodeTaskHandle h;
  h.cancel.emplace(cancel, dropped);
  h.done = done;
  h.task_id = task;
  return h;
}

}  // namespace plugin_transcode
