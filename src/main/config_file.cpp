/*
 * Finds and loads the start-up configuration, trying candidate names in order until one passes
 * every step: exists, reads, parses, is a mapping with text keys, and is accepted by the manager.
 * A candidate that fails after being found is reported and the next one is tried. The outcome
 * tells the caller whether a file was loaded, the named one was not, or defaults apply.
 */
#include "main/config_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/manager.hpp"
#include "yaml/value.hpp"

namespace ostrivel::main_app {
namespace {

void say(std::FILE* out, const std::string& line) {
  std::string text = line + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

bool read_file(const std::filesystem::path& p, std::string& out, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on the string stream, not on the input, so it reads as empty
  // text rather than an error.
  if (in.bad()) {
    error = std::strerror(errno);
    return false;
  }
  out = ss.str();
  return true;
}

}  // namespace

std::vector<std::string> config_candidates(const std::optional<std::string>& option) {
  // A file named by option is the sole candidate; the default names are not tried after it.
  if (option) return {*option};
  return {"config.yaml", "config.yml", "ostrivel.yaml", "ostrivel.yml"};
}

ConfigFileOutcome load_configuration_file(config::ConfigManager& manager, const std::optional<std::string>& option,
                                          std::FILE* messages, const std::filesystem::path& dir) {
  for (const auto& name : config_candidates(option)) {
    std::filesystem::path path = dir.empty() ? std::filesystem::path(name) : dir / name;
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) continue;  // does not exist: skipped silently

    std::string text, error;
    if (!read_file(path, text, error)) {
      say(messages, fmt::format("Failed to load {}: IO error: {}", name, error));
      continue;
    }
    manager.set_config_path(name);
    auto doc = yaml::parse(text);
    if (!doc) {
      say(messages, fmt::format("Failed to load {}: YAML parse error: {}", name, doc.error().message));
      continue;
    }
    // One key that is not text refuses the whole document, while an empty mapping passes.
    bool text_keys = doc->is_mapping();
    if (text_keys) {
      for (const auto& e : doc->entries()) text_keys = text_keys && e.key.is_string();
    }
    if (!text_keys) {
      say(messages, fmt::format("Failed to load {}: YAML parse error: the document is not a mapping with text keys",
                                name));
      continue;
    }
    if (auto r = manager.load_document(*doc); !r) {
      say(messages, fmt::format("Failed to load {}: {}", name, r.error().to_string()));
      continue;
    }
    // Handed over only once load_document has accepted it, so a refused candidate's document is
    // not set.
    manager.set_document(*doc);
    say(messages, fmt::format("Loaded configuration from {}", name));
    return ConfigFileOutcome::Loaded;
  }
  if (option) {
    say(messages, "Error: Specified configuration file not found");
    return ConfigFileOutcome::OptionMissing;
  }
  say(messages, "No configuration file found, using defaults");
  return ConfigFileOutcome::Defaults;
}

}  // namespace ostrivel::main_app
