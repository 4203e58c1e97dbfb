#pragma once
// Request bodies: one JSON value (an object with named fields, or an array of the fields in
// order), decoded with error texts that name the problem and where it was found.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plugin_gb28181::body {

using nlohmann::json;
using ostrivel::Err;
using ostrivel::Result;

struct Field {
  std::string_view name;
  bool required = true;
};

// The value of each field (nullptr when absent). `min_array` is how many leading elements
// an array form must hold.
class Decoded {
 public:
  const json* operator[](std::size_t i) const { return values_[i]; }
  std::vector<const json*> values_;
  std::string where;  // " at line L column C" of the end of the value
};

Result<json, std::string> parse(std::string_view text);
Result<Decoded, std::string> fields(const json& j, std::string_view text, const std::vector<Field>& layout,
                                    std::string_view type_name, std::size_t min_array);

// Typed reads of a present value; errors carry the position text.
Result<std::string, std::string> as_string(const json& v, const Decoded& d);
Result<std::optional<std::string>, std::string> as_opt_string(const json* v, const Decoded& d);
Result<std::uint64_t, std::string> as_unsigned(const json& v, std::uint64_t max, const Decoded& d);
Result<bool, std::string> as_bool(const json& v, const Decoded& d);
Result<float, std::string> as_f32(const json& v, const Decoded& d);

}  // namespace plugin_gb28181::body
