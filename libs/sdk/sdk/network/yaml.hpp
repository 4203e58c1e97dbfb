#pragma once
// The network part of a plugin configuration in the configuration model's YAML form.
#include <string>

#include "base/result.hpp"
#include "yaml/value.hpp"
#include "sdk/network/config.hpp"

namespace ostrivel::sdk::network {

// Reads exactly the keys "public_ip", "public_ipv6", "tcp" and "udp" of a plugin mapping (tags
// looked through); the same defaults and errors as network_config_from_json.
Result<PluginNetworkConfig, std::string> network_config_from_yaml(const ::ostrivel::yaml::Value& mapping);

// Writes the network entries into the plugin's mapping, in this order: public_ip, public_ipv6,
// tcp {listen_addr, tls ({cert, key} or null)}, udp ({listen_addr} or null). The caller writes
// the plugin's own keys into the same mapping.
Result<void, std::string> global_config_to_yaml(const PluginNetworkConfig& net, ::ostrivel::yaml::Value& mapping);

}  // namespace ostrivel::sdk::network
