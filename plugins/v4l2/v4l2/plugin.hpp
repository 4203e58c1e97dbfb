#pragma once
// The V4L2 plugin: local cameras published as live streams ("live/<name>" unless configured).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/plugin/plugin.hpp"
#include "v4l2/capture.hpp"
#include "v4l2/config.hpp"

namespace plugin_v4l2 {

class V4l2Plugin : public ostrivel::sdk::Plugin {
 public:
  V4l2Plugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "v4l2"; }
  // Running while started; never blocks.
  ostrivel::sdk::PluginState state() const override;
  bool is_enabled() const override { return config_.enable; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;

  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop_capture(std::string name);
  ostrivel::sdk::PluginResult add_device(DeviceConfig config);
  ostrivel::sdk::PluginResult start_capture(const std::string& name, const boost::asio::any_io_executor& ex);
  std::vector<V4l2DeviceInfo> detect_devices();

  // Tests put a scripted driver here.
  void set_device_io(std::shared_ptr<DeviceIo> io) { io_ = std::move(io); }
  void set_config(V4l2Config c) { config_ = std::move(c); }
  const V4l2Config& config() const { return config_; }
  std::vector<std::string> device_names();
  bool is_active(const std::string& name);

 private:
  struct Entry {
    DeviceConfig config;
    bool active = false;
    std::shared_ptr<V4l2Capture> capture;
  };

  V4l2Config config_;
  std::shared_ptr<DeviceIo> io_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::mutex mu_;  // devices_; never held across a suspension
  std::map<std::string, Entry> devices_;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> running_{false};
};

}  // namespace plugin_v4l2
