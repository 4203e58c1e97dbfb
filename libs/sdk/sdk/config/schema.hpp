#pragma once
// Configuration-centre descriptions of configuration fields, groups and whole plugin schemas.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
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

struct ConfigFieldSchema {
  std::string name;  // key, dotted for nested sections: "publish.max_count"
  FieldType type;
  std::string label;
  std::optional<std::string> description;
  std::optional<nlohmann::json> default_value;
  bool required = false;
  std::optional<nlohmann::json> validation;  // validation rules
  std::optional<nlohmann::json> condition;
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

}  // namespace ostrivel::sdk::config
