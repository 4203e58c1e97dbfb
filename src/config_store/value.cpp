/*
 * Turns enumerators and typed configuration values into text and back. The name readers compare
 * their input with the output of the matching to_text overload, so each name is spelled in one
 * place only. A ConfigValue carries a type tag, and the conversions and the comparison switch on
 * it and read only the member that belongs to it. parse_config_value goes the other way: it picks
 * a reader by the requested type and reports malformed input as an error result. Nothing here
 * keeps state between calls.
 */
#include "config_store/value.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/strings.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config_store {

std::string_view to_text(ValueType t) {
  switch (t) {
    case ValueType::String: return "STRING";
    case ValueType::Number: return "NUMBER";
    case ValueType::Boolean: return "BOOLEAN";
    case ValueType::Json: return "JSON";
    case ValueType::Yaml: return "YAML";
  }
  // Reached only when the value is none of the enumerators, such as an unchecked cast from an
  // integer. The other overloads end in a fallback name in the same way.
  return "STRING";
}

std::string_view to_text(Category c) {
  switch (c) {
    case Category::System: return "system";
    case Category::Business: return "business";
    case Category::Feature: return "feature";
    case Category::ThirdParty: return "thirdparty";
    case Category::Notification: return "notification";
  }
  return "system";
}

std::string_view to_text(ChangeType c) {
  switch (c) {
    case ChangeType::Create: return "CREATE";
    case ChangeType::Update: return "UPDATE";
    case ChangeType::Delete: return "DELETE";
    case ChangeType::Rollback: return "ROLLBACK";
  }
  return "UPDATE";
}

std::string_view to_text(AuditOperation o) {
  switch (o) {
    case AuditOperation::View: return "VIEW";
    case AuditOperation::Create: return "CREATE";
    case AuditOperation::Update: return "UPDATE";
    case AuditOperation::Delete: return "DELETE";
    case AuditOperation::Rollback: return "ROLLBACK";
    case AuditOperation::Export: return "EXPORT";
    case AuditOperation::Import: return "IMPORT";
  }
  return "VIEW";
}

std::string_view to_text(NodeApplyStatus s) {
  switch (s) {
    case NodeApplyStatus::Pending: return "PENDING";
    case NodeApplyStatus::Applied: return "APPLIED";
    case NodeApplyStatus::Failed: return "FAILED";
  }
  return "PENDING";
}

Result<ValueType, ConfigStoreError> value_type_from_text(std::string_view s) {
  // Only the upper-cased copy is compared, so "json" matches "JSON"; the error below quotes the
  // input as it was given.
  const std::string u = base::to_upper(s);
  for (auto t : {ValueType::String, ValueType::Number, ValueType::Boolean, ValueType::Json, ValueType::Yaml})
    if (u == to_text(t)) return t;
  return Err{ConfigStoreError::validation(fmt::format("invalid value type: {}", s))};
}

Result<Category, ConfigStoreError> category_from_text(std::string_view s) {
  for (auto c : {Category::System, Category::Business, Category::Feature, Category::ThirdParty, Category::Notification})
    if (s == to_text(c)) return c;
  return Err{ConfigStoreError::validation(fmt::format("invalid config category: {}", s))};
}

Result<ChangeType, ConfigStoreError> change_type_from_text(std::string_view s) {
  const std::string u = base::to_upper(s);
  for (auto c : {ChangeType::Create, ChangeType::Update, ChangeType::Delete, ChangeType::Rollback})
    if (u == to_text(c)) return c;
  return Err{ConfigStoreError::validation(fmt::format("invalid change type: {}", s))};
}

std::optional<AuditOperation> audit_operation_from_text(std::string_view s) {
  // Walks the numeric values from 0 up to Import, which relies on the enumerators being contiguous
  // and Import being the last. One added after Import would not be found until this bound is
  // moved.
  for (int i = 0; i <= static_cast<int>(AuditOperation::Import); ++i) {
    auto o = static_cast<AuditOperation>(i);
    if (s == to_text(o)) return o;
  }
  return std::nullopt;
}

std::optional<NodeApplyStatus> node_status_from_text(std::string_view s) {
  for (auto n : {NodeApplyStatus::Pending, NodeApplyStatus::Applied, NodeApplyStatus::Failed})
    if (s == to_text(n)) return n;
  return std::nullopt;
}

// Like the other factories, sets the tag and its one member together; the remaining members keep
// their defaults.
ConfigValue ConfigValue::string(std::string s) {
  ConfigValue v;
  v.type = ValueType::String;
  v.text = std::move(s);
  return v;
}
ConfigValue ConfigValue::yaml(std::string s) {
  ConfigValue v;
  v.type = ValueType::Yaml;
  v.text = std::move(s);
  return v;
}
ConfigValue ConfigValue::num(double d) {
  ConfigValue v;
  v.type = ValueType::Number;
  v.number = d;
  return v;
}
ConfigValue ConfigValue::boolean_value(bool b) {
  ConfigValue v;
  v.type = ValueType::Boolean;
  v.boolean = b;
  return v;
}
ConfigValue ConfigValue::json_value(nlohmann::json j) {
  ConfigValue v;
  v.type = ValueType::Json;
  v.json = std::move(j);
  return v;
}

std::string ConfigValue::to_text() const {
  switch (type) {
    case ValueType::String:
    case ValueType::Yaml: return text;
    case ValueType::Number: return yaml::format_shortest(number);
    case ValueType::Boolean: return boolean ? "true" : "false";
    // An indent of -1 gives one line without blanks. The replace handler substitutes U+FFFD for
    // invalid UTF-8, where the default handler would throw.
    case ValueType::Json: return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return text;
}

std::string ConfigValue::to_json_text() const {
  switch (type) {
    case ValueType::String:
    // The text is wrapped as a JSON string, not parsed, so a"b comes out as "a\"b" and YAML stays
    // one quoted string.
    case ValueType::Yaml: return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case ValueType::Number: return std::isfinite(number) ? nlohmann::json(number).dump() : "null";
    case ValueType::Boolean: return boolean ? "true" : "false";
    case ValueType::Json: return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return "null";
}

nlohmann::json ConfigValue::to_json() const {
  switch (type) {
    case ValueType::String:
    case ValueType::Yaml: return text;
    // JSON has no infinity or NaN. Here they become the integer 0, while to_json_text gives null
    // for the same value.
    case ValueType::Number: return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(0);
    case ValueType::Boolean: return boolean;
    case ValueType::Json: return json;
  }
  return nullptr;
}

config::StoreValue ConfigValue::to_store_value() const {
  switch (type) {
    case ValueType::String: return config::StoreValue::string(text);
    case ValueType::Yaml: return config::StoreValue::yaml(text);
    case ValueType::Number: return config::StoreValue::num(number);
    case ValueType::Boolean: return config::StoreValue::boolean_value(boolean);
    // JSON is handed over as its compact text, not as a tree.
    case ValueType::Json: return config::StoreValue::json(to_text());
  }
  return config::StoreValue::string(text);
}

// Types must match first, so the string "1" and the number 1 differ. YAML is compared as text: two
// layouts of the same content are unequal.
bool operator==(const ConfigValue& a, const ConfigValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case ValueType::String:
    case ValueType::Yaml: return a.text == b.text;
    // NaN never equals itself under ==; the extra test makes two NaN values equal, so an unchanged
    // NaN does not look like a change.
    case ValueType::Number: return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case ValueType::Boolean: return a.boolean == b.boolean;
    case ValueType::Json: return a.json == b.json;
  }
  return false;
}

namespace {

// Checks the whole text against the decimal grammar before converting, because strtod alone would
// also accept leading blanks, hexadecimal and trailing characters.
std::optional<double> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    // One sign at most is removed: "+-5" leaves "-5", which has no leading digit and fails below.
    body.remove_prefix(1);
  }
  const std::string lower = base::to_lower(body);
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  // A sign before nan is accepted and dropped.
  if (lower == "nan") return NAN;
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0, mant = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and a lone "-"
  // are refused.
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp;
    // An exponent needs a digit, so "1e" and "1e+" are refused.
    if (exp == 0) return std::nullopt;
  }
  // Anything left over refuses the text: for "12abc" the scan stops at 2 of 5 characters.
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, hence the copy. It takes the
  // full text, sign included; "1e999" overflows to infinity and is not an error.
  return std::strtod(std::string(s).c_str(), nullptr);
}

}  // namespace

// Empty text is a valid STRING or YAML value but an error for the other types. YAML syntax is not
// checked here.
Result<ConfigValue, ConfigStoreError> parse_config_value(std::string_view text, ValueType type) {
  switch (type) {
    case ValueType::String: return ConfigValue::string(std::string(text));
    case ValueType::Yaml: return ConfigValue::yaml(std::string(text));
    case ValueType::Number: {
      auto d = read_number(text);
      if (!d) return Err{ConfigStoreError::parse(fmt::format("invalid number: {}", text))};
      return ConfigValue::num(*d);
    }
    case ValueType::Boolean:
      if (text == "true") return ConfigValue::boolean_value(true);
      if (text == "false") return ConfigValue::boolean_value(false);
      return Err{ConfigStoreError::parse(fmt::format("invalid boolean: {}", text))};
    case ValueType::Json: {
      try {
        // parse throws on malformed input and on trailing content; the handler turns that into an
        // error result carrying the library's message.
        return ConfigValue::json_value(nlohmann::json::parse(text));
      } catch (const nlohmann::json::exception& e) {
        return Err{ConfigStoreError::parse(fmt::format("invalid JSON: {}", e.what()))};
      }
    }
  }
  return Err{ConfigStoreError::parse("unknown value type")};
}

}  // namespace ostrivel::config_store
