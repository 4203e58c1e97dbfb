#pragma once
// The GB28181 plugin: one SIP server per configured identity, the device and platform
// registries, the media side, the download tasks and the REST API under /gb28181/api/.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "gb28181/config.hpp"
#include "gb28181/media_wiring.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/plugin/task_failure.hpp"

namespace ostrivel::sdk {
class SqlDatabase;
}

namespace ostrivel::sdk {
class PublicAddressService;
}

namespace plugin_gb28181 {

namespace sip {
class SipServer;
}
class DeviceManager;
class DownloadManager;
class PlatformManager;

// The error lines of the SIP servers whose task ended because their socket could not be opened,
// written by those tasks and read by the status replies on any thread.
class SipFailures {
 public:
  void add(std::string line);
  std::optional<std::string> text() const;  // the lines joined with "; ", none while all serve

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Gb28181Plugin : public ostrivel::sdk::Plugin, public ostrivel::sdk::TaskFailureSource {
 public:
  Gb28181Plugin();
  ~Gb28181Plugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "gb28181"; }
  // A SIP server whose socket could not be opened keeps the plugin off: no listener of it stays
  // open and nothing of it is spawned, the state stays Running (the stop ends what was built) and
  // the failure is told by task_failure().
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  // The error lines of the SIP servers that could not open their sockets.
  std::optional<std::string> task_failure() const override { return sip_failures_->text(); }
  bool is_enabled() const override { return config_.enable; }
  std::optional<std::string> disabled_reason() const override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  void register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) override;

  // Where local-address detection connects to (tests use loopback ones).
  void set_local_ip_targets(std::vector<std::string> targets) { local_ip_targets_ = std::move(targets); }
  const Gb28181Config& config() const { return config_; }
  const std::vector<std::shared_ptr<sip::SipServer>>& sip_servers() const { return sip_servers_; }
  const std::shared_ptr<DeviceManager>& device_manager() const { return device_manager_; }
  const std::shared_ptr<PlatformManager>& platform_manager() const { return platform_manager_; }
  const std::shared_ptr<DownloadManager>& download_manager() const { return download_manager_; }

 private:
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
  std::shared_ptr<SipFailures> sip_failures_ = std::make_shared<SipFailures>();
  Gb28181Config config_;
  std::vector<std::string> local_ip_targets_;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::shared_ptr<ostrivel::sdk::SqlDatabase> db_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  std::shared_ptr<ostrivel::sdk::PublicAddressService> public_address_;
  std::string configured_public_ip_;  // the section's public_ip, or the global one
  bool transport_configured_ = false;
  std::optional<ostrivel::async::CancellationToken> cancel_;
  std::vector<std::shared_ptr<sip::SipServer>> sip_servers_;
  std::shared_ptr<DeviceManager> device_manager_;
  std::shared_ptr<DownloadManager> download_manager_;
  std::shared_ptr<PlatformManager> platform_manager_;
  MediaServices media_;
  std::vector<std::shared_ptr<std::atomic<bool>>> own_tasks_;  // tasks spawned without a Work
};

}  // namespace plugin_gb28181
