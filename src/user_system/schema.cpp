/*
 * Builds the record that describes the `user_system` section to the configuration centre, and the
 * object of its default values. A helper turns each setting's name, type, texts and default into a
 * field, and the record lists those fields in one display group and also carries the defaults
 * object. A default therefore stands in two places, so a change to one has to be repeated in the
 * other.
 */
#include "user_system/schema.hpp"

#include <nlohmann/json.hpp>

namespace ostrivel::user_system {
namespace {

using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;

ConfigFieldSchema field(const char* name, FieldType type, const char* label, const char* description,
                        nlohmann::json default_value) {
  ConfigFieldSchema f;
  f.name = name;
  f.type = std::move(type);
  f.label = label;
  // `external_auth` passes a null pointer here; the test keeps it from being assigned as text and
  // leaves the description unset.
  if (description) f.description = description;
  f.default_value = std::move(default_value);
  f.ui.column_span = 1;
  return f;
}

}  // namespace

// Each inner pair starts with a string, so the JSON library reads the list as an object rather
// than an array of arrays.
nlohmann::json user_system_default_values() {
  return nlohmann::json{{"enabled", true},
                        {"password_verify_enabled", false},
                        {"default_status", "active"},
                        {"auto_seed_scoped_roles", true},
                        {"auto_seed_scoped_roles_limit", 5}};
}

sdk::config::PluginSchemaRecord user_system_config_schema() {
  sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "User System Configuration";
  r.description = "App users (live/meeting): CRUD, optional bcrypt password & login";
  r.fields = {
      field("enabled", FieldType::boolean(), "Enabled", "Enable app user HTTP API (/users/api)", true),
      field("password_verify_enabled", FieldType::boolean(), "Password verification",
            "When on, login and password update require correct password. Turn off for quick testing.", false),
      field("external_auth", FieldType::string(), "External Auth", nullptr, nullptr),
      field("default_status", FieldType::string(), "Default status", "Default status for new app users (e.g. active)",
            "active"),
      field("auto_seed_scoped_roles", FieldType::boolean(), "Auto-seed scoped roles",
            "When on, if live_host / customer_agent lists are empty, grant roles from global app users", true),
      field("auto_seed_scoped_roles_limit", FieldType::integer(), "Auto-seed limit per role",
            "Maximum app users to tag per role when seeding (oldest active first)", 5),
  };
  sdk::config::SchemaGroup group;
  group.name = "specific";
  group.label = "专属配置";
  // Runs after `r.fields` is filled, so the group follows the declared order and a new field joins
  // it by itself.
  for (const auto& f : r.fields) group.fields.push_back(f.name);
  r.groups = std::vector<sdk::config::SchemaGroup>{std::move(group)};
  r.defaults = user_system_default_values();
  return r;
}

}  // namespace ostrivel::user_system
