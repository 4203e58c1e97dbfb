/*
 * Converts between the YAML tree and nlohmann JSON by walking recursively, one case per kind of
 * node. to_json can fail, and a failure at any depth empties the whole result; from_json has no
 * failure path.
 */
#include "config/yaml/json.hpp"

#include <nlohmann/json.hpp>

namespace ostrivel::config::yaml {

std::optional<nlohmann::json> to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nlohmann::json(nullptr);
    case Kind::Bool: return nlohmann::json(v.as_bool());
    case Kind::Int:
      // The sign picks the JSON number type: -3 becomes a signed number, 3 an unsigned one.
      // from_json keeps the same split.
      if (v.is_negative_int()) return nlohmann::json(v.as_int());
      return nlohmann::json(v.as_uint());
    case Kind::Float: return nlohmann::json(v.as_float());
    case Kind::String: return nlohmann::json(v.as_string());
    case Kind::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& i : v.items()) {
        auto j = to_json(i);
        // One element that cannot be converted fails the whole sequence; skipping it would shift
        // the later indexes.
        if (!j) return std::nullopt;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case Kind::Mapping: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& e : v.entries()) {
        // Keys are not turned into text: the mapping {1: a} gives no result.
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

Value from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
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
      // nlohmann::json keeps its members sorted by key, so {"b":1,"a":2} becomes a mapping with a
      // before b.
      for (const auto& [k, val] : j.items()) m.push_back(Value::string(k), from_json(val));
      return m;
    }
    // Binary and discarded values have no counterpart here and become null.
    default: return Value::null();
  }
}

}  // namespace ostrivel::config::yaml
