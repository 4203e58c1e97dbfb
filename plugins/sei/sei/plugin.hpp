#pragma once
// The SEI plugin: it takes part in the lifecycle and publishes its configuration schema, but
// inserts nothing; frames pass through unchanged whatever the "sei" section says.
#include <atomic>
#include <string>

#include "sdk/plugin/plugin.hpp"
#include "sdk/config/schema.hpp"

namespace plugin_sei {

struct SeiConfig {
  bool enable = true;
  std::string default_sei_type = "userdataunregistered";
  bool insert_on_idr = true;
  bool insert_on_every_frame = false;
};

class SeiPlugin : public ostrivel::sdk::Plugin {
 public:
  SeiPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "sei"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

 private:
  SeiConfig config_;
  // Followed like any plugin's, so the status line counts it and shutdown stops it.
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

// The configuration centre's record of the "sei" section.
ostrivel::sdk::config::PluginSchemaRecord sei_config_schema();

}  // namespace plugin_sei
