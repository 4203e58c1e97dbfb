/*
 * Turns JSON into an SrtPluginConfig, from either a positional array or an object with named keys.
 * Both forms pass their first five fields through read_field, and the object form then adds the
 * connection and timeout bounds through read_bounds. The first error ends the parse, and fields
 * not given keep their defaults. The passphrase's length is not checked while parsing but in
 * start_refusal, so a config can parse and still be refused at start.
 */
#include "srt/config.hpp"
#include "sdk/config/json_fields.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <initializer_list>

namespace plugin_srt {
namespace {

using ostrivel::Err;
using ostrivel::Result;
using ostrivel::sdk::config::field_keys;
using ostrivel::sdk::config::find_field;

// The bounds that only the object form carries (the positional form stops at max_bandwidth).
Result<void, std::string> read_bounds(const nlohmann::json& j, SrtPluginConfig& c) {
  struct Bound {
    const char* key;
    std::uint32_t SrtPluginConfig::*field;
    std::uint64_t max;
  };
  // Each row ties a key to the member it fills and its largest value, so another nonzero 32-bit
  // bound needs just a row here and its key in keys().
  for (const Bound& b : {Bound{"max_connections", &SrtPluginConfig::max_connections, 0xFFFFFFFFull},
                         Bound{"first_data_timeout_ms", &SrtPluginConfig::first_data_timeout_ms, kMaxTimeoutMs},
                         Bound{"idle_timeout_ms", &SrtPluginConfig::idle_timeout_ms, kMaxTimeoutMs}}) {
    auto v = ostrivel::sdk::config::read_uint_field(j, field_keys(SrtPluginConfig::keys(), b.key), b.max);
    if (!v) return Err{v.error()};
    // The outer test is for a failed read, this one for an absent key, which leaves the default in
    // place.
    if (!*v) continue;
    if (**v == 0) return Err{fmt::format("invalid value for `{}`", b.key)};
    c.*b.field = static_cast<std::uint32_t>(**v);
  }
  // 0 is the default share, not a bound of none.
  auto share = ostrivel::sdk::config::read_uint_field(
      j, field_keys(SrtPluginConfig::keys(), "max_connections_per_address"), 0xFFFFFFFFull);
  if (!share) return Err{share.error()};
  if (*share) c.max_connections_per_address = static_cast<std::uint32_t>(**share);
  return {};
}

// The index is the field's place in the positional form, and from_json's list of names follows the
// same order. Changing a case's number changes what existing arrays mean.
Result<void, std::string> read_field(const nlohmann::json& v, int index, SrtPluginConfig& c) {
  auto bad = [&](const char* f) { return Err{fmt::format("invalid type for `{}`", f)}; };
  switch (index) {
    case 0:
      if (!v.is_boolean()) return bad("enable");
      c.enable = v.get<bool>();
      return {};
    case 1:
      if (!v.is_string()) return bad("listen_addr");
      c.listen_addr = v.get<std::string>();
      return {};
    case 2:
      // An empty text is no passphrase: the listener runs unencrypted, as with none.
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) c.passphrase.reset();
      else if (v.is_string()) c.passphrase = v.get<std::string>();
      else return bad("passphrase");
      return {};
    case 3: {
      if (!v.is_number_integer()) return bad("latency_ms");
      // nlohmann::json may hold a non-negative integer as signed too, so the sign is tested by
      // value and not by the stored type.
      const bool neg = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
      if (neg || v.get<std::uint64_t>() > 0xFFFFFFFFull) return Err{std::string("invalid value for `latency_ms`")};
      c.latency_ms = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return {};
    }
    default: {
      // Without the sign test, -1 would convert to 18446744073709551615 and be taken as a huge
      // bandwidth.
      if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) return bad("max_bandwidth");
      c.max_bandwidth = v.get<std::uint64_t>();
      return {};
    }
  }
}

}  // namespace

// Counts bytes, not characters, with both ends included: 10 and 79 pass, 9 and 80 do not. Five
// two-byte UTF-8 letters are long enough.
bool valid_passphrase(const std::string& p) { return p.size() >= 10 && p.size() <= 79; }

namespace {
bool no_passphrase(const nlohmann::json& v) { return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()); }
}  // namespace

// Looks at the raw JSON, so a passphrase of the wrong type or length counts as mentioned as well;
// null and empty text do not. The spellings tried here are those in keys(), and a new one must be
// added in both places.
bool SrtPluginConfig::mentions_passphrase(const nlohmann::json& j) {
  if (j.is_object()) {
    for (const char* k : {"passphrase", "Passphrase"}) {
      auto it = j.find(k);
      if (it != j.end() && !no_passphrase(*it)) return true;
    }
    return false;
  }
  // The passphrase is the third positional field; the size test keeps shorter arrays from being
  // read past their end.
  return j.is_array() && j.size() > 2 && !no_passphrase(j[2]);
}

std::optional<std::string> SrtPluginConfig::start_refusal() const {
  if (passphrase && !valid_passphrase(*passphrase)) return std::string("the passphrase must be 10 to 79 bytes long");
  return std::nullopt;
}

Result<SrtPluginConfig, std::string> SrtPluginConfig::from_json(const nlohmann::json& j) {
  SrtPluginConfig c;
  if (j.is_array()) {
    if (j.size() > 5) return Err{std::string("more than 5 fields")};
    // A shorter array is fine: [true] sets enable alone, and [] gives all defaults.
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto r = read_field(j[i], static_cast<int>(i), c);
      if (!r) return Err{r.error()};
    }
    return c;
  }
  if (!j.is_object()) return Err{std::string("not an object")};
  const char* names[] = {"enable", "listen_addr", "passphrase", "latency_ms", "max_bandwidth"};
  for (int i = 0; i < 5; ++i) {
    auto v = find_field(j, field_keys(keys(), names[i]));
    if (!v) return Err{v.error()};
    if (!*v) continue;
    auto r = read_field(**v, i, c);
    if (!r) return Err{r.error()};
  }
  if (auto r = read_bounds(j, c); !r) return Err{r.error()};
  return c;
}

const ostrivel::sdk::config::KeyTable& SrtPluginConfig::keys() {
  // Built once, on the first call, and alive until the program ends, so callers may keep the
  // reference.
  static const ostrivel::sdk::config::KeyTable table{
      {"enable", {"enable"}},
      {"listen_addr", {"listen_addr", "ListenAddr", "listenaddr"}},
      {"passphrase", {"passphrase", "Passphrase"}},
      {"latency_ms", {"latency_ms", "Latency"}},
      {"max_bandwidth", {"max_bandwidth", "maxbw"}},
      {"max_connections", {"max_connections"}},
      {"first_data_timeout_ms", {"first_data_timeout_ms"}},
      {"idle_timeout_ms", {"idle_timeout_ms"}},
      {"max_connections_per_address", {"max_connections_per_address"}},
  };
  return table;
}

}  // namespace plugin_srt
