#pragma once
// Single-field overrides of a plugin's configuration from environment variables
// named "VX9_<PLUGIN>_<field path>".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

// One variable applied: its name and the keys of the field it replaced.
struct EnvApplied {
  std::string variable;
  std::vector<std::string> path;
  std::string text;  // the variable's value as set
};

// Applies every matching variable to `value` (in place) and answers which. Only existing fields
// are replaced.
std::vector<EnvApplied> apply_env_overrides(yaml::Value& value, std::string_view plugin_name, const EnvSource& env);
std::vector<EnvApplied> apply_env_overrides(yaml::Value& value, std::string_view plugin_name);  // process environment

// Types a variable's text: null, booleans, integers, floats, comma lists, else text.
yaml::Value parse_env_override_value(std::string_view text);

// Loose path matcher: underscores ignored, case-insensitive, prefix descent.
std::optional<std::vector<std::string>> match_field_path(const yaml::Value& value, std::string_view rest);

// True when a field name looks like it holds a secret (its value is masked in logs).
bool is_secret_field(std::string_view key);

}  // namespace ostrivel::config
