#include "mix/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace plugin_mix {

using ostrivel::Err;
using json = nlohmann::json;

bool is_u32(const json& v) {
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  return whole && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

ostrivel::Result<MixConfig, std::string> read_mix_config(const json& v) {
  static constexpr std::array<const char*, 5> kFields = {"enable", "max_streams", "output_width", "output_height", "fps"};
  std::array<const json*, 5> values{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = v.find(kFields[i]);
      if (it == v.end()) return Err{fmt::format("missing field `{}`", kFields[i])};
      values[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != kFields.size())
      return Err{fmt::format("invalid length {}, expected struct MixConfig with 5 elements", v.size())};
    for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = &v[i];
  } else {
    return Err{std::string("invalid type, expected struct MixConfig")};
  }
  MixConfig c;
  if (!values[0]->is_boolean()) return Err{std::string("invalid type for `enable`, expected a boolean")};
  c.enable = values[0]->get<bool>();
  std::uint32_t* nums[] = {&c.max_streams, &c.output_width, &c.output_height, &c.fps};
  for (std::size_t i = 1; i < kFields.size(); ++i) {
    if (!is_u32(*values[i])) return Err{fmt::format("invalid value for `{}`, expected u32", kFields[i])};
    *nums[i - 1] = values[i]->get<std::uint32_t>();
  }
  return c;
}

json write_mix_config(const MixConfig& c) {
  return json{{"enable", c.enable},
              {"max_streams", c.max_streams},
              {"output_width", c.output_width},
              {"output_height", c.output_height},
              {"fps", c.fps}};
}

}  // namespace plugin_mix
