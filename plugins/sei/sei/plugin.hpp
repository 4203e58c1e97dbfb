#pragma once
// The SEI plugin: it takes part in the lifecycle and publishes its configuration schema, but
// inserts nothing; frames pass through unchanged whatever the "sei" section says.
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
  // The shell runs nothing: it stays in the created state through init, start and stop, so the
  // status line counts it neither as running nor as disabled, and shutdown has nothing to stop.
  ostrivel::sdk::PluginState state() const override { return ostrivel::sdk::PluginState::Created; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

 private:
  SeiConfig config_;
};

// The configuration centre's record of the "sei" section.
ostrivel::sdk::config::PluginSchemaRecord sei_config_schema();

}  // namespace plugin_sei
