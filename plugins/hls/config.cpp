/*
 * Converts the HLS plugin's settings from JSON and back. Reading starts from the defaults, looks
 * each field up under its accepted spellings and stops with an error text at a wrong type or an
 * excessive value. Writing uses the first spelling of each field, so its output is found again by
 * the same table.
 */
#include "hls/config.hpp"
#include "base/time/bounds.hpp"
#include "sdk/config/json_fields.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>

namespace plugin_hls {
using ostrivel::Err;
using ostrivel::Result;
using ostrivel::sdk::config::find_field;

// from_json() also starts here, but then replaces `network` as a whole with what the network
// parser returns.
HlsPluginConfig HlsPluginConfig::defaults() {
  HlsPluginConfig c;
  c.network.tcp.listen_addr = "0.0.0.0:1935";
  return c;
}

// Maps each field to the spellings accepted for it. The table is built on the first call and
// shared afterwards, so the reference stays valid. A field looked up in from_json() needs an entry
// here.
const ostrivel::sdk::config::KeyTable& HlsPluginConfig::keys() {
  static const ostrivel::sdk::config::KeyTable table{
      {"enable", {"enable"}},
      {"segment_duration", {"segment_duration", "SegmentDuration", "segmentduration"}},
      {"max_segments", {"max_segments", "MaxSegments", "maxsegments"}},
      {"write_to_disk", {"write_to_disk", "WriteToDisk", "writetodisk"}},
      {"low_latency", {"low_latency", "LowLatency", "lowlatency"}},
      {"delete_old_segments", {"delete_old_segments", "DeleteOldSegments", "deleteoldsegments"}},
      {"output_dir", {"output_dir", "OutputDir", "outputdir"}},
      {"part_duration", {"part_duration", "PartDuration", "partduration"}},
  };
  return table;
}

Result<HlsPluginConfig, std::string> HlsPluginConfig::from_json(const nlohmann::json& j) {
  using ostrivel::sdk::config::field_keys;
  if (!j.is_object()) return Err{std::string("not an object")};
  HlsPluginConfig c = defaults();
  auto net = ostrivel::sdk::network::network_config_from_json(j);
  if (!net) return Err{net.error()};
  c.network = *net;

  // An absent field leaves `out` as it was, which is how the default survives; a lookup error or a
  // value that is not true or false is returned to the caller.
  auto boolean = [&](const char* field, bool& out) -> Result<void, std::string> {
    auto v = find_field(j, field_keys(keys(), field));
    if (!v) return Err{v.error()};
    if (!*v) return {};
    if (!(*v)->is_boolean()) return Err{fmt::format("invalid type for `{}`", field)};
    out = (*v)->get<bool>();
    return {};
  };
  auto unsigned_int = [&](const char* field, std::uint64_t& out,
                          std::uint64_t max = UINT64_MAX) -> Result<void, std::string> {
    auto v = find_field(j, field_keys(keys(), field));
    if (!v) return Err{v.error()};
    if (!*v) return {};
    const auto& x = **v;
    std::uint64_t got = 0;
    // Signed values are accepted when not negative; -1, 1.5 and "5" are type errors.
    if (x.is_number_unsigned()) got = x.get<std::uint64_t>();
    else if (x.is_number_integer() && x.get<std::int64_t>() >= 0) got = static_cast<std::uint64_t>(x.get<std::int64_t>());
    else return Err{fmt::format("invalid type for `{}`", field)};
    if (got > max) return Err{fmt::format("invalid value for `{}`: at most {}", field, max)};
    // Written only after the type and the limit were checked, so a refused value never reaches the
    // config.
    out = got;
    return {};
  };
  // All six calls run, in the order listed, before the loop looks at the first result; the first
  // error in that order is the one reported. Fields already set do no harm, as `c` is dropped on
  // error.
  for (auto r : {boolean("enable", c.enable),
                 unsigned_int("segment_duration", c.segment_duration, ostrivel::base::kMaxDurationSecs),
                 unsigned_int("max_segments", c.max_segments), boolean("write_to_disk", c.write_to_disk),
                 boolean("low_latency", c.low_latency), boolean("delete_old_segments", c.delete_old_segments)}) {
    if (!r) return Err{r.error()};
  }
  auto dir = find_field(j, field_keys(keys(), "output_dir"));
  if (!dir) return Err{dir.error()};
  if (*dir) {
    if (!(*dir)->is_string()) return Err{std::string("invalid type for `output_dir`")};
    c.output_dir = (*dir)->get<std::string>();
  }
  auto part = find_field(j, field_keys(keys(), "part_duration"));
  if (!part) return Err{part.error()};
  if (*part) {
    // Whole numbers are accepted too and read as double. The range includes both ends: 0 and 0.2
    // pass, -0.5 does not.
    if (!(*part)->is_number()) return Err{std::string("invalid type for `part_duration`")};
    const double d = (*part)->get<double>();
    // A NaN, negative or endless part would make no timer that ever fires sensibly.
    if (!(d >= 0 && d <= static_cast<double>(ostrivel::base::kMaxDurationSecs)))
      return Err{fmt::format("invalid value for `part_duration`: at most {}", ostrivel::base::kMaxDurationSecs)};
    c.part_duration = d;
  }
  return c;
}

// The network settings go into the same object as the other fields, not into one of their own,
// which is also where from_json() reads them.
nlohmann::json HlsPluginConfig::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["enable"] = enable;
  ostrivel::sdk::network::network_config_to_json(network, j);
  j["segment_duration"] = segment_duration;
  j["max_segments"] = max_segments;
  j["output_dir"] = output_dir;
  j["write_to_disk"] = write_to_disk;
  j["low_latency"] = low_latency;
  j["part_duration"] = part_duration;
  j["delete_old_segments"] = delete_old_segments;
  return j;
}

}  // namespace plugin_hls
