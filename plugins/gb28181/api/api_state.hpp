#pragma once
// What the REST layer holds: the SIP servers and the registries of the plugin. The registries
// live as long as their last holder, so the REST API keeps answering after the plugin stops.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_manager.hpp"
#include "sdk/http/guard.hpp"
#include "platform/platform_manager.hpp"
#include "sip/server.hpp"

namespace plugin_gb28181 {

class DownloadManager;

// Fixed values the REST layer reports; they do not follow the configured SIP identities.
struct GbApiServerConfig {
  std::string device_id = "34020000002000000001";
  std::string server_domain = "3402000000";
  std::string server_ip = "0.0.0.0";
  std::string protocol = "UDP";
  std::string realm = "3402000000";
  std::string media_ip = "0.0.0.0";
  std::uint32_t register_timeout = 3600;
  std::uint32_t heartbeat_timeout = 120;
  std::uint16_t server_port = 5060;
  std::uint16_t media_port_min = 20000;
  std::uint16_t media_port_max = 30000;
};

struct GbApiState {
  GbApiServerConfig server_info;
  std::vector<std::shared_ptr<sip::SipServer>> sip_servers;
  std::shared_ptr<DeviceManager> device_manager;
  std::shared_ptr<DownloadManager> download_manager;
  std::shared_ptr<PlatformManager> platform_manager;
  MediaTransport media_transport = MediaTransport::Udp;
  // The server's guard, asked by every request that is not a GET or HEAD.
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
};

}  // namespace plugin_gb28181
