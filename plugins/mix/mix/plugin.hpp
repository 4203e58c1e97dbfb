/*
 * Declares the plugin object that ties the configuration, the HTTP API and the job registry
 * together. The API context is created with the object, so its registry exists before any
 * life-cycle call. init() and set_engine_context() fill in the rest of that context, and start()
 * adds the executor and the watcher that ends the jobs on cancellation.
 */
#pragma once
// The mix plugin: composition jobs over /mix/api, each one FFmpeg process publishing back into
// this server (or to a network URL). At shutdown every job's process is killed and reaped.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/spawn.hpp"
#include "mix/api.hpp"
#include "mix/config.hpp"
#include "mix/task.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_mix {

// Limit for the whole wait in stop(), not for one job: the watcher stops the jobs one after
// another within it.
inline constexpr std::chrono::seconds kShutdownWait{3};

class MixPlugin : public ostrivel::sdk::Plugin {
 public:
  MixPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "mix"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  bool is_enabled() const override { return config_.enable; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  ostrivel::sdk::PluginResult on_config_update(const nlohmann::json& config) override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const MixConfig& config() const { return config_; }
  const std::shared_ptr<MixRegistry>& jobs() const { return api_->jobs; }

 private:
  // Replaced whole or left alone, by init() and on_config_update().
  MixConfig config_ = mix_starting_config();
  std::shared_ptr<MixApiContext> api_ = [] {
    auto c = std::make_shared<MixApiContext>();
    c->jobs = std::make_shared<MixRegistry>();
    return c;
  }();
  // Empty until start(); stop() reads it to tell a server shutdown from a plain stop.
  std::optional<ostrivel::async::CancellationToken> token_;
  ostrivel::async::JoinHandle watcher_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

}  // namespace plugin_mix
