/*
 * Reads optional members of a JSON object that may be spelled under several keys. The lookup gives
 * a null pointer when no key is present, and the typed readers turn that into an empty optional,
 * which keeps "absent" apart from the error texts for a duplicate, a wrong type or a value out of
 * range.
 */
#include "sdk/config/json_fields.hpp"

#include <fmt/core.h>

namespace ostrivel::sdk::config {

Result<const nlohmann::json*, std::string> find_field(const nlohmann::json& j, std::initializer_list<const char*> keys,
                                                      const char* field) {
  return find_field(j, std::span<const char* const>(keys.begin(), keys.size()), field);
}

// The result points into `j` and is valid while `j` lives unchanged. An explicit JSON null counts
// as present, so the typed readers refuse it as a wrong type.
Result<const nlohmann::json*, std::string> find_field(const nlohmann::json& j, std::span<const char* const> keys,
                                                      const char* field) {
  const nlohmann::json* found = nullptr;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it == j.end()) continue;
    if (found) return Err{fmt::format("duplicate field `{}`", field)};
    found = &*it;
  }
  return found;
}

Result<std::optional<bool>, std::string> read_bool_field(const nlohmann::json& j, std::initializer_list<const char*> keys,
                                                         const char* field) {
  auto v = find_field(j, keys, field);
  if (!v) return Err{v.error()};
  if (!*v) return std::optional<bool>{};
  if (!(*v)->is_boolean()) return Err{fmt::format("invalid type for `{}`", field)};
  return std::optional<bool>{(*v)->get<bool>()};
}

Result<std::optional<std::uint64_t>, std::string> read_uint_field(const nlohmann::json& j,
                                                                  std::initializer_list<const char*> keys,
                                                                  const char* field, std::uint64_t max) {
  auto v = find_field(j, keys, field);
  if (!v) return Err{v.error()};
  if (!*v) return std::optional<std::uint64_t>{};
  const auto& x = **v;
  if (!x.is_number_integer()) return Err{fmt::format("invalid type for `{}`", field)};
  // The sign is tested before the conversion to unsigned, where -1 would become a huge number.
  if (!x.is_number_unsigned() && x.get<std::int64_t>() < 0) return Err{fmt::format("invalid value for `{}`", field)};
  const auto n = x.get<std::uint64_t>();
  if (n > max) return Err{fmt::format("invalid value for `{}`", field)};
  return std::optional<std::uint64_t>{n};
}

}  // namespace ostrivel::sdk::config
