/*
 * Declares the plugin's settings with their defaults and the object that owns the schedulers. The
 * lifecycle calls move one atomic state from Created through Initialized and Running to Stopped.
 * Schedulers and plans are guarded by separate mutexes, so either count can be read without
 * waiting on the other.
 */
#pragma once
// The scheduled-recording plugin: its settings and the stop of a plan scheduler. Plans are not
// defined by any setting or route yet, so nothing is scheduled.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "crontab/scheduler.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_crontab {

// The member initialisers are the single source of the defaults: the configuration schema takes
// its own from defaults().to_json(), so a value changed here changes there too.
struct CrontabConfig {
  bool enable = true;
  std::string timezone = "UTC";
  std::string format = "mp4";
  // Unset is kept apart from an empty text and is written as null by to_json.
  std::optional<std::string> output_dir;
  std::uint64_t retry_interval = 10;  // seconds
  std::uint64_t check_interval = 60;  // seconds
  std::int32_t max_retries = -1;      // -1: no limit

  static CrontabConfig defaults() { return {}; }
  nlohmann::json to_json() const;
};

class CrontabPlugin : public ostrivel::sdk::Plugin {
 public:
  CrontabPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "crontab"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

  const CrontabConfig& config() const { return config_; }
  std::size_t scheduler_count() const;
  std::size_t plan_count() const;

 private:
  CrontabConfig config_ = CrontabConfig::defaults();
  // Mutable so that the const scheduler_count can lock it.
  mutable std::mutex schedulers_mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<CrontabScheduler>> schedulers_;
  mutable std::shared_mutex plans_mu_;
  std::vector<RecordPlan> plans_;
  // Atomic because state() reads it without taking either mutex.
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

}  // namespace plugin_crontab
