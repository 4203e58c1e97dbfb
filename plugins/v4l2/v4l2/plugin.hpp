/*
 * Fits the shared device-plugin shell to cameras: the shell is given the section, the per-camera
 * settings and V4l2Capture as its task type, and reaches the camera-specific steps through the
 * protected overrides.
 */
#pragma once
// The V4L2 plugin: local cameras published as live streams ("live/<name>" unless configured).
#include <memory>
#include <string>
#include <vector>

#include "sdk/device/plugin_shell.hpp"
#include "v4l2/capture.hpp"
#include "v4l2/config.hpp"

namespace plugin_v4l2 {

class V4l2Plugin : public ostrivel::sdk::DevicePluginShell<V4l2Config, DeviceConfig, V4l2Capture> {
 public:
  V4l2Plugin();
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;

  // Takes the name by value: a coroutine can outlive the caller's string, and a reference would
  // dangle after a suspension. start_capture() does not suspend, so a reference will do there.
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop_capture(std::string name);
  ostrivel::sdk::PluginResult start_capture(const std::string& name, const boost::asio::any_io_executor& ex) {
    return start_device(name, ex);
  }
  std::vector<V4l2DeviceInfo> detect_devices();
  bool is_active(const std::string& name) const;

 protected:
  ostrivel::sdk::PluginResult validate_device(const DeviceConfig& c) const override;
  ostrivel::sdk::PluginResult admit_device(const DeviceConfig& c) override;
  void device_added(const DeviceConfig& c) override;
  // V4l2Capture::start() fails with a V4l2Error, which has to be turned into a MediaError to leave
  // through this signature.
  ostrivel::Result<std::shared_ptr<V4l2Capture>, ostrivel::codec::MediaError> make_task(
      const Entry& e, const boost::asio::any_io_executor& ex) override;
  void device_started(const std::string& name) override;
  void start_devices(const boost::asio::any_io_executor& ex) override;
  boost::asio::awaitable<void> stop_devices() override;
};

}  // namespace plugin_v4l2
