#pragma once
// The global settings a plugin may override in its configuration schema.
#include <vector>

#include "sdk/config/schema.hpp"

namespace ostrivel::sdk::config {

enum class ConfigSection { Publish, Subscribe, Tcp, Udp, Http, Quic, Db };

// "public_ip" and "public_ipv6", then each given section's fields in order (a section given twice
// is listed twice).
std::vector<ConfigFieldSchema> global_config_schema(const std::vector<ConfigSection>& sections);

// The group "network" (public_ip, public_ipv6), then one group per given section, each described
// as "Common override configuration".
std::vector<SchemaGroup> common_override_sections(const std::vector<ConfigSection>& sections);

}  // namespace ostrivel::sdk::config
