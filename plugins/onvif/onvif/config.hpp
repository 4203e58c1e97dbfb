#pragma once
// The "onvif" section: discovery, configured cameras, pull retries and the Hello announcer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace plugin_onvif {

struct OnvifDeviceEntry {
  std::string ip;
  std::uint16_t port = 80;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct SourceSettings {
  std::uint32_t retry_count = 3;
  std::uint32_t retry_interval = 5;  // seconds between connection attempts
  std::uint32_t reconnect_count = 3;  // retries of a failed pull
};

struct ServerSettings {
  bool enable = false;
  bool discovery_enabled = true;
  std::uint32_t discovery_interval = 30;
  std::uint16_t service_port = 8080;
};

struct OnvifPluginConfig {
  bool enable = true;
  std::uint32_t discover_interval = 60;  // seconds; 0 switches the discovery loop off
  bool auto_add = false;
  bool auto_pull = false;
  std::vector<std::string> interfaces;
  std::vector<OnvifDeviceEntry> devices;
  std::optional<std::string> default_username;
  std::optional<std::string> default_password;
  std::uint32_t discovery_timeout = 5;   // seconds
  std::uint32_t connection_timeout = 10;  // seconds, each SOAP exchange
  SourceSettings source;
  ServerSettings server;
};

// The section read over the defaults (missing keys keep them), or why it does not decode.
ostrivel::Result<OnvifPluginConfig, std::string> read_config(const nlohmann::json& section);
// Keys in declaration order; the nested records under "source" and "server".
nlohmann::ordered_json write_config(const OnvifPluginConfig& config);

}  // namespace plugin_onvif
