/*
 * Turns a mix configuration into an FFmpeg command line and runs it as a watched child process.
 * start() builds the filter graph and the arguments, spawns the child on a strand and hands it to
 * the watch() coroutine, which waits for either the exit or the kill token. stop() fires that
 * token and joins the watcher, so the process has been reaped when it returns. Task state is
 * guarded by the task's mutex, and the registry has a separate one for its map.
 */
#include "mix/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/process/child.hpp"
#include "sdk/http/request.hpp"
#include "sdk/util/local_host.hpp"
#include "sdk/util/mask.hpp"
#include "sdk/util/url_target.hpp"

namespace plugin_mix {
namespace {

namespace asio = boost::asio;
namespace process = ostrivel::process;
using ostrivel::Err;
const ostrivel::Logger log{"plugin_mix::task"};

// The last few lines of a standard-error tail, for a log line.
std::string last_lines(std::string_view text, std::size_t n) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Steps back one newline per wanted line. For "a\nb\nc" and n = 2, pos goes 5, 3, 1 and the
  // result is "b\nc". With fewer lines than n, rfind ends at npos and the whole text is kept.
  std::size_t pos = text.size();
  for (std::size_t i = 0; i < n && pos != std::string_view::npos && pos > 0; ++i) pos = text.rfind('\n', pos - 1);
  if (pos != std::string_view::npos && pos < text.size()) text = text.substr(pos == 0 ? 0 : pos + 1);
  return ostrivel::sdk::http::utf8_lossy(text);
}

// Owns the process for its whole life, on a strand: the exit races the job's kill signal.
asio::awaitable<void> watch(std::shared_ptr<process::Child> child, ostrivel::async::CancellationToken kill,
                            std::weak_ptr<MixTask> task, std::string id, std::function<void()> ended_by_itself) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::posix::stream_descriptor> pipe(std::move(child->stderr_pipe()));
  // Shared with the reader coroutine, which assigns it once at its end; it may be read only after
  // the reader was joined.
  auto tail = std::make_shared<std::string>();
  ostrivel::async::JoinHandle reader;
  // The pipe is drained while the process runs. Otherwise FFmpeg would block on writing once the
  // pipe buffer is full, and never exit.
  if (pipe)
    reader = ostrivel::async::spawn(
        ex,
        [](std::shared_ptr<asio::posix::stream_descriptor> p, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
          *out = co_await process::read_tail(*p, kStderrKeep);
        }(pipe, tail),
        "Mix FFmpeg stderr");
  // Index 0 of the outcome is the exit status, index 1 the kill request.
  auto first = ostrivel::async::first_of(child->wait(), kill.cancelled());
  auto outcome = co_await std::move(first);
  if (outcome.index() == 1) {
    // The first wait lost the race, so the process is waited for again after the signal; without
    // this it would stay a zombie.
    child->kill(SIGKILL);
    auto last = child->wait();
    (void)co_await std::move(last);
    auto joined = reader.join();
    co_await std::move(joined);
    // The ended callback is not called on this path: stop() sets the final state itself once its
    // join returns.
    co_return;
  }
  auto joined = reader.join();
  co_await std::move(joined);
  const auto& status = std::get<0>(outcome);
  const std::string how = status ? status.value().to_string() : status.error();
  log.warn("Mix task {} FFmpeg ended by itself ({}); last output:\n{}", ostrivel::sdk::mask_url_secrets(id), how,
           ostrivel::sdk::mask_text_secrets(last_lines(*tail, 8)));
  // The watcher holds the task only weakly, so a task that was already dropped gets no state
  // change.
  if (task.lock()) ended_by_itself();
}

}  // namespace

std::optional<std::string> resolve_stream_url(std::string_view text, std::string_view local_rtmp) {
  if (ostrivel::sdk::is_network_url(text)) return std::string(text);
  if (!ostrivel::sdk::is_plain_stream_path(text)) return std::nullopt;
  return std::string(local_rtmp) + "/" + std::string(text);
}

bool reads_its_own_output(const std::vector<std::string>& inputs, const std::string& output, std::string_view local_rtmp) {
  // An output elsewhere has no local path. Without the early return, an input that is not local
  // either would compare equal to it, empty against empty, and be reported as a loop.
  const auto published = ostrivel::sdk::local_stream_path(output, local_rtmp);
  if (!published) return false;
  return std::any_of(inputs.begin(), inputs.end(),
                     [&](const std::string& in) { return ostrivel::sdk::local_stream_path(in, local_rtmp) == published; });
}

std::string build_filter_graph(const MixTaskConfig& c) {
  std::vector<std::string> chains;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const auto& in = c.inputs[i];
    std::string chain = fmt::format("[{}:v]scale={}:{}", i, in.width, in.height);
    // The crop comes after the scale, so its rectangle is measured in pixels of the scaled
    // picture. A zero width or height turns it off.
    if (in.crop_enabled && in.crop_width != 0 && in.crop_height != 0)
      chain += fmt::format(",crop={}:{}:{}:{}", in.crop_width, in.crop_height, in.crop_x, in.crop_y);
    chains.push_back(chain + fmt::format("[in{}]", i));
  }
  chains.push_back(fmt::format("color=size={}x{}:color=0x000000[canvas]", c.canvas_width, c.canvas_height));
  // Each overlay draws on the result of the one before, so later inputs cover earlier ones. With
  // two inputs the chain is [canvas] + [in0] to [tmp0], then [tmp0] + [in1] to [outv]; the last
  // input always writes [outv], the label that build_ffmpeg_args() maps.
  std::string label = "[canvas]";
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const auto& in = c.inputs[i];
    if (i + 1 < c.inputs.size()) {
      chains.push_back(fmt::format("{}[in{}]overlay={}:{}[tmp{}]", label, i, in.x, in.y, i));
      label = fmt::format("[tmp{}]", i);
    } else {
      chains.push_back(fmt::format("{}[in{}]overlay={}:{}[outv]", label, i, in.x, in.y));
    }
  }
  std::string labels;
  // With no audio input there is no [outa] chain at all, and the argument list must then not map
  // one.
  std::size_t n = 0;
  for (std::size_t i = 0; i < c.inputs.size(); ++i)
    if (c.inputs[i].audio_enabled) {
      labels += fmt::format("[{}:a]", i);
      ++n;
    }
  // One audio input passes through unchanged; several are mixed.
  if (n == 1) chains.push_back(labels + "anull[outa]");
  else if (n > 1) chains.push_back(fmt::format("{}amix=inputs={}:duration=longest[outa]", labels, n));
  std::string out;
  for (std::size_t i = 0; i < chains.size(); ++i) out += (i ? ";" : "") + chains[i];
  return out;
}

std::vector<std::string> build_ffmpeg_args(const MixTaskConfig& c, const std::string& graph, const std::string& output_url) {
  std::vector<std::string> a;
  bool audio = false;
  // The order of the -i options gives FFmpeg its input numbers, so it must match the indexes used
  // in the graph.
  for (const auto& in : c.inputs) {
    a.insert(a.end(), {"-i", in.stream_url});
    audio = audio || in.audio_enabled;
  }
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[outv]"});
  // Has to follow the same condition as the graph: FFmpeg refuses a -map of a label that no filter
  // produces.
  if (audio) a.insert(a.end(), {"-map", "[outa]"});
  // Zero means no forced output rate.
  if (c.fps != 0) a.insert(a.end(), {"-r", std::to_string(c.fps)});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k"});
  if (audio) a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k"});
  if (output_url.starts_with("rtmp://")) a.insert(a.end(), {"-f", "flv"});
  else if (output_url.starts_with("rtsp://")) a.insert(a.end(), {"-f", "rtsp"});
  else if (output_url.starts_with("srt://")) a.insert(a.end(), {"-f", "mpegts"});
  a.push_back(output_url);
  return a;
}

MixTaskState MixTask::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

ostrivel::Result<void, std::string> MixTask::start(asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  // A task runs once. After a stop or an exit a new MixTask is needed.
  if (state_ != MixTaskState::Created) return Err{std::string("Task is not in Created state")};
  state_ = MixTaskState::Starting;
  const auto args = build_ffmpeg_args(config_, build_filter_graph(config_), output_url_);
  // The child and its watcher share this strand, so the exit and the kill signal are never handled
  // at the same moment.
  auto strand = asio::make_strand(ex);
  process::SpawnOptions spawn;
  spawn.program = program_;
  spawn.args = args;
  // FFmpeg reads interactive commands from its standard input, so it is given none.
  spawn.stdin_mode = process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Null;
  spawn.stderr_mode = process::Stdio::Pipe;
  auto started = process::Child::spawn(strand, spawn);
  if (!started) return Err{started.error()};
  std::shared_ptr<process::Child> child(std::move(started).value().release());
  ostrivel::async::CancellationToken kill;
  kill_ = kill;
  // Needs the task to be owned by a shared_ptr; otherwise this is empty and the state never
  // follows an exit.
  std::weak_ptr<MixTask> self = weak_from_this();
  auto ended = [self] {
    if (auto t = self.lock()) {
      std::lock_guard l(t->mu_);
      // Only Running is changed: if stop() has already set Stopping, the final state is left to
      // it.
      if (t->state_ == MixTaskState::Running) t->state_ = MixTaskState::Stopped;
    }
  };
  watcher_ = ostrivel::async::spawn(strand, watch(std::move(child), kill, self, id_, std::move(ended)), "Mix task");
  // Set under the lock taken at the top, so a process that exits at once makes the ended callback
  // wait and find Running, not Starting.
  state_ = MixTaskState::Running;
  log.info("Mix task started: {}", ostrivel::sdk::mask_url_secrets(id_));
  return {};
}

asio::awaitable<void> MixTask::stop() {
  ostrivel::async::JoinHandle watcher;
  {
    std::lock_guard lock(mu_);
    // After an exit of its own the state is Stopped but kill_ is still set, so the first stop()
    // still goes on to join the watcher.
    if (state_ == MixTaskState::Stopped && !kill_) co_return;
    state_ = MixTaskState::Stopping;
    if (kill_) kill_->cancel();
    kill_.reset();
    // The handle is copied and the lock released before the join, because the ended callback takes
    // the same mutex on the watcher's side.
    watcher = watcher_;
  }
  // The watcher kills and reaps the process; a second stop waits for the same end.
  auto joined = watcher.join();
  co_await std::move(joined);
  {
    std::lock_guard lock(mu_);
    state_ = MixTaskState::Stopped;
  }
  log.info("Mix task stopped: {}", ostrivel::sdk::mask_url_secrets(id_));
}

std::shared_ptr<MixTask> MixRegistry::insert(std::shared_ptr<MixTask> t) {
  std::lock_guard lock(mu_);
  // The key is read before t is moved into the slot. The replaced job comes back as it was, or
  // null for a new destination; nothing is stopped here.
  auto& slot = jobs_[t->id()];
  return std::exchange(slot, std::move(t));
}

std::shared_ptr<MixTask> MixRegistry::find(const std::string& dst) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(dst);
  return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<MixTask> MixRegistry::remove(const std::string& dst) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(dst);
  if (it == jobs_.end()) return nullptr;
  auto t = std::move(it->second);
  jobs_.erase(it);
  return t;
}

std::vector<std::shared_ptr<MixTask>> MixRegistry::all() const {
  std::lock_guard lock(mu_);
  // A snapshot in key order; the shared pointers keep the jobs alive even if they are removed
  // meanwhile.
  std::vector<std::shared_ptr<MixTask>> out;
  for (const auto& [k, v] : jobs_) out.push_back(v);
  return out;
}

}  // namespace plugin_mix
