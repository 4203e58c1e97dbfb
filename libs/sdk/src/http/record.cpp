/*
 * Reads JSON text into a record laid out by a BodyShape, giving either the JSON object or an error
 * text. read_request_body takes the text from the request and hands it to read_body, which parses
 * it, scans the same text again for members given twice, and then has read_record check the parsed
 * document. The second scan is needed because a parsed object holds one value per name.
 * read_record and read_member call each other to go down into nested records, and the first error
 * ends the read.
 */
#include "sdk/http/record.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/time/peer_clock.hpp"

#include "sdk/http/json_reader.hpp"

namespace ostrivel::sdk::http {

namespace {

// Scalars are shown with their content, arrays and objects by type alone.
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
    case FieldKind::I64:
    case FieldKind::ClockMillis: return "i64";
    case FieldKind::F32: return "f32";
    case FieldKind::F64: return "f64";
    case FieldKind::Object: return "a map";
    case FieldKind::StringMap: return "a map of strings";
    case FieldKind::Any: return "any value";
    case FieldKind::Record: return fmt::format("struct {}", f.shape ? f.shape->record : "");
    case FieldKind::RecordList: return "a sequence";
    case FieldKind::RecordMap: return "a map";
  }
  return "a value";
}

// The sign is tested before the unsigned read: -1 would otherwise turn into the largest 64-bit
// number and pass a U64 bound.
bool whole_at_most(const nlohmann::json& v, std::uint64_t max) {
  return (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) && v.get<std::uint64_t>() <= max;
}

// The kinds a field's own `max` applies to; read_member ignores `max` on the others.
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
    case FieldKind::ClockMillis:
      // The library counts unsigned numbers as integers too, so one above the signed maximum has
      // to be turned away here: 9223372036854775808 would wrap to a negative value when read as
      // int64.
      return v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= 0x7FFFFFFFFFFFFFFFull);
    case FieldKind::F32:
    // Whole numbers pass as floating point too, so 1 is as good as 1.0.
    case FieldKind::F64: return v.is_number();
    case FieldKind::Object: return v.is_object();
    case FieldKind::StringMap:
      if (!v.is_object()) return false;
      for (const auto& x : v) if (!x.is_string()) return false;
      return true;
    case FieldKind::Any: return true;
    // An array may stand for a record, its elements taken in field order; read_record sorts that
    // out.
    case FieldKind::Record: return v.is_object() || v.is_array();
    case FieldKind::RecordList: return v.is_array();
    case FieldKind::RecordMap: return v.is_object();
  }
  return false;
}

// The value of one member: plain kinds as given, nested records read by their own shape.
std::variant<nlohmann::json, std::string> read_member(const FieldShape& f, const nlohmann::json& v) {
  // This comes first because the typed reads below rely on the kind: v.get<std::uint64_t>() is
  // reached only for a value already known to be whole and not negative.
  if (!kind_matches(f.kind, v)) return fmt::format("invalid type: {}, expected {}", describe(v), expected(f));
  // A limit tighter than the type's: with a U8 field and a max of 100, 200 passes the kind check
  // and is refused here, while 100 is accepted.
  if (f.max && is_whole(f.kind) && v.get<std::uint64_t>() > *f.max)
    return fmt::format("invalid value: {}, expected {} at most {}", describe(v), expected(f), *f.max);
  if (f.kind == FieldKind::ClockMillis) return nlohmann::json(base::clamp_peer_clock_ms(v.get<std::int64_t>()));
  // A Record, RecordList or RecordMap without a shape skips these branches and is returned as
  // given, its content unchecked.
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
  if (f.kind == FieldKind::RecordMap && f.shape) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, entry] : v.items()) {
      auto r = read_record(entry, *f.shape);
      if (auto* e = std::get_if<std::string>(&r)) return std::move(*e);
      map[key] = std::get<nlohmann::json>(std::move(r));
    }
    return map;
  }
  return v;
}

// Walks the text beside the shape, one level per open container, and notes the first declared
// member given twice. What the records do not declare is walked as a free value: nothing in it
// is judged.
class RepeatScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RepeatScan(const BodyShape& root) : root_(root) {}

  // Set by raise() when no repeating level encloses the repeat; the parse stops there, so it is
  // the first such repeat.
  std::optional<std::string> found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    Level& l = levels_.back();
    // Noted for undeclared names as well, since next_shape() and raise() both go by the member
    // being read; a stale name would give the next container the wrong shape.
    l.member = name;
    if (!l.shape || l.list || !declares(*l.shape, name)) return true;
    if (l.seen.insert(name).second) return true;
    if (!l.shape->repeats) return raise(fmt::format("duplicate field `{}`", name));
    // Only the member's last value counts, so what its earlier values held is forgotten.
    std::erase_if(l.inner, [&](const auto& e) { return e.first == name; });
    return true;
  }
  // Returning false ends the parse without an exception, leaving `found` empty for malformed text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    const BodyShape* shape = nullptr;  // a record level; none inside a free value
    bool list = false;                 // an array whose elements are records of `shape`
    bool array = false;
    std::size_t index = 0;             // the next element of an array
    std::string member;                // the member being read (objects)
    std::set<std::string> seen;        // declared members given so far
    // A repeating level: the first repeat found inside each of its members' last values.
    std::vector<std::pair<std::string, std::string>> inner;
  };

  static bool declares(const BodyShape& shape, std::string_view name) {
    for (const auto& f : shape.fields)
      if (f.name == name) return true;
    return false;
  }

  // The record (or list of records) a new container at the current place is.
  std::pair<const BodyShape*, bool> next_shape() {
    // The outermost container is the root record, whether written as an object or as an array.
    if (levels_.empty()) return {&root_, false};
    Level& l = levels_.back();
    if (!l.shape) return {nullptr, false};
    if (l.list) return {l.shape, false};
    const FieldShape* field = nullptr;
    // A record given as an array: the position picks the field, and elements past the last field
    // are free values.
    if (l.array) {
      if (l.index < l.shape->fields.size()) field = &l.shape->fields[l.index];
    } else {
      for (const auto& f : l.shape->fields)
        if (f.name == l.member) field = &f;
    }
    if (!field || !field->shape) return {nullptr, false};
    if (field->kind == FieldKind::Record) return {field->shape, false};
    if (field->kind == FieldKind::RecordList) return {field->shape, true};
    return {nullptr, false};
  }

  bool open(bool array) {
    auto [shape, list] = next_shape();
    // Counted only after next_shape() has used the old index to find this container's field.
    if (!levels_.empty() && levels_.back().array) ++levels_.back().index;
    // A list of records is an array; given as an object it is no record at all.
    if (list && !array) shape = nullptr;
    Level l;
    l.shape = shape;
    l.list = list && array;
    l.array = array;
    levels_.push_back(std::move(l));
    return true;
  }

  bool close() {
    // The level is taken off before raise() runs, so that its repeat goes to a level further out
    // and is not noted again in itself.
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (!done.inner.empty()) return raise(done.inner.front().second);
    return true;
  }

  bool scalar() {
    // Scalars take up a position too. With fields `a` (a number) and `b` (a record), `[1, {...}]`
    // moves the index to 1 at the scalar, and the object is then read by the shape of `b`.
    if (!levels_.empty() && levels_.back().array) ++levels_.back().index;
    return true;
  }

  // A repeat belongs to the nearest repeating level around it, which forgets it when the member
  // is given again; without one it is the text's.
  bool raise(std::string error) {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      // Arrays, free values and levels that refuse repeats are passed over. Say `a` in a repeating
      // record holds `{"x":1,"x":2}`, with `x` declared in a record that refuses repeats: the
      // error is noted under `a`. A later `a` with a clean value erases it in key(), and close()
      // then has nothing to raise.
      if (it->array || !it->shape || it->list || !it->shape->repeats) continue;
      // One error per member is enough: the first is kept and later ones are dropped.
      for (const auto& e : it->inner)
        if (e.first == it->member) return true;
      it->inner.emplace_back(it->member, std::move(error));
      return true;
    }
    found = std::move(error);
    return false;
  }

  const BodyShape& root_;
  std::vector<Level> levels_;
};

}  // namespace

// No value means either that nothing is repeated or that the text could not be parsed, so a caller
// must check the syntax separately, as read_body does beforehand.
std::optional<std::string> repeated_member(std::string_view text, const BodyShape& shape) {
  RepeatScan scan(shape);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &scan);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(scan.found);
}

// The result holds declared members only; others are dropped without an error. An array is first
// turned into an object by field order, so that both forms go through the same checks.
std::variant<nlohmann::json, std::string> read_record(const nlohmann::json& doc, const BodyShape& shape) {
  const nlohmann::json* given = &doc;
  nlohmann::json positional;
  if (doc.is_array()) {
    if (doc.size() > shape.fields.size()) return std::string("trailing characters");
    positional = nlohmann::json::object();
    for (std::size_t i = 0; i < doc.size(); ++i) positional[std::string(shape.fields[i].name)] = doc[i];
    // A short array passes only if each field left over is optional and the shape does not ask for
    // the whole array. With three fields, the last one optional, two elements are enough and one
    // is not.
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
    // Null in a nullable field counts as not given, so a required one is reported as missing
    // below. Null in a field that is not nullable goes on to read_member and is judged by its
    // kind.
    if (it == given->end() || (it->is_null() && f.nullable)) continue;
    auto r = read_member(f, *it);
    if (auto* e = std::get_if<std::string>(&r)) return std::move(*e);
    out[std::string(f.name)] = std::get<nlohmann::json>(std::move(r));
  }
  // Looked for after the given members are read, so a wrong type is reported ahead of a missing
  // field.
  for (const auto& f : shape.fields)
    if (f.required && !out.contains(std::string(f.name))) return fmt::format("missing field `{}`", f.name);
  return out;
}

std::variant<nlohmann::json, std::string> read_body(std::string_view text, const BodyShape& shape) {
  // The bounds first; whether a member is given twice is the records' to judge, level by level.
  auto read = read_json(text);
  if (!read) {
    const auto& e = read.error();
    // Only syntax errors carry a useful offset; the other kinds are reported without a place.
    if (e.kind == JsonReadError::Kind::Syntax) return fmt::format("{} at {}", e.text, json_position(text, e.offset));
    return e.text;
  }
  // Neither the repeat scan nor read_record keeps offsets, so their errors are placed at the end
  // of the text.
  if (auto repeat = repeated_member(text, shape))
    return fmt::format("{} at {}", *repeat, json_position(text, text.size()));
  auto r = read_record(read.value(), shape);
  if (auto* e = std::get_if<std::string>(&r)) return fmt::format("{} at {}", *e, json_position(text, text.size()));
  return r;
}

std::variant<nlohmann::json, HttpResponse> read_request_body(const HttpRequest& req, const BodyShape& shape) {
  // Checked on the raw body, before any text is made from it or parsed.
  if (req.body.size() > kMaxJsonBodyBytes)
    return HttpResponse::bad_request().with_text(
        fmt::format("Invalid JSON: body too large: {} bytes, at most {}", req.body.size(), kMaxJsonBodyBytes));
  auto text = req.body_text();
  if (!text) return HttpResponse::bad_request().with_text("Missing request body");
  auto r = read_body(*text, shape);
  if (auto* err = std::get_if<std::string>(&r)) return HttpResponse::bad_request().with_text(fmt::format("Invalid JSON: {}", *err));
  return std::get<nlohmann::json>(std::move(r));
}

// An absent member is a success that leaves `out` as it was, so the caller's default stands. False
// means out of range, as for 2147483648, and `out` is untouched then too. The member must hold a
// number, or the library's get throws.
bool narrow_i32(const nlohmann::json& record, const char* key, std::int32_t& out) {
  auto it = record.find(key);
  if (it == record.end()) return true;
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// Absence is tested here first, because the plain overload also returns true for it and `out`
// would then be set to 0.
bool narrow_i32(const nlohmann::json& record, const char* key, std::optional<std::int32_t>& out) {
  if (!record.contains(key)) return true;
  std::int32_t v = 0;
  if (!narrow_i32(record, key, v)) return false;
  out = v;
  return true;
}

}  // namespace ostrivel::sdk::http
