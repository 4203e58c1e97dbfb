/*
 * Starts and stops the recording jobs, saves a row for each file with media, and ties this to the
 * plugin's life cycle. Each job runs as a coroutine on the state's own thread pool. Two lists
 * follow it: recordings_, under mu_, is what callers can query and cancel, while running_, under
 * jobs_mu_, keeps a job until its rows have been handled. A cancelled job therefore leaves the
 * first list at once and the second only when it is finished, which is what the shutdown waits
 * for.
 */
#include "base/async/fault.hpp"
#include "mp4/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "sdk/plugin/stopping.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "mp4/cleaner.hpp"
#include "mp4/http_api.hpp"
#include "mp4/naming.hpp"
#include "sdk/services/recording.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_mp4 {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_mp4::plugin"};

// Writers spend most of their time waiting for frames; a few threads carry many recordings.
unsigned writer_threads() { return std::max(2u, std::thread::hardware_concurrency() / 4); }

// Saves the row of a finished job; only a file that holds media becomes a row.
asio::awaitable<void> save_row(std::shared_ptr<ostrivel::sdk::RecordingDb> db, const std::string& path,
                               const RecordingResult& r) {
  if (r.packets == 0) {
    log.warn("MP4 recording of {} received no media; no file kept and no row saved", path);
    co_return;
  }
  if (!db) co_return;
  // The row holds a signed size, so a larger unsigned value is capped instead of turning negative.
  auto size = r.file_size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(r.file_size);
  // The row takes seconds: 12345 ms becomes 12.345.
  auto row = ostrivel::sdk::RecordStream::make(r.app, r.stream, r.file_path, row_filename(r.file_path), size,
                                               static_cast<double>(r.duration.count()) / 1000.0, "mp4", r.start_time,
                                               r.end_time);
  auto op = db->save_recording(std::move(row));
  auto saved = co_await std::move(op);
  if (saved) log.info("Saved MP4 recording to database with id: {}", *saved);
  else log.warn("Failed to save MP4 recording to database: {}", saved.error().to_string());
}

}  // namespace

Mp4State::Mp4State() : pool_(writer_threads()) {}
Mp4State::~Mp4State() {
  // The cleaner never ends by itself; jobs still running at this point are abandoned.
  pool_.stop();
  // Waits for handlers that are already executing, so that no pool thread is left when the members
  // are destroyed.
  pool_.join();
}

// Refusals come before anything is created, so a refused start leaves no job, task or file behind.
// The file itself is claimed later, inside the job, which is why Started does not yet mean that a
// file exists.
StartOutcome Mp4State::start_recording(const std::string& path) {
  std::unique_lock lock(mu_);
  // Under the lock stop_all takes the table with: a start either comes before it and is finished
  // and stored by it, or is refused.
  if (stopped_ || ostrivel::sdk::server_stopping()) return StartOutcome::Stopping;
  if (recordings_.count(path)) return StartOutcome::AlreadyRecording;
  std::string name = expand_filename(config.filename_pattern, path, std::time(nullptr));
  // A pattern such as "{date}/{stream}.mp4" ends here, because its own slash survives the
  // expansion; slashes from the stream path have become underscores.
  if (!is_valid_filename(name)) return StartOutcome::InvalidName;
  // The stream service decides alone when it is present; the manager is asked only without it, the
  // same preference the job has when it subscribes.
  bool published = streams ? streams->has_stream(path) : (stream_manager && stream_manager->has_stream(path));
  if (!published) return StartOutcome::StreamNotFound;

  ostrivel::async::CancellationToken token;
  RecorderOptions opts{config.record_path, name, WriterOptions{config.fragment, config.fragment_duration}};
  auto job = std::make_shared<RecordingJob>(path, std::move(opts), token, streams, stream_manager);
  {
    // The job is listed before it is spawned. Otherwise a job that ends at once could erase itself
    // first and then be added for good, and stop_all would wait out its whole budget. Here
    // jobs_mu_ is taken inside mu_; no code may take them the other way round.
    std::lock_guard jl(jobs_mu_);
    running_.push_back(job);
  }
  // The coroutine holds the state only weakly, since the state owns the pool that runs it. The
  // database is passed separately, so rows can be saved even when the state can no longer be
  // locked.
  std::weak_ptr<Mp4State> self = weak_from_this();
  auto db = recording_db;
  // Everything is passed as a parameter and nothing captured: parameters are kept in the coroutine
  // frame, while this lambda object is gone once start_recording returns.
  auto task = [](std::weak_ptr<Mp4State> weak, std::shared_ptr<RecordingJob> job,
                 std::shared_ptr<ostrivel::sdk::RecordingDb> db) -> asio::awaitable<void> {
    auto run = job->run();
    auto results = co_await std::move(run);
    // A job that ended by itself leaves the table first, so its status no longer says recording.
    if (job->ended_by_itself()) {
      if (auto self = weak.lock()) self->forget(job);
    }
    // One result per file: a stream whose codec parameters changed once midway can give two rows.
    for (const auto& result : results) {
      auto save = save_row(db, job->stream_path(), result);
      co_await std::move(save);
    }
    if (results.empty()) log.warn("Recording task completed but failed to send result for stream: {}", job->stream_path());
    if (auto self = weak.lock()) {
      std::lock_guard jl(self->jobs_mu_);
      // Leaves the list only after the rows were handled, so stop_all's wait covers the database
      // writes too.
      std::erase(self->running_, job);
    }
    job->mark_done();
  };
  asio::co_spawn(asio::make_strand(pool_.get_executor()), task(self, job, db), ostrivel::async::report_faults("MP4 recording"));

  Mp4Record rec;
  rec.job = job;
  if (work) {
    rec.task = work->create_child("MP4Record:" + path);
    rec.task->mark_started();
  }
  // mu_ has been held since the checks, so a job that fails at once blocks in forget until this
  // entry is there to be removed.
  recordings_.insert_or_assign(path, std::move(rec));
  return StartOutcome::Started;
}

// The entry is taken out under the lock and the rest is done outside it. The path is free for a
// new recording at once, even while the old job is still finishing its file.
bool Mp4State::cancel_recording(const std::string& path) {
  Mp4Record rec;
  {
    std::unique_lock lock(mu_);
    auto it = recordings_.find(path);
    if (it == recordings_.end()) return false;
    rec = std::move(it->second);
    recordings_.erase(it);
  }
  if (rec.task && work) {
    rec.task->stop();
    work->remove_child(rec.task->id());
  }
  // The job finishes its file and saves its row on its own.
  rec.job->token().cancel();
  return true;
}

void Mp4State::forget(const std::shared_ptr<RecordingJob>& job) {
  Mp4Record rec;
  {
    std::unique_lock lock(mu_);
    auto it = recordings_.find(job->stream_path());
    // The path may have been cancelled and started again before this runs; the entry then belongs
    // to another job and must stay.
    if (it == recordings_.end() || it->second.job != job) return;
    rec = std::move(it->second);
    recordings_.erase(it);
  }
  if (rec.task && work) {
    rec.task->stop();
    work->remove_child(rec.task->id());
  }
  log.info("MP4 recording of {} ended with its stream", job->stream_path());
}

bool Mp4State::is_recording(const std::string& path) const {
  std::shared_lock lock(mu_);
  return recordings_.count(path) > 0;
}

std::vector<std::string> Mp4State::recording_paths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(recordings_.size());
  for (const auto& [k, v] : recordings_) out.push_back(k);
  return out;
}

// Refuses new starts from here on, cancels what is in the table, then waits up to the budget for
// the jobs to finish.
asio::awaitable<void> Mp4State::stop_all(std::chrono::milliseconds budget) {
  std::unordered_map<std::string, Mp4Record> taken;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    taken.swap(recordings_);
  }
  for (auto& [path, rec] : taken) {
    rec.job->token().cancel();
    if (rec.task && work) {
      rec.task->stop();
      work->remove_child(rec.task->id());
    }
  }
  // All jobs finish together; the wait is bounded so the plugin keeps within its stop deadline.
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    bool busy;
    {
      std::lock_guard jl(jobs_mu_);
      // This list also holds jobs cancelled earlier through cancel_recording, so their files and
      // rows are waited for as well.
      busy = !running_.empty();
    }
    if (!busy || std::chrono::steady_clock::now() >= deadline) break;
    auto nap = ostrivel::async::sleep_for(std::chrono::milliseconds(20));
    co_await std::move(nap);
  }
  // The taken records still own their jobs, so done() can be asked after the jobs have left
  // running_.
  for (auto& [path, rec] : taken) {
    if (rec.job->done()) log.info("Stopped MP4 recording for stream: {}", path);
    else log.warn("Timeout waiting for recording result for stream: {}", path);
  }
}

Mp4Plugin::Mp4Plugin() : state_obj_(std::make_shared<Mp4State>()) {}
Mp4Plugin::~Mp4Plugin() = default;

ostrivel::sdk::PluginMetadata Mp4Plugin::metadata() const {
  return {"mp4", "6.0.0", "MP4 protocol plugin for recording and playback", "Ostrivel"};
}

void Mp4Plugin::set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) { state_obj_->work = std::move(work); }

void Mp4Plugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  // A context without a database or stream service leaves the earlier value in place; the guard is
  // replaced every time.
  if (auto db = context.recording_db()) state_obj_->recording_db = std::move(db);
  if (auto s = context.stream_service()) state_obj_->streams = s;
  state_obj_->guard = context.access_guard();
}

asio::awaitable<PluginResult> Mp4Plugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                              std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  auto& st = *state_obj_;
  // The defaults stand when there is no loader, no section, or a section that does not parse.
  st.config = Mp4PluginConfig::defaults();
  if (config) {
    if (auto j = config->get_plugin_config_json("mp4")) {
      auto c = Mp4PluginConfig::from_json(*j);
      if (c) st.config = *c;
      else log.warn("MP4 configuration section ignored, using the defaults: {}", c.error());
    }
  }
  st.output_dir = st.config.record_path;
  st.stream_manager = std::move(manager);
  if (st.config.enable) {
    std::error_code ec;
    // The error_code overload reports failure without throwing. A failure is only logged, because
    // each job tries to create its directory again.
    std::filesystem::create_directories(st.output_dir, ec);
    if (ec) log.warn("Failed to create output directory: {} ({})", ec.message(), st.output_dir);
  }
  state_ = st.config.enable ? PluginState::Initialized : PluginState::Disabled;
  log.info("MP4 plugin initialized: enable={}, fragment={}, output_dir={}", st.config.enable, st.config.fragment,
           st.output_dir);
  co_return PluginResult{};
}

asio::awaitable<PluginResult> Mp4Plugin::start(ostrivel::async::CancellationToken) {
  if (state_.load() == PluginState::Disabled) co_return PluginResult{};
  state_ = PluginState::Running;
  const auto& c = state_obj_->config;
  // Either limit is enough to run the cleaner; with 0 days and 0 percent it is not started.
  if (c.expire_days != 0 || c.disk_max_percent > 0.0) {
    RecordingCleaner cleaner{state_obj_->output_dir, c.expire_days, c.disk_max_percent};
    asio::co_spawn(state_obj_->blocking_executor(), run_cleaner(std::move(cleaner), kCleanerPeriod),
                   ostrivel::async::report_faults("MP4 cleaner"));
  }
  if (!state_obj_->recording_db) log.warn("No recording database: MP4 recordings are not stored as rows");
  log.info("MP4 plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> Mp4Plugin::stop() {
  // Must stay below the time the host grants a plugin to stop; with naps of 20 ms this is at most
  // about 125 polls.
  auto op = state_obj_->stop_all(std::chrono::milliseconds(2500));
  co_await std::move(op);
  state_ = PluginState::Stopped;
  log.info("MP4 plugin stopped");
  co_return PluginResult{};
}

std::vector<ostrivel::sdk::PluginRoute> Mp4Plugin::routes() {
  using ostrivel::sdk::http::HeadCheck;
  // Every method but a read acts; the recordings' lists and states are reads, a recorded file is
  // open media.
  auto h = ostrivel::sdk::http::with_head_rules(make_mp4_handler(state_obj_),
                                                {{"GET HEAD", "vod/*/**", HeadCheck::None},
                                                 {"GET HEAD", "**", HeadCheck::Read},
                                                 {"*", "**", HeadCheck::Act}});
  // The description handler gets no recording state and is not wrapped in the head rules above.
  auto d = make_mp4_description_handler();
  return {{"mp4", h, ostrivel::sdk::http::HttpMethod::Get},
          {"mp4", h, ostrivel::sdk::http::HttpMethod::Post},
          {"", d, ostrivel::sdk::http::HttpMethod::Get}};
}

}  // namespace plugin_mp4
