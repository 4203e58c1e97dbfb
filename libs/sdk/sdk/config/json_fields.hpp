#pragma once
// Reading plugin sections from JSON: a field may be spelt several ways (snake_case, CamelCase,
// lower case), and two spellings of one field at once are refused rather than one winning.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace ostrivel::sdk::config {

// The value under whichever of `keys` is present, null when none is; "duplicate field `{field}`"
// when two are.
Result<const nlohmann::json*, std::string> find_field(const nlohmann::json& j, std::initializer_list<const char*> keys,
                                                      const char* field);
Result<const nlohmann::json*, std::string> find_field(const nlohmann::json& j, std::span<const char* const> keys,
                                                      const char* field);

// A boolean field; "invalid type for `{field}`" for anything else.
Result<std::optional<bool>, std::string> read_bool_field(const nlohmann::json& j, std::initializer_list<const char*> keys,
                                                         const char* field);

// A whole number from 0 to `max`: "invalid type for `{field}`" for a non-integer, "invalid value
// for `{field}`" for a negative or larger one.
Result<std::optional<std::uint64_t>, std::string> read_uint_field(
    const nlohmann::json& j, std::initializer_list<const char*> keys, const char* field,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace ostrivel::sdk::config
