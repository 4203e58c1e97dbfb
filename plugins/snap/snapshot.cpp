/*
 * Turns a request into an FFmpeg command line, runs it under a time limit and files the picture it
 * leaves. `take_snapshot` plans the arguments, points FFmpeg at a temporary name, awaits the run,
 * links the result to a free final name and only then draws an id and appends a history record.
 * `capture_slot` is separate: a caller obtains a turn and holds it around the capture, since
 * `take_snapshot` takes none itself. History, ids and turns each have a mutex of their own.
 */
#include "snap/snapshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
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
  // FFmpeg explains its failures on standard error, so that is the one stream kept.
  spawn.stderr_mode = process::Stdio::Pipe;
  auto started = process::Child::spawn(ex, spawn);
  if (!started) co_return Err{started.error()};
  std::unique_ptr<process::Child> child = std::move(started).value();
  std::shared_ptr<asio::posix::stream_descriptor> pipe(std::move(child->stderr_pipe()));
  // Shared with the reader coroutine, which holds its own references to the pipe and the text
  // while it runs.
  auto tail = std::make_shared<std::string>();
  ostrivel::async::JoinHandle reader;
  // Read while the process runs: once a pipe's buffer is full, FFmpeg would block on writing its
  // log and never exit within the limit.
  if (pipe) {
    reader = ostrivel::async::spawn(
        ex,
        [](std::shared_ptr<asio::posix::stream_descriptor> p, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
          *out = co_await process::read_tail(*p, kStderrKeep);
        }(pipe, tail),
        "Snapshot FFmpeg stderr");
  }
  auto bounded = ostrivel::async::with_timeout(child->wait(), limit);
  // Two layers: the outer result is empty when the limit passed, the inner one holds either the
  // error of waiting or the exit status.
  auto status = co_await std::move(bounded);
  if (!status) {
    // The timed wait was given up, so a second wait collects the killed process; without it a
    // zombie would stay behind.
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
  // The exit can be seen before the last output has been read, so `*tail` is complete only after
  // this join.
  if (pipe) {
    auto joined = reader.join();
    co_await std::move(joined);
  }
  if (!*status) co_return Err{status->error()};
  // FFmpeg's messages can quote the input URL, so secrets are masked before the text goes to the
  // caller. Bytes that are not UTF-8 are replaced first.
  if (!status->value().success())
    co_return Err{fmt::format("FFmpeg failed: {}", ostrivel::sdk::mask_text_secrets(ostrivel::sdk::http::utf8_lossy(*tail)))};
  co_return Outcome{};
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since captures on several threads may ask at once and `localtime` shares
  // one buffer.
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
  // Reached only by a value cast from a number outside the enumerators.
  return "HttpRequest";
}

// FFmpeg's scale runs the other way, with small numbers for good pictures. Integer division groups
// three qualities per step: 85 gives 15 / 3 + 1 = 6, while 98 to 100 all give 1.
std::uint8_t jpeg_qscale(std::uint8_t quality) {
  const unsigned q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
  return static_cast<std::uint8_t>((100 - q) / 3 + 1);
}

CapturePlan plan_capture(const SnapPluginConfig& c, const SnapshotRequest& r, const std::string& input_url,
                         std::string_view local) {
  CapturePlan p;
  // A stream path such as "live/test" would otherwise name a subdirectory; it becomes "live_test".
  std::string safe = r.stream_path;
  for (auto& ch : safe)
    if (ch == '/') ch = '_';
  p.format = r.format ? *r.format : c.format;
  // Matching is by exact lower-case text. Any other format gets the jpg extension, while
  // `p.format` keeps the text as requested.
  const std::string ext = p.format == "webp" ? "webp" : (p.format == "png" ? "png" : "jpg");
  const std::string name = fmt::format("{}_{}.{}", safe, local, ext);
  if (c.output_path.empty()) p.file_path = name;
  else if (c.output_path.back() == '/') p.file_path = c.output_path + name;
  else p.file_path = c.output_path + "/" + name;

  p.args = {"-y", "-i", input_url, "-frames:v", "1"};
  p.width = r.width ? *r.width : c.width;
  p.height = r.height ? *r.height : c.height;
  // A side of 0 means not requested. With one side given, -1 lets FFmpeg work out the other from
  // the aspect ratio; with neither, no scale filter is added.
  if (p.width != 0 && p.height != 0) p.args.insert(p.args.end(), {"-vf", fmt::format("scale={}:{}", p.width, p.height)});
  else if (p.width != 0) p.args.insert(p.args.end(), {"-vf", fmt::format("scale={}:-1", p.width)});
  else if (p.height != 0) p.args.insert(p.args.end(), {"-vf", fmt::format("scale=-1:{}", p.height)});

  // Only the JPEG branch maps the number; webp receives it unchanged, and png gets no quality
  // argument.
  const std::uint8_t q = r.quality ? *r.quality : c.quality;
  if (p.format == "jpg" || p.format == "jpeg") p.args.insert(p.args.end(), {"-q:v", std::to_string(jpeg_qscale(q))});
  else if (p.format == "webp") p.args.insert(p.args.end(), {"-quality", std::to_string(q)});

  if (r.watermark && c.watermark_enabled) {
    const std::string text = r.watermark_text ? *r.watermark_text : c.watermark_text;
    if (!text.empty()) {
      // These start values place the text 10 pixels from the right and bottom edges, `tw` and `th`
      // being the drawn text's size. Each corner below overrides only the coordinates that differ.
      std::string_view x = "w-tw-10", y = "h-th-10";
      if (c.watermark_position == "top-left") x = "10", y = "10";
      else if (c.watermark_position == "top-right") y = "10";
      else if (c.watermark_position == "bottom-left") x = "10";
      p.args.insert(p.args.end(), {"-vf", fmt::format("drawtext=text='{}':fontsize={}:fontcolor={}:x={}:y={}", text,
                                                      c.watermark_font_size, c.watermark_color, x, y)});
    }
  }
  // The output must stay the last argument: `take_snapshot` replaces `args.back()` with the
  // temporary name.
  p.args.push_back(p.file_path);
  return p;
}

namespace {

// Where FFmpeg writes a capture before it has its name: beside it, hidden, unique to this
// process and capture, with the picture's extension (FFmpeg picks the image writer by it).
std::string temporary_path(const std::string& file_path, std::uint64_t serial) {
  const auto slash = file_path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : file_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  // With pid 123 and serial 4, "out/a_x.jpg" becomes "out/.a_x.tmp123-4.jpg". Staying in the same
  // directory also keeps both names on one filesystem, which `link` needs.
  return fmt::format("{}.{}.tmp{}-{}{}", dir, stem, ::getpid(), serial, ext);
}

// ".<stem>.tmp<pid>-<serial>.<ext>", as temporary_path names them.
bool is_capture_temporary(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  // The last ".tmp" counts, so a stream whose own name contains ".tmp" is still read correctly.
  const auto tmp = name.rfind(".tmp");
  if (tmp == std::string_view::npos || tmp == 0) return false;
  std::string_view rest = name.substr(tmp + 4);
  const auto dot = rest.find('.');
  rest = rest.substr(0, dot);
  const auto dash = rest.find('-');
  // Digits are needed on both sides of the dash: "123-4" passes, "-4", "123-" and "1-2-3" do not.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
  return true;
}

// Links the finished picture to the first free name of its second; the name it got.
ostrivel::Result<std::string, std::string> place_capture(const std::string& temp, const std::string& file_path) {
  for (unsigned n = 0; n < 100000; ++n) {
    const std::string name = numbered_path(file_path, n);
    // `link` fails with EEXIST instead of replacing, so testing and taking the name are one step.
    // Of two captures wanting the same name, one gets it and the other tries the next number;
    // `rename` would overwrite the earlier picture.
    if (::link(temp.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) return Err{std::string(std::strerror(errno))};
  }
  return Err{std::string("too many snapshots within one second")};
}

}  // namespace

std::string numbered_path(const std::string& file_path, unsigned n) {
  if (n == 0) return file_path;
  const auto slash = file_path.rfind('/');
  const auto dot = file_path.rfind('.');
  // A dot counts as an extension only inside the last path component and not as its first
  // character. Without a slash, `npos + 1` wraps to 0, so a bare ".hidden" is covered too and
  // becomes ".hidden.1".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return fmt::format("{}.{}", file_path, n);
  return fmt::format("{}.{}{}", file_path.substr(0, dot), n, file_path.substr(dot));
}

std::size_t remove_stale_capture_temporaries(const std::string& dir, std::filesystem::file_time_type older_than) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  // An empty `dir` means the working directory, where `plan_capture` puts files for an empty
  // output path. A directory that cannot be opened ends the loop at once with 0 removed.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_capture_temporary(it->path().filename().string())) continue;
    std::error_code e;
    // The age test spares captures still running. A file whose time cannot be read is left alone.
    if (!it->is_regular_file(e) || it->last_write_time(e) >= older_than || e) continue;
    if (fs::remove(it->path(), e)) ++removed;
  }
  return removed;
}

// Gives back the turn already held before taking over the other's. The moved-from slot is left
// with a null owner, so one turn is not released twice.
CaptureSlot& CaptureSlot::operator=(CaptureSlot&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->release_slot();
    owner_ = std::move(o.owner_);
  }
  return *this;
}

CaptureSlot::~CaptureSlot() {
  if (owner_) owner_->release_slot();
}

void Snapshotter::release_slot() {
  {
    std::lock_guard lk(slot_mu_);
    if (running_ > 0) --running_;
  }
  // Wakes one waiter, which then takes the turn itself under the lock; the count must be lowered
  // before this call.
  slot_freed_.notify_one();
}

std::size_t Snapshotter::captures_running() const {
  std::lock_guard lk(slot_mu_);
  return running_;
}

asio::awaitable<CaptureSlot> Snapshotter::capture_slot(std::chrono::steady_clock::duration wait) {
  auto self = shared_from_this();
  // A configured 0 counts as 1, as otherwise no capture could ever start.
  const std::size_t cap = std::max<std::uint32_t>(1, config_.max_concurrent_captures);
  {
    std::lock_guard lk(slot_mu_);
    if (running_ < cap) {
      ++running_;
      co_return CaptureSlot(self);
    }
    // With 4 captures allowed, 4 * 16 = 64 may wait; the next one is refused at once rather than
    // after the full wait.
    if (waiting_ >= cap * kWaitersPerCapture) co_return CaptureSlot{};
    ++waiting_;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto turn = ostrivel::async::with_timeout(slot_freed_.notified(), deadline - now);
    (void)co_await std::move(turn);
    {
      // Checked afresh whatever ended the wait: a newcomer may have taken the freed turn through
      // the first branch, and a turn may have come free just as the time ran out.
      std::lock_guard lk(slot_mu_);
      if (running_ < cap) {
        ++running_;
        --waiting_;
        co_return CaptureSlot(self);
      }
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  {
    std::lock_guard lk(slot_mu_);
    --waiting_;
  }
  // A turn handed to this capture as it gave up goes on to the next one waiting.
  slot_freed_.notify_one();
  co_return CaptureSlot{};
}

asio::awaitable<ostrivel::Result<SnapshotResult, std::string>> Snapshotter::take_snapshot(SnapshotRequest request,
                                                                                         std::string input_url) {
  std::error_code ec;
  std::filesystem::create_directories(config_.output_path, ec);
  if (ec) co_return Err{ec.message()};
  CapturePlan plan = plan_capture(config_, request, input_url, local_stamp());
  // FFmpeg overwrites what it is told to write ("-y"): it gets a name of its own, and the picture
  // takes its real name only once whole.
  const std::string temp = temporary_path(plan.file_path, temp_serial_.fetch_add(1) + 1);
  // Only the argument changes; `plan.file_path` still holds the name wanted in the end.
  plan.args.back() = temp;
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto run = asio::co_spawn(strand, run_ffmpeg(config_.ffmpeg_path, plan.args, limit_), asio::use_awaitable);
  Outcome outcome = co_await std::move(run);
  auto drop_temp = [&] {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  };
  if (!outcome) {
    drop_temp();
    co_return Err{outcome.error()};
  }
  // Also catches a run that reported success but wrote no file.
  const auto size = std::filesystem::file_size(temp, ec);
  if (ec) {
    drop_temp();
    co_return Err{ec.message()};
  }
  auto placed = place_capture(temp, plan.file_path);
  // Needed whether or not linking worked: after success the picture has two names, and removing
  // this one leaves the final one in place.
  drop_temp();
  if (!placed) co_return Err{placed.error()};
  const std::string file_path = std::move(placed).value();
  // Drawn after every step that can fail, so failed captures use up no id.
  const std::uint64_t id = draw_id();
  append(SnapshotRecord{request.stream_path, file_path, now(), id, SnapMode::HttpRequest});
  SnapshotResult out;
  out.file_path = file_path;
  out.stream_path = request.stream_path;
  out.format = plan.format;
  out.timestamp = now();
  out.file_size = size;
  // The sizes asked for, not measured from the picture: 0 stays 0 for a side left to FFmpeg.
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
  // A copy made under the lock, so callers can walk it while captures go on appending.
  return history_;
}

std::vector<SnapshotRecord> Snapshotter::find(std::string_view stream_path, std::optional<ostrivel::base::SysNanos> start,
                                              std::optional<ostrivel::base::SysNanos> end) const {
  std::vector<SnapshotRecord> out;
  std::shared_lock lock(history_mu_);
  for (const auto& r : history_) {
    if (r.stream_path != stream_path) continue;
    // Both bounds are inclusive and a missing one is open; matches keep the order in which they
    // were appended.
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
