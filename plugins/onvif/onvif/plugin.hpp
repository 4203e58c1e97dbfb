#pragma once
// The ONVIF plugin: configured and discovered cameras, pulled through the "rtsp" puller into
// local streams, and the optional Hello announcer. Routes under /onvif/api (see README.md).
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/async/cancellation.hpp"
#include "onvif/config.hpp"
#include "onvif/device.hpp"
#include "onvif/discovery.hpp"
#include "onvif/server.hpp"
#include "onvif/source.hpp"
#include "sdk/plugin/plugin.hpp"

namespace ostrivel::http_client {
class HttpClient;
}
namespace ostrivel::sdk::http {
class AccessGuard;
}

namespace plugin_onvif {

// The device map: one camera per IP address text.
class DeviceMap {
 public:
  bool contains(const std::string& ip) const;
  std::shared_ptr<OnvifDevice> get(const std::string& ip) const;
  void insert(const std::string& ip, std::shared_ptr<OnvifDevice> d);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OnvifDevice>> devices_;
};

// What the plugin's routes and loops share.
struct OnvifShared {
  OnvifPluginConfig config;
  std::shared_ptr<DeviceMap> devices = std::make_shared<DeviceMap>();
  std::shared_ptr<OnvifDiscovery> discovery;
  std::shared_ptr<OnvifSourceManager> sources;
  std::shared_ptr<ostrivel::sdk::ServiceRegistry> registry;
  std::shared_ptr<ostrivel::http_client::HttpClient> http;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
  boost::asio::any_io_executor runtime;  // where pull loops run
  ostrivel::async::CancellationToken token;  // the plugin's run: loops end with it
  std::atomic<int> loops{0};                 // discovery loops still running
};

class OnvifPlugin : public ostrivel::sdk::Plugin {
 public:
  OnvifPlugin();
  ~OnvifPlugin() override;
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "onvif"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;

  // Where probes go: the discovery group by default; tests point it at a loopback stub.
  void set_probe_target(ProbeTarget target) { probe_target_ = std::move(target); }
  // Where Hellos go and leave from: port 3702 on the group by default; tests use loopback ports.
  void set_hello_target(HelloTarget target) { hello_target_ = std::move(target); }
  const std::shared_ptr<OnvifShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<OnvifShared> shared_ = std::make_shared<OnvifShared>();
  std::unique_ptr<OnvifServer> server_;
  ProbeTarget probe_target_;
  HelloTarget hello_target_;
  std::atomic<bool> running_{false};
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

// The pull of a camera (`url`: "ip:port", "ip" or its device-service URL) into `stream_path`
// (default "onvif/<ip_port>"): the source listing's row as JSON, or the error text.
boost::asio::awaitable<ostrivel::Result<nlohmann::json, std::string>> start_onvif_pull(
    std::shared_ptr<OnvifShared> shared, std::string url, std::optional<std::string> stream_path);
// One reference less; false when there is no such source.
bool stop_onvif_pull(OnvifShared& shared, const std::string& url, const std::optional<std::string>& stream_path);
// The camera a pull names ("ip", "ip:port", "name:port" or a device-service URL; port 80, or 443
// for https, when absent), or none when it has no usable host (empty, "::::", the unspecified
// address, characters no host name has).
std::optional<HostPort> camera_address(const std::string& url);
// The stream path a pull of `host:port` gets by default.
std::string default_stream_path(const std::string& host, std::uint16_t port);

}  // namespace plugin_onvif
