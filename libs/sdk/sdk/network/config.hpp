#pragma once
// The network part every protocol plugin's configuration carries, flattened into the plugin's own
// mapping under exactly the keys "public_ip", "public_ipv6", "tcp" and "udp".
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"

namespace ostrivel::sdk::network {

struct TlsConfig {
  std::string cert;  // certificate file path
  std::string key;   // private key file path
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

struct TcpConfig {
  std::string listen_addr = "0.0.0.0:1935";  // "host:port"
  std::optional<TlsConfig> tls;
  friend bool operator==(const TcpConfig&, const TcpConfig&) = default;
};

struct UdpConfig {
  std::string listen_addr;  // "host:port"
  friend bool operator==(const UdpConfig&, const UdpConfig&) = default;
};

struct PluginNetworkConfig {
  std::string public_ip;
  std::string public_ipv6;
  TcpConfig tcp;
  std::optional<UdpConfig> udp;
  friend bool operator==(const PluginNetworkConfig&, const PluginNetworkConfig&) = default;
};

// Reads the network part from a plugin's configuration object (JSON, as plugins receive it).
// Absent keys keep their defaults; a given "tcp"/"udp" needs "listen_addr" and a given "tls" needs
// "cert" and "key": otherwise the error "missing field `listen_addr`" (etc.). Wrong value kinds give
// "invalid type: ..., expected ...".
Result<PluginNetworkConfig, std::string> network_config_from_json(const nlohmann::json& object);

// Adds the network keys to a JSON object in the written order:
// public_ip, public_ipv6, tcp {listen_addr, tls ({cert, key} or null)}, udp ({listen_addr} or null).
void network_config_to_json(const PluginNetworkConfig& net, nlohmann::json& object);

}  // namespace ostrivel::sdk::network
