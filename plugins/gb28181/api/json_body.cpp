#include "api/json_body.hpp"

#include <fmt/format.h>

#include "sdk/http/json_reader.hpp"

namespace plugin_gb28181::body {

namespace {
std::string where_of(std::string_view text) {
  std::size_t line = 1, col = 0;
  std::size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') ++line, col = 0;
    else ++col;
  }
  return fmt::format(" at line {} column {}", line, col);
}

std::string what(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::null: return "null";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}
}  // namespace

Result<json, std::string> parse(std::string_view text) {
  // The server's one bounded reader: depth and size limits, then the texts of this API.
  auto r = ostrivel::sdk::http::read_json(text);
  if (r) return std::move(r).value();
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Err(fmt::format("EOF while parsing a value{}", where_of(text)));
  const auto& e = r.error();
  if (e.kind == ostrivel::sdk::http::JsonReadError::Kind::Syntax)
    return Err(fmt::format("parse error at {}: {}", ostrivel::sdk::http::json_position(text, e.offset), e.text));
  return Err(e.text);
}

Result<Decoded, std::string> fields(const json& j, std::string_view text, const std::vector<Field>& layout,
                                    std::string_view type_name, std::size_t min_array) {
  Decoded d;
  d.where = where_of(text);
  d.values_.assign(layout.size(), nullptr);
  if (j.is_array()) {
    if (j.size() > layout.size())
      return Err(fmt::format("invalid length {}, expected struct {} with {} elements{}", j.size(), type_name, layout.size(), d.where));
    if (j.size() < min_array)
      return Err(fmt::format("invalid length {}, expected struct {} with {} elements{}", j.size(), type_name, layout.size(), d.where));
    for (std::size_t i = 0; i < j.size(); ++i) d.values_[i] = &j[i];
    return d;
  }
  if (!j.is_object()) return Err(fmt::format("invalid type: {}, expected struct {}{}", what(j), type_name, d.where));
  // nlohmann keeps one value per key; a repeated key in the text is found by scanning it.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    auto it = j.find(std::string(layout[i].name));
    if (it != j.end()) {
      auto quoted = fmt::format("\"{}\"", layout[i].name);
      auto first = text.find(quoted);
      if (first != std::string_view::npos) {
        auto second = text.find(quoted, first + quoted.size());
        while (second != std::string_view::npos) {
          auto after = text.find_first_not_of(" \t\r\n", second + quoted.size());
          if (after != std::string_view::npos && text[after] == ':')
            return Err(fmt::format("duplicate field `{}`{}", layout[i].name, d.where));
          second = text.find(quoted, second + quoted.size());
        }
      }
      d.values_[i] = &*it;
    } else if (layout[i].required) {
      return Err(fmt::format("missing field `{}`{}", layout[i].name, d.where));
    }
  }
  return d;
}

Result<std::string, std::string> as_string(const json& v, const Decoded& d) {
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string{}", what(v), d.where));
  return v.get<std::string>();
}

Result<std::optional<std::string>, std::string> as_opt_string(const json* v, const Decoded& d) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = as_string(*v, d);
  if (!s) return Err(s.error());
  return std::optional<std::string>(*s);
}

Result<std::uint64_t, std::string> as_unsigned(const json& v, std::uint64_t max, const Decoded& d) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) return Err(fmt::format("invalid value: integer `{}`, expected at most {}{}", x, max, d.where));
    return x;
  }
  if (v.is_number_integer())
    return Err(fmt::format("invalid value: integer `{}`, expected a non-negative integer{}", v.get<std::int64_t>(), d.where));
  return Err(fmt::format("invalid type: {}, expected an integer{}", what(v), d.where));
}

Result<bool, std::string> as_bool(const json& v, const Decoded& d) {
  if (!v.is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean{}", what(v), d.where));
  return v.get<bool>();
}

Result<float, std::string> as_f32(const json& v, const Decoded& d) {
  if (!v.is_number()) return Err(fmt::format("invalid type: {}, expected f32{}", what(v), d.where));
  return static_cast<float>(v.get<double>());
}

}  // namespace plugin_gb28181::body
