#pragma once
// Typed values of configuration items, the enumerations of the store's tables with their stored
// texts, and the value texts written into and read from TEXT columns.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/store.hpp"
#include "config_store/error.hpp"

namespace ostrivel::config_store {

enum class ValueType : std::uint8_t { String, Number, Boolean, Json, Yaml };
enum class Category : std::uint8_t { System, Business, Feature, ThirdParty, Notification };
enum class ChangeType : std::uint8_t { Create, Update, Delete, Rollback };
enum class AuditOperation : std::uint8_t { View, Create, Update, Delete, Rollback, Export, Import };
enum class NodeApplyStatus : std::uint8_t { Pending, Applied, Failed };

std::string_view to_text(ValueType t);
std::string_view to_text(Category c);
std::string_view to_text(ChangeType c);
std::string_view to_text(AuditOperation o);
std::string_view to_text(NodeApplyStatus s);
// Value and change types are read case-insensitively; categories, operations and node states exactly.
Result<ValueType, ConfigStoreError> value_type_from_text(std::string_view s);
Result<Category, ConfigStoreError> category_from_text(std::string_view s);
Result<ChangeType, ConfigStoreError> change_type_from_text(std::string_view s);
std::optional<AuditOperation> audit_operation_from_text(std::string_view s);
std::optional<NodeApplyStatus> node_status_from_text(std::string_view s);

struct ConfigValue {
  ValueType type = ValueType::String;
  std::string text;  // String and Yaml
  double number = 0.0;
  bool boolean = false;
  nlohmann::json json;

  static ConfigValue string(std::string s);
  static ConfigValue yaml(std::string s);
  static ConfigValue num(double d);
  static ConfigValue boolean_value(bool b);
  static ConfigValue json_value(nlohmann::json j);

  // Plain text: texts unchanged, shortest decimal numbers without exponent ("100", "0.5"),
  // "true"/"false", compact JSON with sorted members.
  std::string to_text() const;
  // JSON text (the audit log's form): texts quoted, numbers as JSON numbers ("100.0"; null when not finite).
  std::string to_json_text() const;
  // JSON value (replies): texts as strings, non-finite numbers 0.
  nlohmann::json to_json() const;
  // The form the hot-reload snapshot hands to readers.
  config::StoreValue to_store_value() const;

  friend bool operator==(const ConfigValue& a, const ConfigValue& b);
};

// Reads a value text by its type: NUMBER by the standard decimal rules (inf/nan words allowed, no
// blanks), BOOLEAN exactly "true"/"false", JSON one document, STRING and YAML unchanged.
Result<ConfigValue, ConfigStoreError> parse_config_value(std::string_view text, ValueType type);

}  // namespace ostrivel::config_store
