#include "http/server/api_body.hpp"

#include <fmt/format.h>

#include <set>

namespace ostrivel::http::api {

namespace {

// "line L column C" of the offset where reading stopped (1-based, as the usual JSON readers say).
std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

const char* expected(FieldKind k) {
  switch (k) {
    case FieldKind::String: return "a string";
    case FieldKind::Bool: return "a boolean";
    case FieldKind::U16: return "u16";
    case FieldKind::U64: return "u64";
    case FieldKind::F32: return "f32";
    case FieldKind::Object: return "a map";
    case FieldKind::Any: return "any value";
  }
  return "a value";
}

bool kind_matches(FieldKind k, const nlohmann::json& v) {
  switch (k) {
    case FieldKind::String: return v.is_string();
    case FieldKind::Bool: return v.is_boolean();
    case FieldKind::U16:
      return (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) &&
             v.get<std::uint64_t>() <= 65535;
    case FieldKind::U64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case FieldKind::F32: return v.is_number();
    case FieldKind::Object: return v.is_object();
    case FieldKind::Any: return true;
  }
  return false;
}

}  // namespace

std::variant<nlohmann::json, std::string> read_body(std::string_view text, const BodySpec& shape) {
  // Duplicate members of the record itself are refused; nested objects are the values' business.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !duplicate) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // The library's own text names the byte offset; keep the reason and say where.
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    if (what.find("; expected end of input") != std::string::npos) what = "trailing characters";
    return fmt::format("{} at {}", what, position_of(text, e.byte));
  } catch (const nlohmann::json::exception&) {
    // A number too large for any type (out_of_range); it must not escape the request.
    return fmt::format("number out of range at {}", position_of(text, text.size()));
  }
  const std::string end = position_of(text, text.size());
  if (duplicate) return fmt::format("duplicate field `{}` at {}", *duplicate, end);

  nlohmann::json given = nlohmann::json::object();
  if (doc.is_array()) {
    if (doc.size() > shape.fields.size()) return fmt::format("trailing characters at {}", end);
    for (std::size_t i = 0; i < doc.size(); ++i) given[std::string(shape.fields[i].name)] = doc[i];
    for (std::size_t i = doc.size(); i < shape.fields.size(); ++i)
      if (shape.fields[i].required)
        return fmt::format("invalid length {}, expected struct {} with {} elements at {}", doc.size(), shape.record,
                           shape.fields.size(), end);
  } else if (doc.is_object()) {
    given = std::move(doc);
  } else {
    return fmt::format("invalid type: {}, expected struct {} at {}", describe(doc), shape.record, end);
  }

  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : shape.fields) {
    auto it = given.find(std::string(f.name));
    if (it == given.end() || (it->is_null() && f.nullable)) continue;
    if (!kind_matches(f.kind, *it)) return fmt::format("invalid type: {}, expected {} at {}", describe(*it), expected(f.kind), end);
    out[std::string(f.name)] = *it;
  }
  for (const auto& f : shape.fields)
    if (f.required && !out.contains(std::string(f.name))) return fmt::format("missing field `{}` at {}", f.name, end);
  return out;
}

std::variant<nlohmann::json, sdk::http::HttpResponse> read_request_body(const sdk::http::HttpRequest& req,
                                                                        const BodySpec& shape) {
  auto text = req.body_text();
  if (!text) return sdk::http::HttpResponse::bad_request().with_text("Missing request body");
  auto r = read_body(*text, shape);
  if (auto* err = std::get_if<std::string>(&r))
    return sdk::http::HttpResponse::bad_request().with_text(fmt::format("Invalid JSON: {}", *err));
  return std::get<nlohmann::json>(std::move(r));
}

}  // namespace ostrivel::http::api
