/*
 * Renders configuration errors and stored values as text, choosing the form by their kind.
 */
#include "config/loader.hpp"

#include "config/store.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + detail;
    case Kind::Yaml: return "YAML parse error: " + detail;
    case Kind::Invalid: return "Invalid configuration: " + detail;
    case Kind::PluginNotFound: return "Plugin not found: " + detail;
    case Kind::KeyNotFound: return "Configuration key not found: " + detail;
  }
  // Every named kind returns above, so this serves only a value outside the enumeration.
  return detail;
}

std::string render_store_value(const StoreValue& v) {
  switch (v.kind) {
    case StoreValue::Kind::String:
    case StoreValue::Kind::Yaml:
    // These three kinds already hold text, which is returned without quoting or reformatting.
    case StoreValue::Kind::Json: return v.text;
    case StoreValue::Kind::Number: return yaml::format_shortest(v.number);
    case StoreValue::Kind::Boolean: return v.boolean ? "true" : "false";
  }
  return v.text;
}

}  // namespace ostrivel::config
