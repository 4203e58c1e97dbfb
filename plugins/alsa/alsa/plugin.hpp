#pragma once
// The ALSA plugin: local sound cards captured into streams, playback nodes held open.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alsa/capture.hpp"
#include "alsa/config.hpp"
#include "alsa/status.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_alsa {

// Checks of a device before it is added; the first failure wins.
ostrivel::Result<void, AlsaError> validate_device_config(const DeviceConfig& c);

class AlsaPlugin : public ostrivel::sdk::Plugin {
 public:
  AlsaPlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "alsa"; }
  ostrivel::sdk::PluginState state() const override;
  bool is_enabled() const override { return config_.enable; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

  ostrivel::sdk::PluginResult add_device(DeviceConfig c);
  ostrivel::sdk::PluginResult start_device(const std::string& name, const boost::asio::any_io_executor& ex);
  std::vector<std::string> detect_devices();

  void set_device_io(std::shared_ptr<DeviceIo> io) { io_ = std::move(io); }
  void set_config(AlsaConfig c) { config_ = std::move(c); }
  const AlsaConfig& config() const { return config_; }
  std::shared_ptr<AlsaTask> task(const std::string& name);
  // The device's shared status; none for a device that was never added.
  std::optional<AlsaDeviceStatus> device_status(const std::string& name) const;

 private:
  struct Entry {
    DeviceConfig config;
    std::shared_ptr<AlsaTask> task;
    std::shared_ptr<SharedAlsaDeviceStatus> status;
  };
  AlsaConfig config_;
  std::shared_ptr<DeviceIo> io_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> devices_;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> running_{false};
};

}  // namespace plugin_alsa
