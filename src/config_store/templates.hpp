#pragma once
// Built-in configuration templates: typical groups of settings with their fields, defaults and
// checks. Data only: building the registry writes nothing.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_store/value.hpp"

namespace ostrivel::config_store {

struct FieldValidation {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;
  std::optional<std::string> pattern;
  bool numeric = false;
};

struct TemplateField {
  enum class Kind { Text, Number, Boolean, Choice };
  std::string name;
  std::string key;
  Kind kind = Kind::Text;
  std::vector<std::string> options;  // Choice only
  std::optional<std::string> default_value;
  std::string description;
  bool required = false;
  std::optional<FieldValidation> validation;
};

struct ConfigTemplate {
  std::string id;
  std::string name;
  std::string description;
  Category category = Category::System;
  std::string key_prefix;
  std::vector<std::string> tags;
  std::vector<TemplateField> fields;
};

// "db_pool", "cache", "logging" and "feature_flag".
std::map<std::string, ConfigTemplate> builtin_config_templates();

}  // namespace ostrivel::config_store
