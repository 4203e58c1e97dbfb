#include "test/ffmpeg.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/process/child.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_test {
namespace {

namespace asio = boost::asio;
using ostrivel::codec::MediaError;
using StartResult = ostrivel::Result<std::unique_ptr<FfmpegTask>, MediaError>;
const ostrivel::Logger log{"plugin_test::ffmpeg"};

std::atomic<std::uint64_t> g_next_id{1};

constexpr std::chrono::milliseconds kStartWait{100};

asio::awaitable<StartResult> start(const char* kind, std::string input, std::string output,
                                   std::vector<std::string> args, std::string program) {
  std::uint64_t id = next_test_job_id();
  log.info("Starting FFmpeg {} task {}: {} -> {}", kind, id, ostrivel::sdk::mask_url_secrets(input),
           ostrivel::sdk::mask_url_secrets(output));
  std::vector<std::string> shown;
  for (const auto& a : args) shown.push_back(ostrivel::sdk::mask_text_secrets(a));
  log.debug("FFmpeg args: ffmpeg {}", fmt::join(shown, " "));
  auto ex = co_await asio::this_coro::executor;
  ostrivel::process::SpawnOptions opts;
  opts.program = std::move(program);
  opts.args = std::move(args);
  auto spawned = ostrivel::process::Child::spawn(ex, opts);
  if (!spawned) co_return ostrivel::Err{MediaError::internal("Failed to spawn FFmpeg process: " + spawned.error())};
  std::shared_ptr<ostrivel::process::Child> child = std::move(spawned).value();
  // The first 100 ms: a process that ends in them did not start its work.
  auto early = ostrivel::async::on_strand(ostrivel::async::with_timeout(child->wait(), kStartWait));
  auto ended = co_await std::move(early);
  if (ended) {
    std::string how = !*ended                ? ended->error()
                      : ended->value().exited ? std::to_string(ended->value().code)
                                              : ended->value().to_string();
    co_return ostrivel::Err{MediaError::internal("Failed to spawn FFmpeg process: exited with status " + how)};
  }
  // Reaped as soon as it exits, whoever holds the handle.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<ostrivel::process::Child> c, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
        auto w = c->wait();
        (void)co_await std::move(w);
        done->store(true);
      }(child, finished),
      asio::detached);
  co_return std::make_unique<FfmpegTask>(id, std::move(child), std::move(finished));
}

}  // namespace

std::uint64_t next_test_job_id() { return g_next_id.fetch_add(1); }

std::vector<std::string> push_args(const std::string& input, const std::string& output, const FfmpegPushOptions& o) {
  std::vector<std::string> a;
  if (o.re) a.emplace_back("-re");
  if (o.stream_loop) a.insert(a.end(), {"-stream_loop", "-1"});
  a.insert(a.end(), {"-i", input});
  if (o.format) a.insert(a.end(), {"-f", *o.format});
  a.insert(a.end(), {"-c:v", o.video_codec.value_or("copy"), "-c:a", o.audio_codec.value_or("copy")});
  a.insert(a.end(), o.extra_args.begin(), o.extra_args.end());
  a.push_back(output);
  return a;
}

std::vector<std::string> pull_args(const std::string& input, const std::string& output, const FfmpegPullOptions& o) {
  std::vector<std::string> a{"-i", input};
  if (o.duration) {
    a.insert(a.end(), {"-t", std::to_string(static_cast<std::uint64_t>(std::max(0.0, o.duration->count())))});
  }
  if (o.format) a.insert(a.end(), {"-f", *o.format});
  a.insert(a.end(), o.extra_args.begin(), o.extra_args.end());
  a.push_back(output);
  return a;
}

FfmpegTask::FfmpegTask(std::uint64_t id, std::shared_ptr<ostrivel::process::Child> child,
                       std::shared_ptr<std::atomic<bool>> ended)
    : id_(id), child_(std::move(child)), ended_(std::move(ended)) {}

FfmpegTask::~FfmpegTask() {
  if (!killed_ && child_ && !ended_->load()) {
    child_->kill(SIGKILL);  // nothing is sent once it was reaped
    log.warn("FFmpeg task {} killed on drop", id_);
  }
}

void FfmpegTask::kill() {
  killed_ = true;
  if (!child_) return;
  child_->kill(SIGKILL);
  log.debug("FFmpeg task {} killed", id_);
}

asio::awaitable<StartResult> start_ffmpeg_push(std::string input, std::string output, FfmpegPushOptions options,
                                               std::string program) {
  auto args = push_args(input, output, options);
  auto op = start("push", std::move(input), std::move(output), std::move(args), std::move(program));
  co_return co_await std::move(op);
}

asio::awaitable<StartResult> start_ffmpeg_pull(std::string input, std::string output, FfmpegPullOptions options,
                                               std::string program) {
  auto args = pull_args(input, output, options);
  auto op = start("pull", std::move(input), std::move(output), std::move(args), std::move(program));
  co_return co_await std::move(op);
}

}  // namespace plugin_test
