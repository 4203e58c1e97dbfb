#pragma once
// Plugin sections read from JSON as plain records: an object member by member (other names
// ignored), or an array holding the fields in declaration order. Value readers for the common
// kinds are here; a plugin adds `read_json_value(const nlohmann::json&, T&)` in its own namespace
// for its own record types (found by argument-dependent lookup).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrivel::sdk::config {

inline bool read_json_value(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
inline bool read_json_value(const nlohmann::json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
  out = v.get<std::uint64_t>();
  return true;
}
template <typename U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, std::uint64_t>)
bool read_json_value(const nlohmann::json& v, U& out) {
  std::uint64_t x = 0;
  if (!read_json_value(v, x) || x > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(x);
  return true;
}
inline bool read_json_value(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
inline bool read_json_value(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_json_value(v, s)) return false;
  out = std::move(s);
  return true;
}
template <typename S>
  requires(std::is_signed_v<S> && std::is_integral_v<S>)
bool read_json_value(const nlohmann::json& v, S& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) return false;
    out = static_cast<S>(v.get<std::uint64_t>());
    return true;
  }
  const auto x = v.get<std::int64_t>();
  if (x < std::numeric_limits<S>::min() || x > std::numeric_limits<S>::max()) return false;
  out = static_cast<S>(x);
  return true;
}
inline bool read_json_value(const nlohmann::json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& x : v) {
    if (!x.is_string()) return false;
    out.push_back(x.get<std::string>());
  }
  return true;
}
// An optional field of any kind: null is absent.
template <typename T>
  requires(!std::is_same_v<T, std::string>)
bool read_json_value(const nlohmann::json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T x{};
  if (!read_json_value(v, x)) return false;
  out = std::move(x);
  return true;
}
inline bool read_json_value(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, x] : v.items()) {
    if (!x.is_string()) return false;
    out[k] = x.get<std::string>();
  }
  return true;
}

// Reads the fields named in `keys` (declaration order) from an object or an array; the first
// `required` of them must be given. False on any value of the wrong kind.
template <typename... F>
bool read_fields(const nlohmann::json& j, const char* const (&keys)[sizeof...(F)], std::size_t required, F&... fields) {
  constexpr std::size_t n = sizeof...(F);
  if (j.is_array()) {
    if (j.size() > n || j.size() < required) return false;
    std::size_t i = 0;
    return ((i >= j.size() ? (++i, true) : read_json_value(j[i++], fields)) && ...);
  }
  if (!j.is_object()) return false;
  std::size_t i = 0, found = 0;
  bool ok = true;
  auto one = [&](auto& f) {
    const char* key = keys[i];
    if (auto it = j.find(key); it != j.end()) {
      ok = ok && read_json_value(*it, f);
      if (i < required) ++found;
    }
    ++i;
  };
  (one(fields), ...);
  return ok && found == required;
}

// As read_fields, but an array must hold every field (request bodies given positionally).
template <typename... F>
bool read_all_fields(const nlohmann::json& j, const char* const (&keys)[sizeof...(F)], std::size_t required,
                     F&... fields) {
  if (j.is_array() && j.size() != sizeof...(F)) return false;
  return read_fields(j, keys, required, fields...);
}

}  // namespace ostrivel::sdk::config
