#pragma once
// The ALSA plugin: local sound cards captured into streams, playback nodes held open.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alsa/capture.hpp"
#include "alsa/config.hpp"
#include "alsa/status.hpp"
#include "sdk/device/plugin_shell.hpp"

namespace plugin_alsa {

// Checks of a device before it is added; the first failure wins.
ostrivel::Result<void, AlsaError> validate_device_config(const DeviceConfig& c);

class AlsaPlugin : public ostrivel::sdk::DevicePluginShell<AlsaConfig, DeviceConfig, AlsaTask,
                                                         std::shared_ptr<SharedAlsaDeviceStatus>> {
 public:
  AlsaPlugin();
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;

  std::vector<std::string> detect_devices();
  // The device's shared status; none for a device that was never added.
  std::optional<AlsaDeviceStatus> device_status(const std::string& name) const;

 protected:
  ostrivel::sdk::PluginResult validate_device(const DeviceConfig& c) const override;
  std::shared_ptr<SharedAlsaDeviceStatus> new_entry(const DeviceConfig& c) override;
  void device_added(const DeviceConfig& c) override;
  bool task_running(const AlsaTask& t) const override { return t.running(); }
  ostrivel::Result<std::shared_ptr<AlsaTask>, ostrivel::codec::MediaError> make_task(
      const Entry& e, const boost::asio::any_io_executor& ex) override;
  void device_started(const std::string& name) override;
  void start_devices(const boost::asio::any_io_executor& ex) override;
  boost::asio::awaitable<void> stop_devices() override;
};

}  // namespace plugin_alsa
