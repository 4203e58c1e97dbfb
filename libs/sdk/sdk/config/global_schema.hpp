#pragma once
// The global settings a plugin may override in its configuration schema.
#include <vector>

#include "sdk/config/schema.hpp"

namespace ostrivel::sdk::config {

enum class ConfigSection { Publish, Subscribe, Tcp, Udp, Http, Quic, Db };

// The fields of each shared global section, with bounds, patterns, descriptions and hints.
std::vector<ConfigFieldSchema> db_section_fields();
std::vector<ConfigFieldSchema> publish_section_fields();
std::vector<ConfigFieldSchema> subscribe_section_fields();
std::vector<ConfigFieldSchema> tcp_section_fields();
std::vector<ConfigFieldSchema> udp_section_fields();
std::vector<ConfigFieldSchema> http_section_fields();
std::vector<ConfigFieldSchema> quic_section_fields();

inline constexpr const char* kPublicIpPattern = "^((\\d{1,3}\\.){3}\\d{1,3})?$";
inline constexpr const char* kPublicIpv6Pattern = "^(([0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{0,4})?$";
// "public_ip" and "public_ipv6" (strings with their address patterns, default empty) with the help text given.
std::vector<ConfigFieldSchema> public_address_fields(const char* help);

// "public_ip" and "public_ipv6", then each given section's fields in order (a section given twice
// is listed twice).
std::vector<ConfigFieldSchema> global_config_schema(const std::vector<ConfigSection>& sections);

// The group "network" (public_ip, public_ipv6), then one group per given section, each described
// as "Common override configuration".
std::vector<SchemaGroup> common_override_sections(const std::vector<ConfigSection>& sections);

}  // namespace ostrivel::sdk::config
