#include "snap/snapshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <system_error>

#include "base/async/select.hpp"
#include "base/async/spawn.hpp"
#include "base/process/child.hpp"
#include "sdk/http/request.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_snap {
namespace {

namespace asio = boost::asio;
namespace process = ostrivel::process;
using ostrivel::Err;
using Outcome = ostrivel::Result<void, std::string>;

// One FFmpeg run, on a strand of its own: the exit races the time limit.
asio::awaitable<Outcome> run_ffmpeg(std::string program, std::vector<std::string> args,
                                    std::chrono::steady_clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  process::SpawnOptions spawn;
  spawn.program = std::move(program);
  spawn.args = std::move(args);
  spawn.stdin_mode = process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Null;
  spawn.stderr_mode = process::Stdio::Pipe;
  auto started = process::Child::spawn(ex, spawn);
  if (!started) co_return Err{started.error()};
  std::unique_ptr<process::Child> child = std::move(started).value();
  std::shared_ptr<asio::posix::stream_descriptor> pipe(std::move(child->stderr_pipe()));
  auto tail = std::make_shared<std::string>();
  ostrivel::async::JoinHandle reader;
  if (pipe) {
    reader = ostrivel::async::spawn(
        ex,
        [](std::shared_ptr<asio::posix::stream_descriptor> p, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
          *out = co_await process::read_tail(*p, kStderrKeep);
        }(pipe, tail),
        "Snapshot FFmpeg stderr");
  }
  auto bounded = ostrivel::async::with_timeout(child->wait(), limit);
  auto status = co_await std::move(bounded);
  if (!status) {
    child->kill(SIGKILL);
    auto last = child->wait();
    (void)co_await std::move(last);
    if (pipe) {
      auto joined = reader.join();
      co_await std::move(joined);
    }
    co_return Err{fmt::format("FFmpeg failed: timed out after {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
  }
  if (pipe) {
    auto joined = reader.join();
    co_await std::move(joined);
  }
  if (!*status) co_return Err{status->error()};
  if (!status->value().success())
    co_return Err{fmt::format("FFmpeg failed: {}", ostrivel::sdk::mask_text_secrets(ostrivel::sdk::http::utf8_lossy(*tail)))};
  co_return Outcome{};
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

ostrivel::base::SysNanos now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::string_view snap_mode_text(SnapMode m) {
  switch (m) {
    case SnapMode::Auto: return "Auto";
    case SnapMode::HttpRequest: return "HttpRequest";
    case SnapMode::Batch: return "Batch";
    case SnapMode::Playback: return "Playback";
  }
  return "HttpRequest";
}

std::uint8_t jpeg_qscale(std::uint8_t quality) {
  const unsigned q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
  return static_cast<std::uint8_t>((100 - q) / 3 + 1);
}

CapturePlan plan_capture(const SnapPluginConfig& c, const SnapshotRequest& r, const std::string& input_url,
                         std::string_view local) {
  CapturePlan p;
  std::string safe = r.stream_path;
  for (auto& ch : safe)
    if (ch == '/') ch = '_';
  p.format = r.format ? *r.format : c.format;
  const std::string ext = p.format == "webp" ? "webp" : (p.format == "png" ? "png" : "jpg");
  const std::string name = fmt::format("{}_{}.{}", safe, local, ext);
  if (c.output_path.empty()) p.file_path = name;
  else if (c.output_path.back() == '/') p.file_path = c.output_path + name;
  else p.file_path = c.output_path + "/" + name;

  p.args = {"-y", "-i", input_url, "-frames:v", "1"};
  p.width = r.width ? *r.width : c.width;
  p.height = r.height ? *r.height : c.height;
  if (p.width != 0 && p.height != 0) p.args.insert(p.args.end(), {"-vf", fmt::format("scale={}:{}", p.width, p.height)});
  else if (p.width != 0) p.args.insert(p.args.end(), {"-vf", fmt::format("scale={}:-1", p.width)});
  else if (p.height != 0) p.args.insert(p.args.end(), {"-vf", fmt::format("scale=-1:{}", p.height)});

  const std::uint8_t q = r.quality ? *r.quality : c.quality;
  if (p.format == "jpg" || p.format == "jpeg") p.args.insert(p.args.end(), {"-q:v", std::to_string(jpeg_qscale(q))});
  else if (p.format == "webp") p.args.insert(p.args.end(), {"-quality", std::to_string(q)});

  if (r.watermark && c.watermark_enabled) {
    const std::string text = r.watermark_text ? *r.watermark_text : c.watermark_text;
    if (!text.empty()) {
      std::string_view x = "w-tw-10", y = "h-th-10";
      if (c.watermark_position == "top-left") x = "10", y = "10";
      else if (c.watermark_position == "top-right") y = "10";
      else if (c.watermark_position == "bottom-left") x = "10";
      p.args.insert(p.args.end(), {"-vf", fmt::format("drawtext=text='{}':fontsize={}:fontcolor={}:x={}:y={}", text,
                                                      c.watermark_font_size, c.watermark_color, x, y)});
    }
  }
  p.args.push_back(p.file_path);
  return p;
}

asio::awaitable<ostrivel::Result<SnapshotResult, std::string>> Snapshotter::take_snapshot(SnapshotRequest request,
                                                                                         std::string input_url) {
  std::error_code ec;
  std::filesystem::create_directories(config_.output_path, ec);
  if (ec) co_return Err{ec.message()};
  CapturePlan plan = plan_capture(config_, request, input_url, local_stamp());
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto run = asio::co_spawn(strand, run_ffmpeg(config_.ffmpeg_path, plan.args, limit_), asio::use_awaitable);
  Outcome outcome = co_await std::move(run);
  if (!outcome) co_return Err{outcome.error()};
  const auto size = std::filesystem::file_size(plan.file_path, ec);
  if (ec) co_return Err{ec.message()};
  const std::uint64_t id = draw_id();
  append(SnapshotRecord{request.stream_path, plan.file_path, now(), id, SnapMode::HttpRequest});
  SnapshotResult out;
  out.file_path = plan.file_path;
  out.stream_path = request.stream_path;
  out.format = plan.format;
  out.timestamp = now();
  out.file_size = size;
  out.width = plan.width;
  out.height = plan.height;
  co_return out;
}

std::uint64_t Snapshotter::draw_id() {
  std::lock_guard lock(id_mu_);
  return next_id_++;
}

void Snapshotter::append(SnapshotRecord r) {
  std::unique_lock lock(history_mu_);
  history_.push_back(std::move(r));
}

std::vector<SnapshotRecord> Snapshotter::list_history() const {
  std::shared_lock lock(history_mu_);
  return history_;
}

std::vector<SnapshotRecord> Snapshotter::find(std::string_view stream_path, std::optional<ostrivel::base::SysNanos> start,
                                              std::optional<ostrivel::base::SysNanos> end) const {
  std::vector<SnapshotRecord> out;
  std::shared_lock lock(history_mu_);
  for (const auto& r : history_) {
    if (r.stream_path != stream_path) continue;
    if (start && r.timestamp < *start) continue;
    if (end && r.timestamp > *end) continue;
    out.push_back(r);
  }
  return out;
}

void Snapshotter::clear_history() {
  std::unique_lock lock(history_mu_);
  history_.clear();
}

}  // namespace plugin_snap
