/*
 * Converts between YAML values and nlohmann JSON by walking the tree recursively. The three
 * conversions to JSON differ in what they do with things JSON cannot hold, such as tags and keys
 * that are not strings: to_json gives up, to_json_lenient drops them, and to_json_strict rewrites
 * them or returns an error. nlohmann's default object sorts its keys, so a mapping's document
 * order is lost on the way to JSON and does not come back through from_json.
 */
#include "yaml/json.hpp"

#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ostrivel::yaml {

// A failure at any depth makes the whole result nullopt, so a caller never gets a partly converted
// tree.
std::optional<nlohmann::json> to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nlohmann::json(nullptr);
    case Kind::Bool: return nlohmann::json(v.as_bool());
    case Kind::Int:
      // Only negative numbers go through the signed type; the rest stay unsigned, so
      // 18446744073709551615 keeps its value.
      if (v.is_negative_int()) return nlohmann::json(v.as_int());
      return nlohmann::json(v.as_uint());
    case Kind::Float: return nlohmann::json(v.as_float());
    case Kind::String: return nlohmann::json(v.as_string());
    case Kind::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& i : v.items()) {
        auto j = to_json(i);
        if (!j) return std::nullopt;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case Kind::Mapping: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& e : v.entries()) {
        if (!e.key.is_string()) return std::nullopt;
        auto j = to_json(e.value);
        if (!j) return std::nullopt;
        obj[e.key.as_string()] = std::move(*j);
      }
      return obj;
    }
    case Kind::Tagged: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

nlohmann::json scalar_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.is_negative_int() ? nlohmann::json(v.as_int()) : nlohmann::json(v.as_uint());
    // JSON has no NaN or infinity, so ".inf" becomes null.
    case Kind::Float: return std::isfinite(v.as_float()) ? nlohmann::json(v.as_float()) : nlohmann::json(nullptr);
    case Kind::String: return v.as_string();
    default: return nullptr;
  }
}

}  // namespace

nlohmann::json to_json_lenient(const Value& value) {
  // Tags are stripped at every level before the kind is looked at, so "!t 5" becomes 5 and a
  // tagged mapping is still walked as a mapping.
  const Value& v = value.untagged();
  if (v.is_sequence()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& i : v.items()) arr.push_back(to_json_lenient(i));
    return arr;
  }
  if (v.is_mapping()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& e : v.entries()) {
      const Value& k = e.key.untagged();
      // An entry whose key is not a string is left out with its whole value: "{1: a, x: c}" gives
      // {"x":"c"}.
      if (k.is_string()) obj[k.as_string()] = to_json_lenient(e.value);
    }
    return obj;
  }
  return scalar_json(v);
}

Result<nlohmann::json, std::string> to_json_strict(const Value& v) {
  switch (v.kind()) {
    case Kind::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& i : v.items()) {
        auto j = to_json_strict(i);
        // The first error is passed up unchanged, so the message does not say where in the tree it
        // arose.
        if (!j) return j;
        arr.push_back(std::move(j).value());
      }
      return arr;
    }
    case Kind::Mapping: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& e : v.entries()) {
        std::string name;
        const Value& k = e.key;
        if (k.is_string()) name = k.as_string();
        else if (k.is_bool()) name = k.as_bool() ? "true" : "false";
        else if (k.is_int()) name = k.is_negative_int() ? std::to_string(k.as_int()) : std::to_string(k.as_uint());
        else if (k.is_float()) {
          // This check concerns keys only; a float value that is not finite becomes null in
          // scalar_json instead.
          if (!std::isfinite(k.as_float())) return Err{std::string("float key must be finite (got NaN or +/-inf)")};
          name = fmt::format("{}", k.as_float());
        } else {
          return Err{std::string("key must be a string")};
        }
        auto j = to_json_strict(e.value);
        if (!j) return j;
        // Assignment replaces, so when two keys turn into the same name, such as 1 and "1", the
        // later entry's value remains.
        obj[name] = std::move(j).value();
      }
      return obj;
    }
    case Kind::Tagged: {
      auto j = to_json_strict(v.inner());
      if (!j) return j;
      // A tag becomes an object with one member: "!t 5" gives {"!t":5}. A tag without a leading
      // "!" gets one added.
      nlohmann::json obj = nlohmann::json::object();
      // The parser keeps a local tag with its "!".
      obj[v.tag().starts_with('!') ? v.tag() : "!" + v.tag()] = std::move(j).value();
      return obj;
    }
    case Kind::Null: return nlohmann::json(nullptr);
    default: return scalar_json(v);
  }
}

Value from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    // nlohmann parses integers without a minus sign as unsigned and negative ones as signed, so 1
    // becomes uinteger(1) and -1 becomes integer(-1).
    case nlohmann::json::value_t::number_unsigned: return Value::uinteger(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value::real(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      for (const auto& i : j) items.push_back(from_json(i));
      return Value::sequence(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value m = Value::mapping();
      // Appending without looking for an existing key is enough here, since a JSON object holds
      // each key once.
      for (const auto& [k, val] : j.items()) m.push_back(Value::string(k), from_json(val));
      return m;
    }
    // nlohmann's binary and discarded types end up here and become null.
    default: return Value::null();
  }
}

}  // namespace ostrivel::yaml
