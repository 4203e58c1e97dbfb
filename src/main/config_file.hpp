#pragma once
// Finding and loading the configuration file at start-up. Messages go to the given stream
// (standard error) as plain lines, since logging is installed only afterwards.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrivel::config {
class ConfigManager;
}

namespace ostrivel::main_app {

// The option's file alone, or "config.yaml", "config.yml", "ostrivel.yaml", "ostrivel.yml".
std::vector<std::string> config_candidates(const std::optional<std::string>& option);

enum class ConfigFileOutcome {
  Loaded,         // "Loaded configuration from {}"
  Defaults,       // no option, nothing found: "No configuration file found, using defaults"
  OptionMissing,  // the option's file was not loaded: "Error: Specified configuration file not found"
};

// Tries each candidate (relative to `dir`); the first that reads and parses fills the manager.
ConfigFileOutcome load_configuration_file(config::ConfigManager& manager, const std::optional<std::string>& option,
                                          std::FILE* messages = stderr,
                                          const std::filesystem::path& dir = std::filesystem::path());

}  // namespace ostrivel::main_app
