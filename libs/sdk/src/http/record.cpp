#include "sdk/http/record.hpp"

#include <limits>

#include <fmt/format.h>

#include "sdk/http/json_reader.hpp"

namespace ostrivel::sdk::http {

namespace {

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

std::string expected(const FieldShape& f) {
  switch (f.kind) {
    case FieldKind::String: return "a string";
    case FieldKind::Bool: return "a boolean";
    case FieldKind::U8: return "u8";
    case FieldKind::U16: return "u16";
    case FieldKind::U32: return "u32";
    case FieldKind::U64: return "u64";
    case FieldKind::I64: return "i64";
    case FieldKind::F32: return "f32";
    case FieldKind::F64: return "f64";
    case FieldKind::Object: return "a map";
    case FieldKind::StringMap: return "a map of strings";
    case FieldKind::Any: return "any value";
    case FieldKind::Record: return fmt::format("struct {}", f.shape ? f.shape->record : "");
    case FieldKind::RecordList: return "a sequence";
  }
  return "a value";
}

bool whole_at_most(const nlohmann::json& v, std::uint64_t max) {
  return (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) && v.get<std::uint64_t>() <= max;
}

bool is_whole(FieldKind k) {
  return k == FieldKind::U8 || k == FieldKind::U16 || k == FieldKind::U32 || k == FieldKind::U64;
}

bool kind_matches(FieldKind k, const nlohmann::json& v) {
  switch (k) {
    case FieldKind::String: return v.is_string();
    case FieldKind::Bool: return v.is_boolean();
    case FieldKind::U8: return whole_at_most(v, 0xFF);
    case FieldKind::U16: return whole_at_most(v, 0xFFFF);
    case FieldKind::U32: return whole_at_most(v, 0xFFFFFFFFull);
    case FieldKind::U64: return whole_at_most(v, ~0ull);
    case FieldKind::I64:
      return v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= 0x7FFFFFFFFFFFFFFFull);
    case FieldKind::F32:
    case FieldKind::F64: return v.is_number();
    case FieldKind::Object: return v.is_object();
    case FieldKind::StringMap:
      if (!v.is_object()) return false;
      for (const auto& x : v) if (!x.is_string()) return false;
      return true;
    case FieldKind::Any: return true;
    case FieldKind::Record: return v.is_object() || v.is_array();
    case FieldKind::RecordList: return v.is_array();
  }
  return false;
}

bool has_nested(const BodyShape& shape) {
  for (const auto& f : shape.fields)
    if (f.kind == FieldKind::Record || f.kind == FieldKind::RecordList) return true;
  return false;
}

// The value of one member: plain kinds as given, nested records read by their own shape.
std::variant<nlohmann::json, std::string> read_member(const FieldShape& f, const nlohmann::json& v) {
  if (!kind_matches(f.kind, v)) return fmt::format("invalid type: {}, expected {}", describe(v), expected(f));
  if (f.max && is_whole(f.kind) && v.get<std::uint64_t>() > *f.max)
    return fmt::format("invalid value: {}, expected {} at most {}", describe(v), expected(f), *f.max);
  if (f.kind == FieldKind::Record && f.shape) return read_record(v, *f.shape);
  if (f.kind == FieldKind::RecordList && f.shape) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : v) {
      auto r = read_record(item, *f.shape);
      if (auto* e = std::get_if<std::string>(&r)) return std::move(*e);
      list.push_back(std::get<nlohmann::json>(std::move(r)));
    }
    return list;
  }
  return v;
}

}  // namespace

std::variant<nlohmann::json, std::string> read_record(const nlohmann::json& doc, const BodyShape& shape) {
  const nlohmann::json* given = &doc;
  nlohmann::json positional;
  if (doc.is_array()) {
    if (doc.size() > shape.fields.size()) return std::string("trailing characters");
    positional = nlohmann::json::object();
    for (std::size_t i = 0; i < doc.size(); ++i) positional[std::string(shape.fields[i].name)] = doc[i];
    for (std::size_t i = doc.size(); i < shape.fields.size(); ++i)
      if (shape.fields[i].required || shape.whole_array)
        return fmt::format("invalid length {}, expected struct {} with {} element{}", doc.size(), shape.record,
                           shape.fields.size(), shape.fields.size() == 1 ? "" : "s");
    given = &positional;
  } else if (!doc.is_object()) {
    return fmt::format("invalid type: {}, expected struct {}", describe(doc), shape.record);
  }

  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : shape.fields) {
    auto it = given->find(std::string(f.name));
    if (it == given->end() || (it->is_null() && f.nullable)) continue;
    auto r = read_member(f, *it);
    if (auto* e = std::get_if<std::string>(&r)) return std::move(*e);
    out[std::string(f.name)] = std::get<nlohmann::json>(std::move(r));
  }
  for (const auto& f : shape.fields)
    if (f.required && !out.contains(std::string(f.name))) return fmt::format("missing field `{}`", f.name);
  return out;
}

std::variant<nlohmann::json, std::string> read_body(std::string_view text, const BodyShape& shape) {
  // Duplicate members of the record are refused; nested objects of plain kinds are the values'
  // business, nested records are the reader's.
  JsonReadOptions options;
  options.duplicates = has_nested(shape) ? DuplicateKeys::Refused : DuplicateKeys::TopLevel;
  auto read = read_json(text, options);
  if (!read) {
    const auto& e = read.error();
    using K = JsonReadError::Kind;
    if (e.kind == K::Syntax) return fmt::format("{} at {}", e.text, json_position(text, e.offset));
    if (e.kind == K::Duplicate) return fmt::format("{} at {}", e.text, json_position(text, text.size()));
    return e.text;
  }
  auto r = read_record(read.value(), shape);
  if (auto* e = std::get_if<std::string>(&r)) return fmt::format("{} at {}", *e, json_position(text, text.size()));
  return r;
}

std::variant<nlohmann::json, HttpResponse> read_request_body(const HttpRequest& req, const BodyShape& shape) {
  if (req.body.size() > kMaxJsonBodyBytes)
    return HttpResponse::bad_request().with_text(
        fmt::format("Invalid JSON: body too large: {} bytes, at most {}", req.body.size(), kMaxJsonBodyBytes));
  auto text = req.body_text();
  if (!text) return HttpResponse::bad_request().with_text("Missing request body");
  auto r = read_body(*text, shape);
  if (auto* err = std::get_if<std::string>(&r)) return HttpResponse::bad_request().with_text(fmt::format("Invalid JSON: {}", *err));
  return std::get<nlohmann::json>(std::move(r));
}

bool narrow_i32(const nlohmann::json& record, const char* key, std::int32_t& out) {
  auto it = record.find(key);
  if (it == record.end()) return true;
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool narrow_i32(const nlohmann::json& record, const char* key, std::optional<std::int32_t>& out) {
  if (!record.contains(key)) return true;
  std::int32_t v = 0;
  if (!narrow_i32(record, key, v)) return false;
  out = v;
  return true;
}

}  // namespace ostrivel::sdk::http
