/*
 * Turns schema records into the JSON that describes them. serialize_plugin_schema wraps the field
 * list with title, groups and defaults, serialize_config_schema writes the fields, and write_type
 * adds the keys that belong to a type, calling back into the serializers for nested lists, maps
 * and objects. Optional members that are unset are mostly left out instead of being written as
 * null.
 */
#include "sdk/config/schema_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace ostrivel::sdk::config {
namespace {

// JSON has no infinity or NaN, so such a bound is written as null.
nlohmann::json number(double d) { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); }

// A whole-number bound as the number it is. Bounds are held as doubles, so the largest unsigned
// 64-bit bound arrives as 2^64: it is written as 2^64-1, the largest value such a field can hold,
// and nothing is cast into a type that cannot hold it.
nlohmann::json whole_number(double d) {
  // Both limits are powers of two and therefore exact as doubles, which makes the comparisons
  // below exact too.
  constexpr double k2p63 = 9223372036854775808.0;
  constexpr double k2p64 = 18446744073709551616.0;
  if (!std::isfinite(d)) return nullptr;
  if (d < -k2p63) return std::numeric_limits<std::int64_t>::min();
  // The cast drops any fraction, so 2.7 becomes 2. A bound of exactly 2^63 fails this test and
  // goes to the unsigned branch, since the signed maximum is 2^63-1.
  if (d < k2p63) return static_cast<std::int64_t>(d);
  if (d < k2p64) return static_cast<std::uint64_t>(d);
  return std::numeric_limits<std::uint64_t>::max();
}

// Writes into an object the caller already has, so that a field's type keys stand beside its name
// and label and not in a nested object.
void write_type(const FieldType& t, nlohmann::json& out) {
  using K = FieldType::Kind;
  out["type"] = kind_tag(t.kind);
  switch (t.kind) {
    case K::String:
      if (t.max_length) out["max_length"] = *t.max_length;
      if (t.min_length) out["min_length"] = *t.min_length;
      if (t.pattern) out["pattern"] = *t.pattern;
      break;
    case K::Number:
      if (t.min) out["min"] = number(*t.min);
      if (t.max) out["max"] = number(*t.max);
      if (t.step) out["step"] = number(*t.step);
      break;
    case K::Integer:
      if (t.min) out["min"] = whole_number(*t.min);
      if (t.max) out["max"] = whole_number(*t.max);
      break;
    case K::Select:
    case K::MultiSelect: {
      nlohmann::json opts = nlohmann::json::array();
      for (const auto& o : t.options) {
        nlohmann::json j{{"value", o.value}, {"label", o.label}};
        if (o.description) j["description"] = *o.description;
        opts.push_back(std::move(j));
      }
      // "options" is written even when empty, so a reader finds the array for both select kinds.
      out["options"] = std::move(opts);
      break;
    }
    case K::Array:
      // A list without an element type is described as a list of strings; the same fallback
      // applies to map values below.
      out["item_type"] = t.item.empty() ? nlohmann::json{{"type", "string"}} : serialize_field_type(t.item.front());
      break;
    case K::Map:
      out["value_type"] = t.item.empty() ? nlohmann::json{{"type", "string"}} : serialize_field_type(t.item.front());
      break;
    case K::Object: out["fields"] = serialize_config_schema(t.fields); break;
    case K::TextArea:
      if (t.rows) out["rows"] = *t.rows;
      break;
    case K::Duration:
    case K::Size:
      if (t.min) out["min"] = whole_number(*t.min);
      if (t.max) out["max"] = whole_number(*t.max);
      // Unlike the bounds, the unit is present for both kinds, as an empty text when none is set.
      out["unit"] = t.unit.value_or("");
      break;
    default: break;
  }
}

// The nested braces build JSON objects because each inner pair starts with a string. A kind
// outside the switch is written as "required".
nlohmann::json rule_json(const ValidationRule& r) {
  using K = ValidationRule::Kind;
  switch (r.kind) {
    case K::Required: return {{"rule", "required"}};
    case K::Range: return {{"rule", "range"}, {"min", number(r.min)}, {"max", number(r.max)}};
    case K::MinLength: return {{"rule", "min_length"}, {"value", r.length}};
    case K::MaxLength: return {{"rule", "max_length"}, {"value", r.length}};
    case K::Pattern: return {{"rule", "pattern"}, {"value", r.text}};
    case K::Custom: return {{"rule", "custom"}, {"message", r.text}, {"code", r.code}};
  }
  return {{"rule", "required"}};
}

}  // namespace

const char* operator_tag(ConditionOperator op) {
  using O = ConditionOperator;
  switch (op) {
    case O::Eq: return "eq";
    case O::Ne: return "ne";
    case O::Gt: return "gt";
    case O::Gte: return "gte";
    case O::Lt: return "lt";
    case O::Lte: return "lte";
    case O::In: return "in";
    case O::NotIn: return "not_in";
    case O::Contains: return "contains";
  }
  return "eq";
}

// Gives a type an object of its own, as element and value types need.
nlohmann::json serialize_field_type(const FieldType& t) {
  nlohmann::json out = nlohmann::json::object();
  write_type(t, out);
  return out;
}

// The array keeps the order of `fields`. Nested object types come back through here, so the depth
// of the output follows the depth of the types.
nlohmann::json serialize_config_schema(const std::vector<ConfigFieldSchema>& fields) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& f : fields) {
    nlohmann::json o = nlohmann::json::object();
    o["name"] = f.name;
    write_type(f.type, o);
    o["label"] = f.label;
    if (f.description) o["description"] = *f.description;
    if (f.default_value) o["default"] = *f.default_value;
    o["required"] = f.required;
    // A rule list that is set but empty gives an empty array, while an unset one gives no key.
    if (f.validation) {
      nlohmann::json rules = nlohmann::json::array();
      for (const auto& r : *f.validation) rules.push_back(rule_json(r));
      o["validation"] = std::move(rules);
    }
    if (f.condition)
      o["condition"] = {{"field", f.condition->field}, {"operator", operator_tag(f.condition->op)}, {"value", f.condition->value}};
    const UiHints& h = f.ui;
    // The object is added when at least one hint is set, so a field without hints has no
    // "ui_hints" key.
    if (h.placeholder || h.prefix || h.suffix || h.help_text || h.tooltip_position || h.column_span) {
      nlohmann::json u = nlohmann::json::object();
      if (h.placeholder) u["placeholder"] = *h.placeholder;
      if (h.prefix) u["prefix"] = *h.prefix;
      if (h.suffix) u["suffix"] = *h.suffix;
      if (h.help_text) u["help_text"] = *h.help_text;
      if (h.tooltip_position) u["tooltip_position"] = *h.tooltip_position;
      // Spans above 255 are capped: 300 is written as 255.
      if (h.column_span) u["column_span"] = std::min<std::uint32_t>(*h.column_span, 255);
      o["ui_hints"] = std::move(u);
    }
    arr.push_back(std::move(o));
  }
  return arr;
}

// The record is taken by value so that its defaults, possibly a large document, can be moved into
// the result at the end.
nlohmann::json serialize_plugin_schema(PluginSchemaRecord record) {
  nlohmann::json o = nlohmann::json::object();
  o["version"] = record.version;
  o["title"] = record.title;
  if (record.description) o["description"] = *record.description;
  o["fields"] = serialize_config_schema(record.fields);
  if (record.groups) {
    nlohmann::json g = nlohmann::json::array();
    for (const auto& grp : *record.groups) {
      nlohmann::json j{{"name", grp.name}, {"label", grp.label}, {"fields", grp.fields}};
      if (grp.description) j["description"] = *grp.description;
      g.push_back(std::move(j));
    }
    o["groups"] = std::move(g);
  }
  o["defaults"] = std::move(record.defaults);
  return o;
}

// Description, default and span are set whatever the arguments, so an empty description is still
// serialized as an empty text and "ui_hints" is present.
ConfigFieldSchema labelled_field(std::string_view name, FieldType type, std::string_view label,
                                 std::string_view description, nlohmann::json default_value) {
  ConfigFieldSchema f;
  f.name = std::string(name);
  f.type = std::move(type);
  f.label = std::string(label);
  f.description = std::string(description);
  f.default_value = std::move(default_value);
  f.ui.column_span = 1;
  return f;
}

}  // namespace ostrivel::sdk::config
