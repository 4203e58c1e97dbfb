#pragma once
// The HomeKit plugin keeps its accessories' settings and a state code; it speaks no HomeKit
// protocol, opens no socket and publishes nothing.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "homekit/config.hpp"
#include "sdk/config/schema.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_homekit {

struct HomeKitDevice {
  std::string id;
  DeviceConfig config;
};

// A random (version 4) UUID, lower-case with hyphens.
std::string random_uuid();

ostrivel::sdk::config::PluginSchemaRecord homekit_config_schema();

class HomeKitPlugin : public ostrivel::sdk::Plugin {
 public:
  HomeKitPlugin() = default;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "homekit"; }
  // An atomic: answers at once from any thread.
  ostrivel::sdk::PluginState state() const override { return static_cast<ostrivel::sdk::PluginState>(state_.load()); }
  bool is_enabled() const override { return config_.enable; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

  ostrivel::sdk::PluginResult add_device(std::string id, DeviceConfig config);
  std::size_t device_count();
  bool discovery_enabled() const { return discovery_.has_value(); }
  void set_config(HomeKitConfig c) { config_ = std::move(c); }

 private:
  HomeKitConfig config_;
  std::optional<DiscoveryConfig> discovery_;
  std::mutex mu_;
  std::map<std::string, HomeKitDevice> devices_;
  std::atomic<std::uint32_t> state_{static_cast<std::uint32_t>(ostrivel::sdk::PluginState::Disabled)};
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
};

}  // namespace plugin_homekit
