#pragma once
// One run-time configuration change, as broadcast to the change dispatcher.
#include <cstdint>
#include <optional>
#include <string>

namespace ostrivel::config {

struct ConfigChangeEvent {
  std::string plugin;     // the caller's plugin name
  std::string key = "*";  // the changed key; "*" for the whole configuration
  std::string new_value;  // YAML text of the new configuration
  std::optional<std::string> old_value;
  std::uint8_t origin = 0;  // 0 in-memory change, 1 after a store write
};

}  // namespace ostrivel::config
