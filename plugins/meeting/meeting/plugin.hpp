#pragma once
// The meeting plugin: rooms of type "meeting" become meeting rooms with a host, moderation events
// and seven meeting features; /meeting/api lists and controls them and keeps templates and
// reservations.
#include <memory>
#include <vector>

#include "meeting/extension.hpp"
#include "sdk/config/schema.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_meeting {

class MeetingPlugin : public ostrivel::sdk::Plugin {
 public:
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "meeting"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  const MeetingConfig& config() const { return config_; }
  const std::shared_ptr<MeetingExtension>& extension() const { return extension_; }

 private:
  MeetingConfig config_;
  std::shared_ptr<MeetingExtension> extension_;
  std::optional<ostrivel::sdk::EngineContext> context_;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

// The "meeting" section as the configuration centre shows it: its seven keys, all required, with
// the built-in values as defaults.
nlohmann::json meeting_default_json();
ostrivel::sdk::config::PluginSchemaRecord meeting_config_schema();

// The seven built-in features, in their order of registration.
void register_builtin_features(FeatureRegistry& registry);

}  // namespace plugin_meeting
