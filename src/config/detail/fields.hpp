#pragma once
// Field tables and the shared record reader/writer. Internal to the configuration module.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config::detail {

using yaml::Value;
using Error = std::optional<ReadError>;

std::string found_text(const Value& v);
ReadError invalid_type(const Value& v, std::string_view expected);
ReadError invalid_value(const Value& v, std::string_view expected);
ReadError duplicate_field(std::string_view canonical);
ReadError invalid_length(std::size_t len, std::size_t fields);

// Value readers by kind. Each strips tags first (direct form).
Error read_bool(const Value& v, bool& out);
Error read_string(const Value& v, std::string& out);
Error read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Error read_i32(const Value& v, std::int32_t& out);
Error read_f64(const Value& v, double& out);
Error read_string_list(const Value& v, ReadForm form, std::vector<std::string>& out);
Error read_string_map(const Value& v, ReadForm form, std::map<std::string, std::string>& out);

template <typename T>
concept Record = requires(const Value& v, ReadForm f, const T& t) {
  { T::read(v, f) };
  { t.serialize() } -> std::same_as<Value>;
};

template <typename T>
struct Expect {
  static constexpr std::string_view text() {
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "";
  }
};

// Reads one value of a field of type T. `expected` overrides the integer text ("usize").
template <typename T>
Error read_value(const Value& raw, ReadForm form, std::string_view expected, T& out) {
  const Value& v = raw.untagged();
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    std::uint64_t u = 0;
    auto e = read_unsigned(v, std::numeric_limits<T>::max(), expected.empty() ? Expect<T>::text() : expected, u);
    if (!e) out = static_cast<T>(u);
    return e;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return read_i32(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_string_list(v, form, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return read_string_map(v, form, out);
  } else if constexpr (Record<T>) {
    auto r = T::read(v, form);
    if (!r) return std::move(r).error();
    out = std::move(r).value();
    return std::nullopt;
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

template <typename T>
Error read_value(const Value& raw, ReadForm form, std::string_view expected, std::optional<T>& out) {
  if (raw.untagged().is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  auto e = read_value(raw, form, expected, inner);
  if (!e) out = std::move(inner);
  return e;
}

template <typename T>
Value write_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return Value::boolean(v);
  else if constexpr (std::is_same_v<T, std::string>) return Value::string(v);
  else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) return Value::uinteger(v);
  else if constexpr (std::is_same_v<T, std::int32_t>) return Value::integer(v);
  else if constexpr (std::is_same_v<T, double>) return Value::real(v);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::vector<Value> items;
    for (const auto& s : v) items.push_back(Value::string(s));
    return Value::sequence(std::move(items));
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    Value m = Value::mapping();
    for (const auto& [k, s] : v) m.set(k, Value::string(s));
    return m;
  } else {
    return v.serialize();
  }
}

template <typename T>
Value write_value(const std::optional<T>& v) {
  return v ? write_value(*v) : Value::null();
}

template <typename R>
struct Field {
  std::vector<std::string_view> keys;  // keys[0] is the canonical key
  std::function<Error(R&, const Value&, ReadForm)> read;
  std::function<Value(const R&)> write;
};

template <typename R, typename T>
Field<R> field(T R::*member, std::initializer_list<std::string_view> keys, std::string_view expected = {}) {
  return Field<R>{std::vector<std::string_view>(keys),
                  [member, expected](R& r, const Value& v, ReadForm form) {
                    return read_value(v, form, expected, r.*member);
                  },
                  [member](const R& r) { return write_value(r.*member); }};
}

// A whole-number interval or time-out: read as `field` does, and refused above `max` (in the
// field's own unit, e.g. base::kMaxDurationSecs) with the reader's "invalid value" error, so that
// no timer or deadline made from it overflows.
template <typename R, typename T>
Field<R> duration_field(T R::*member, std::initializer_list<std::string_view> keys, std::uint64_t max) {
  return Field<R>{std::vector<std::string_view>(keys),
                  [member, max](R& r, const Value& v, ReadForm form) -> Error {
                    T got{};
                    if (auto e = read_value(v, form, {}, got)) return e;
                    std::uint64_t n = 0;
                    if constexpr (requires { got.has_value(); }) {
                      if (got) n = static_cast<std::uint64_t>(*got);
                    } else {
                      n = static_cast<std::uint64_t>(got);
                    }
                    if (n > max) return invalid_value(v.untagged(), "at most " + std::to_string(max));
                    r.*member = std::move(got);
                    return std::nullopt;
                  },
                  [member](const R& r) { return write_value(r.*member); }};
}

// Adds the keys of every field of a table, under `prefix` ("publish.").
template <typename R>
void add_record_keys(std::vector<RecordFieldKeys>& out, const std::string& prefix, const std::vector<Field<R>>& fields) {
  for (const auto& f : fields) {
    RecordFieldKeys k;
    k.path = prefix + std::string(f.keys.front());
    for (auto key : f.keys) k.keys.emplace_back(key);
    out.push_back(std::move(k));
  }
}

// The admin record's keys under `prefix` (its table lives with the record).
void add_admin_keys(std::vector<RecordFieldKeys>& out, const std::string& prefix);

// Finds the field index of a key; -1 when unrecognised.
template <typename R>
int match_key(const std::vector<Field<R>>& fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    for (auto k : fields[i].keys)
      if (k == key) return static_cast<int>(i);
  return -1;
}

// Reads record R by the shared rules. `record_name` is the bare name ("PublishConfig").
template <typename R>
ReadResult<R> read_record(const Value& input, ReadForm form, std::string_view record_name,
                          const std::vector<Field<R>>& fields, R defaults) {
  const std::string expected = "struct " + std::string(record_name);
  const Value& v = input.untagged();
  R out = std::move(defaults);
  if (v.is_null()) {
    if (form == ReadForm::Buffered) return Err{invalid_type(v, expected)};
    return out;
  }
  if (v.is_sequence() && form == ReadForm::Buffered) {
    const auto& items = v.items();
    std::size_t n = std::min(items.size(), fields.size());
    for (std::size_t i = 0; i < n; ++i)
      if (auto e = fields[i].read(out, items[i], form)) return Err{*e};
    if (items.size() > fields.size()) return Err{invalid_length(items.size(), fields.size())};
    return out;
  }
  if (!v.is_mapping()) return Err{invalid_type(v, expected)};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : v.entries()) {
    const Value& key = entry.key.untagged();
    int idx = -1;
    if (key.is_string()) {
      idx = match_key(fields, key.as_string());
    } else if (form == ReadForm::Buffered && key.is_int() && !key.is_negative_int()) {
      idx = key.as_uint() < fields.size() ? static_cast<int>(key.as_uint()) : -1;
    } else {
      return Err{invalid_type(key, "field identifier")};
    }
    if (idx < 0) continue;
    if (seen[idx]) return Err{duplicate_field(fields[idx].keys.front())};
    seen[idx] = true;
    if (auto e = fields[idx].read(out, entry.value, form)) return Err{*e};
  }
  return out;
}

template <typename R>
Value write_record(const R& r, const std::vector<Field<R>>& fields) {
  Value m = Value::mapping();
  for (const auto& f : fields) m.set(f.keys.front(), f.write(r));
  return m;
}

}  // namespace ostrivel::config::detail
