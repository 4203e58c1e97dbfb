/*
 * Turns a request body into a JSON object that holds only the fields its BodyShape names, each of
 * the kind it asks for. read_request_body checks the size and that there is text, then read_body
 * parses it, brings an array or object into one form by field name, and checks kinds before
 * missing fields. Failures travel as plain text out of read_body and become bad-request responses
 * in read_request_body.
 */
#include "api/body.hpp"

#include <fmt/format.h>

#include "sdk/http/json_reader.hpp"

namespace ostrivel::api {

namespace {

std::string position_of(std::string_view text, std::size_t offset) { return sdk::http::json_position(text, offset); }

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
    case FieldKind::U32: return "u32";
    case FieldKind::U64: return "u64";
    case FieldKind::F32: return "f32";
    case FieldKind::Object: return "a map";
    case FieldKind::Any: return "any value";
  }
  return "a value";
}

// The sign is tested before the unsigned read, since -1 read as 64-bit unsigned would become
// 18446744073709551615. For U16, 65535 passes and 65536 does not. A float such as 1.0 matches no
// integer kind, while F32 takes integers too.
bool kind_matches(FieldKind k, const nlohmann::json& v) {
  switch (k) {
    case FieldKind::String: return v.is_string();
    case FieldKind::Bool: return v.is_boolean();
    case FieldKind::U16:
      return (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) &&
             v.get<std::uint64_t>() <= 65535;
    case FieldKind::U32:
      return (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) &&
             v.get<std::uint64_t>() <= 0xFFFFFFFFull;
    case FieldKind::U64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case FieldKind::F32: return v.is_number();
    case FieldKind::Object: return v.is_object();
    case FieldKind::Any: return true;
  }
  return false;
}

}  // namespace

std::variant<nlohmann::json, std::string> read_body(std::string_view text, const BodyShape& shape) {
  // Duplicate members of the record itself are refused; nested objects are the values' business.
  sdk::http::JsonReadOptions options;
  options.duplicates = sdk::http::DuplicateKeys::TopLevel;
  auto read = sdk::http::read_json(text, options);
  if (!read) {
    const auto& e = read.error();
    using K = sdk::http::JsonReadError::Kind;
    // A syntax error points at its own offset, a duplicate at the end of the text; other kinds go
    // out without a position.
    if (e.kind == K::Syntax) return fmt::format("{} at {}", e.text, position_of(text, e.offset));
    if (e.kind == K::Duplicate) return fmt::format("{} at {}", e.text, position_of(text, text.size()));
    return e.text;
  }
  nlohmann::json doc = std::move(read).value();
  // Kinds and lengths are judged after the whole text was parsed, so these errors give the end of
  // the text as their position.
  const std::string end = position_of(text, text.size());

  nlohmann::json given = nlohmann::json::object();
  // Array elements are taken in the order of shape.fields. With three fields, [1] fills the first;
  // if the second or third is required the error is "invalid length 1", and four elements are
  // refused as trailing characters.
  if (doc.is_array()) {
    if (doc.size() > shape.fields.size()) return fmt::format("trailing characters at {}", end);
    // Moving the elements out leaves the array's size unchanged, so the loop below and its message
    // can still use it.
    for (std::size_t i = 0; i < doc.size(); ++i) given[std::string(shape.fields[i].name)] = std::move(doc[i]);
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
  // Only fields of the shape are copied, so unknown members are dropped without an error. A null
  // in a nullable field counts as absent.
  for (const auto& f : shape.fields) {
    auto it = given.find(std::string(f.name));
    if (it == given.end() || (it->is_null() && f.nullable)) continue;
    if (!kind_matches(f.kind, *it)) return fmt::format("invalid type: {}, expected {} at {}", describe(*it), expected(f.kind), end);
    out[std::string(f.name)] = *it;
  }
  // Runs after the kind checks, so a wrong value anywhere is reported before a missing field. A
  // required field that is nullable and null also ends here as missing.
  for (const auto& f : shape.fields)
    if (f.required && !out.contains(std::string(f.name))) return fmt::format("missing field `{}` at {}", f.name, end);
  return out;
}

std::variant<nlohmann::json, sdk::http::HttpResponse> read_request_body(const sdk::http::HttpRequest& req,
                                                                        const BodyShape& shape) {
  // The size is checked first, so an oversized body is never parsed.
  if (req.body.size() > sdk::http::kMaxJsonBodyBytes)
    return sdk::http::HttpResponse::bad_request().with_text(fmt::format(
        "Invalid JSON: body too large: {} bytes, at most {}", req.body.size(), sdk::http::kMaxJsonBodyBytes));
  auto text = req.body_text();
  if (!text) return sdk::http::HttpResponse::bad_request().with_text("Missing request body");
  auto r = read_body(*text, shape);
  // The string alternative of read_body's result is the error; otherwise the object is moved out.
  if (auto* err = std::get_if<std::string>(&r))
    return sdk::http::HttpResponse::bad_request().with_text(fmt::format("Invalid JSON: {}", *err));
  return std::get<nlohmann::json>(std::move(r));
}

}  // namespace ostrivel::api
