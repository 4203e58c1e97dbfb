/*
 * Converts the plugin's configuration between JSON and MixConfig, checking the input against a
 * declared shape on the way in and writing the same five keys on the way out.
 */
#include "mix/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sdk/http/record.hpp"

namespace plugin_mix {

using ostrivel::Err;
using json = nlohmann::json;

namespace {
// Each member here is read with at() below, so one made optional would throw when absent instead
// of giving an error result.
const ostrivel::sdk::http::BodyShape kMixConfigShape{"MixConfig",
                                                     {{"enable", ostrivel::sdk::http::FieldKind::Bool, true, false},
                                                      {"max_streams", ostrivel::sdk::http::FieldKind::U32, true, false},
                                                      {"output_width", ostrivel::sdk::http::FieldKind::U32, true, false},
                                                      {"output_height", ostrivel::sdk::http::FieldKind::U32, true, false},
                                                      {"fps", ostrivel::sdk::http::FieldKind::U32, true, false}}};
}  // namespace

// Returns the record reader's message on a mismatch. The values are passed by position and four of
// them share a type, so their order must follow MixConfig; a swap would still compile.
ostrivel::Result<MixConfig, std::string> read_mix_config(const json& v) {
  auto read = ostrivel::sdk::http::read_record(v, kMixConfigShape);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  const auto& r = std::get<json>(read);
  return MixConfig{r.at("enable").get<bool>(), r.at("max_streams").get<std::uint32_t>(),
                   r.at("output_width").get<std::uint32_t>(), r.at("output_height").get<std::uint32_t>(),
                   r.at("fps").get<std::uint32_t>()};
}

// Must use the key names of kMixConfigShape.
json write_mix_config(const MixConfig& c) {
  return json{{"enable", c.enable},
              {"max_streams", c.max_streams},
              {"output_width", c.output_width},
              {"output_height", c.output_height},
              {"fps", c.fps}};
}

}  // namespace plugin_mix
