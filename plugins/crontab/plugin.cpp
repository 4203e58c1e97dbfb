/*
 * Implements the plugin's lifecycle and turns its settings into JSON. init and start only record
 * the new state and log it; the real work is in stop, which takes the schedulers out of the plugin
 * and stops each before the state becomes Stopped.
 */
#include "crontab/plugin.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/media_error.hpp"

namespace plugin_crontab {
namespace {
namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
const ostrivel::Logger log{"plugin_crontab::plugin"};
}  // namespace

// The schema looks up each field's default by these key names, so a key renamed or left out here
// makes that lookup throw.
nlohmann::json CrontabConfig::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  o["enable"] = enable;
  o["timezone"] = timezone;
  o["retry_interval"] = retry_interval;
  o["max_retries"] = max_retries;
  o["check_interval"] = check_interval;
  o["format"] = format;
  // An unset directory is written as null rather than omitted, so the key is present for that
  // lookup.
  o["output_dir"] = output_dir ? nlohmann::json(*output_dir) : nlohmann::json(nullptr);
  return o;
}

ostrivel::sdk::PluginMetadata CrontabPlugin::metadata() const {
  return {"crontab", "6.0.0", "Scheduled recording plugin", "Ostrivel"};
}

// Uses neither argument, so null is accepted for both and config_ keeps its defaults.
asio::awaitable<PluginResult> CrontabPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager>,
                                                  std::shared_ptr<ostrivel::config::ConfigLoader>) {
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("Crontab plugin initialized");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> CrontabPlugin::start(ostrivel::async::CancellationToken) {
  state_ = ostrivel::sdk::PluginState::Running;
  log.info("Crontab plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> CrontabPlugin::stop() {
  // Every plan's scheduler ends its active recordings before the plugin reports stopped.
  std::unordered_map<std::uint64_t, std::shared_ptr<CrontabScheduler>> running;
  {
    // The map is emptied under the lock but the schedulers are stopped after it is released, so a
    // listener that asks for scheduler_count during the stop does not deadlock. A second stop
    // finds an empty map.
    std::lock_guard g(schedulers_mu_);
    running.swap(schedulers_);
  }
  for (auto& [id, scheduler] : running)
    if (scheduler) scheduler->stop();
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("Crontab plugin stopped");
  co_return PluginResult{};
}

std::size_t CrontabPlugin::scheduler_count() const {
  std::lock_guard g(schedulers_mu_);
  return schedulers_.size();
}

std::size_t CrontabPlugin::plan_count() const {
  std::shared_lock g(plans_mu_);
  return plans_.size();
}

}  // namespace plugin_crontab
