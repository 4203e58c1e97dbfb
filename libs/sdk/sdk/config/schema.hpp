#pragma once
// Configuration-centre descriptions of configuration fields, groups and whole plugin schemas.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::sdk::config {

struct SelectOption {
  std::string value;
  std::string label;
  std::optional<std::string> description;
  friend bool operator==(const SelectOption&, const SelectOption&) = default;
};

struct ConfigFieldSchema;

// A field kind with its parameters. Which parameters apply depends on the kind.
struct FieldType {
  enum class Kind {
    String, Number, Integer, Boolean, Select, MultiSelect, Array, Object, Map, TextArea, Password,
    FilePath, Color, Duration, Size, Port, IpAddress, Url, Email,
  };
  Kind kind = Kind::String;
  std::optional<std::string> pattern;      // String
  std::optional<std::uint64_t> max_length;  // String
  std::optional<std::uint64_t> min_length;  // String
  std::optional<double> min;               // Number, Integer, Duration, Size
  std::optional<double> max;
  std::optional<double> step;              // Number
  std::vector<SelectOption> options;       // Select, MultiSelect
  std::vector<FieldType> item;             // Array item type / Map value type (one element)
  std::vector<ConfigFieldSchema> fields;   // Object
  std::optional<std::string> unit;         // Duration, Size
  std::optional<std::uint32_t> rows;       // TextArea

  static FieldType string() { return {Kind::String}; }
  static FieldType integer() { return {Kind::Integer}; }
  static FieldType boolean() { return {Kind::Boolean}; }
  static FieldType select(std::vector<SelectOption> opts) {
    FieldType t{Kind::Select};
    t.options = std::move(opts);
    return t;
  }
  friend bool operator==(const FieldType&, const FieldType&);
};

// The tag of a kind: "string", "number", "integer", "boolean", "select", "multi_select", "array",
// "object", "map", "text_area", "password", "file_path", "color", "duration", "size", "port",
// "ip_address", "url", "email".
const char* kind_tag(FieldType::Kind k);

struct UiHints {
  std::optional<std::string> placeholder;
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  std::optional<std::string> help_text;
  std::optional<std::string> tooltip_position;
  std::optional<std::uint32_t> column_span;
  friend bool operator==(const UiHints&, const UiHints&) = default;
};

// A further check of a field's value. In JSON each rule is tagged by "rule": "required", "range"
// (min, max), "min_length" / "max_length" (value: the length), "pattern" (value: the expression),
// "custom" (message, code).
struct ValidationRule {
  enum class Kind { Required, Range, MinLength, MaxLength, Pattern, Custom };
  Kind kind = Kind::Required;
  double min = 0;           // Range
  double max = 0;           // Range
  std::uint64_t length = 0;  // MinLength, MaxLength
  std::string text;          // Pattern: the expression; Custom: the message
  std::string code;          // Custom
  static ValidationRule required() { return {}; }
  static ValidationRule range(double lo, double hi) { return {Kind::Range, lo, hi, 0, {}, {}}; }
  static ValidationRule min_length(std::uint64_t n) { return {Kind::MinLength, 0, 0, n, {}, {}}; }
  static ValidationRule max_length(std::uint64_t n) { return {Kind::MaxLength, 0, 0, n, {}, {}}; }
  static ValidationRule pattern(std::string p) { return {Kind::Pattern, 0, 0, 0, std::move(p), {}}; }
  static ValidationRule custom(std::string message, std::string code) {
    return {Kind::Custom, 0, 0, 0, std::move(message), std::move(code)};
  }
  friend bool operator==(const ValidationRule&, const ValidationRule&) = default;
};

// Written as "eq", "ne", "gt", "gte", "lt", "lte", "in", "not_in", "contains".
enum class ConditionOperator { Eq, Ne, Gt, Gte, Lt, Lte, In, NotIn, Contains };
const char* operator_tag(ConditionOperator op);

// The field is shown only while the field named `field` compares true with `value`.
struct FieldCondition {
  std::string field;
  ConditionOperator op = ConditionOperator::Eq;
  nlohmann::json value;
  friend bool operator==(const FieldCondition&, const FieldCondition&) = default;
};

struct ConfigFieldSchema {
  std::string name;  // key, dotted for nested sections: "publish.max_count"
  FieldType type;
  std::string label;
  std::optional<std::string> description;
  std::optional<nlohmann::json> default_value;
  bool required = false;
  std::optional<std::vector<ValidationRule>> validation;
  std::optional<FieldCondition> condition;
  UiHints ui;
  friend bool operator==(const ConfigFieldSchema&, const ConfigFieldSchema&) = default;
};

struct SchemaGroup {
  std::string name;
  std::string label;
  std::optional<std::string> description;
  std::vector<std::string> fields;  // field names
  friend bool operator==(const SchemaGroup&, const SchemaGroup&) = default;
};

struct PluginSchemaRecord {
  std::string version;
  std::string title;
  std::optional<std::string> description;
  std::vector<ConfigFieldSchema> fields;
  std::optional<std::vector<SchemaGroup>> groups;
  nlohmann::json defaults;
};

// A field one column wide with its label, description and default: the usual form of a plugin's
// own fields.
ConfigFieldSchema labelled_field(std::string_view name, FieldType type, std::string_view label,
                                 std::string_view description, nlohmann::json default_value);

}  // namespace ostrivel::sdk::config
