#include "config/detail/fields.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrivel::config::detail {

namespace {

std::string escape_debug(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  std::string t = yaml::format_shortest(d);
  if (std::isfinite(d) && t.find('.') == std::string::npos) t += ".0";
  return t;
}

}  // namespace

std::string found_text(const Value& raw) {
  const Value& v = raw;
  switch (v.kind()) {
    case yaml::Kind::Null: return "unit value";
    case yaml::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case yaml::Kind::Int:
      return v.is_negative_int() ? fmt::format("integer `{}`", v.as_int()) : fmt::format("integer `{}`", v.as_uint());
    case yaml::Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case yaml::Kind::String: return "string " + escape_debug(v.as_string());
    case yaml::Kind::Sequence: return "sequence";
    case yaml::Kind::Mapping: return "map";
    case yaml::Kind::Tagged: return "enum";
  }
  return "unit value";
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", found_text(v), expected)};
}

ReadError invalid_value(const Value& v, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", found_text(v), expected)};
}

ReadError duplicate_field(std::string_view canonical) {
  return ReadError{fmt::format("duplicate field `{}`", canonical)};
}

ReadError invalid_length(std::size_t len, std::size_t fields) {
  return ReadError{fields == 1 ? fmt::format("invalid length {}, expected 1 element in sequence", len)
                               : fmt::format("invalid length {}, expected {} elements in sequence", len, fields)};
}

Error read_bool(const Value& raw, bool& out) {
  const Value& v = raw.untagged();
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return std::nullopt;
}

Error read_string(const Value& raw, std::string& out) {
  const Value& v = raw.untagged();
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return std::nullopt;
}

Error read_unsigned(const Value& raw, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const Value& v = raw.untagged();
  if (!v.is_int()) return invalid_type(v, expected);
  if (v.is_negative_int() || v.as_uint() > max) return invalid_value(v, expected);
  out = v.as_uint();
  return std::nullopt;
}

Error read_i32(const Value& raw, std::int32_t& out) {
  const Value& v = raw.untagged();
  if (!v.is_int()) return invalid_type(v, "i32");
  if (v.is_negative_int()) {
    if (v.as_int() < std::numeric_limits<std::int32_t>::min()) return invalid_value(v, "i32");
    out = static_cast<std::int32_t>(v.as_int());
  } else {
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return invalid_value(v, "i32");
    out = static_cast<std::int32_t>(v.as_uint());
  }
  return std::nullopt;
}

Error read_f64(const Value& raw, double& out) {
  const Value& v = raw.untagged();
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_float();
  return std::nullopt;
}

Error read_string_list(const Value& raw, ReadForm form, std::vector<std::string>& out) {
  const Value& v = raw.untagged();
  if (v.is_null() && form == ReadForm::Direct) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_sequence()) return invalid_type(v, "a sequence");
  std::vector<std::string> items;
  for (const auto& item : v.items()) {
    std::string s;
    if (auto e = read_string(item, s)) return e;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return std::nullopt;
}

Error read_string_map(const Value& raw, ReadForm form, std::map<std::string, std::string>& out) {
  const Value& v = raw.untagged();
  if (v.is_null() && form == ReadForm::Direct) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_mapping()) return invalid_type(v, "a map");
  std::map<std::string, std::string> m;
  for (const auto& e : v.entries()) {
    std::string k, s;
    if (auto err = read_string(e.key, k)) return err;
    if (auto err = read_string(e.value, s)) return err;
    m[std::move(k)] = std::move(s);
  }
  out = std::move(m);
  return std::nullopt;
}

}  // namespace ostrivel::config::detail
