#pragma once
// The "live" section: read whole or not at all (an unusable section keeps the previous values).
#include <cstdint>
#include <optional>
#include <vector>

#include "live/gift.hpp"
#include "sdk/config/schema.hpp"

namespace plugin_live {

struct LiveConfig {
  std::uint64_t max_audience = 10000;
  std::uint64_t max_link_mic = 8;
  bool enable_gifts = true;
  bool enable_pk = true;
  bool enable_robots = false;
  bool allow_any_user_start_live = true;
  std::vector<GiftItem> gifts;
  std::uint64_t combo_window_secs = 0;
  std::uint64_t pk_duration_secs = 300;
  std::uint32_t report_retention_days = 15;
};

std::optional<LiveConfig> read_live_config(const json& section);
// The catalogue of a configuration: its gifts (the last of one id wins), else the built-in ones.
std::vector<GiftItem> catalogue_of(const LiveConfig& c);

// The section as the configuration centre shows it; its defaults are the built-in values.
json live_default_json();
ostrivel::sdk::config::PluginSchemaRecord live_config_schema();

}  // namespace plugin_live
