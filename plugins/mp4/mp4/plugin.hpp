#pragma once
// The MP4 plugin: recording jobs per stream path, their files and rows, the HTTP API that starts,
// stops, lists and serves them, and the cleaner of expired files.
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mp4/config.hpp"
#include "mp4/recorder.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/task/work_handle.hpp"

namespace ostrivel::sdk {
class RecordingDb;
}

namespace plugin_mp4 {

// One entry of the table of active jobs.
struct Mp4Record {
  std::shared_ptr<RecordingJob> job;
  std::unique_ptr<ostrivel::sdk::ChildTaskHandle> task;
};

// Stopping: the server's stop has begun (or this plugin has stopped): nothing would finish the file.
enum class StartOutcome { Started, AlreadyRecording, StreamNotFound, InvalidName, Stopping };

// What the plugin and its route handlers share.
class Mp4State : public std::enable_shared_from_this<Mp4State> {
 public:
  Mp4State();
  ~Mp4State();

  Mp4PluginConfig config = Mp4PluginConfig::defaults();
  std::string output_dir = "./recordings";
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  std::shared_ptr<ostrivel::sdk::StreamPublishService> streams;
  std::shared_ptr<ostrivel::sdk::RecordingDb> recording_db;
  // The server's guard, asked by every request that is not a GET or HEAD.
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work;

  StartOutcome start_recording(const std::string& path);
  bool cancel_recording(const std::string& path);
  bool is_recording(const std::string& path) const;
  // Takes a job that ended by itself out of the table (nothing when the path has moved on).
  void forget(const std::shared_ptr<RecordingJob>& job);
  std::vector<std::string> recording_paths() const;
  // Ends every job at once and waits for their files and rows, at most `budget` in all.
  boost::asio::awaitable<void> stop_all(std::chrono::milliseconds budget);

  // Blocking work (files, directories): the job writers and the file steps of the HTTP API.
  boost::asio::any_io_executor blocking_executor() { return pool_.get_executor(); }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Mp4Record> recordings_;
  bool stopped_ = false;  // stop_all has taken the recordings; under mu_
  // Every job whose task has not ended yet, also those already taken out of the table.
  std::mutex jobs_mu_;
  std::vector<std::shared_ptr<RecordingJob>> running_;
  boost::asio::thread_pool pool_;
};

class Mp4Plugin : public ostrivel::sdk::Plugin {
 public:
  Mp4Plugin();
  ~Mp4Plugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "mp4"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const std::shared_ptr<Mp4State>& shared_state() const { return state_obj_; }
  const Mp4PluginConfig& config() const { return state_obj_->config; }

 private:
  std::shared_ptr<Mp4State> state_obj_;
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

}  // namespace plugin_mp4
