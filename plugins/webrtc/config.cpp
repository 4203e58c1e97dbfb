/*
 * Turns the plugin's JSON section into a WebRtcConfig and back. from_json stops at the first bad
 * field and returns its error; fields that are absent keep the value the struct starts with.
 * read_webrtc_config wraps it for callers that need a usable result in every case: it logs the
 * error and falls back to the defaults. check compares the two jitter limits and is a separate
 * step that from_json does not run.
 */
#include "webrtc/config.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>

#include "base/log.hpp"
#include "base/time/bounds.hpp"
#include "sdk/config/json_fields.hpp"

namespace plugin_webrtc {
namespace {

using nlohmann::json;
using ostrivel::Err;
using ostrivel::Result;
const ostrivel::Logger log{"plugin_webrtc::plugin"};

using ostrivel::sdk::config::field_keys;
using ostrivel::sdk::config::find_field;

// One element of the wrong type refuses the whole list, so a caller never gets a shortened one.
// The field name serves the error text alone.
Result<std::vector<std::string>, std::string> string_list(const json& v, const std::string& field) {
  if (!v.is_array()) return Err{fmt::format("invalid type for `{}`, expected a list of strings", field)};
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return Err{fmt::format("invalid type for `{}`, expected a list of strings", field)};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<IceServer>, std::string> read_ice_servers(const json& v) {
  if (!v.is_array()) return Err{std::string("invalid type for `ice_servers`, expected a list")};
  std::vector<IceServer> out;
  for (const auto& e : v) {
    if (!e.is_object()) return Err{std::string("invalid type for `ice_servers`, expected objects")};
    IceServer s;
    if (auto it = e.find("urls"); it != e.end()) {
      auto urls = string_list(*it, "ice_servers.urls");
      if (!urls) return Err{urls.error()};
      s.urls = std::move(*urls);
    }
    // Both keys may be absent and then stay empty, but a key that is present must hold a string.
    // The pairs point into s, so this has to run before s is moved into the list.
    for (auto [key, dst] : {std::pair{"username", &s.username}, std::pair{"credential", &s.credential}}) {
      if (auto it = e.find(key); it != e.end()) {
        if (!it->is_string()) return Err{fmt::format("invalid type for `ice_servers.{}`", key)};
        *dst = it->get<std::string>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Has three outcomes: an empty optional when v is null (the key is absent), the number when it is
// in 0 to max, and an error for anything else. Callers must test the result first and the optional
// inside it second.
Result<std::optional<std::uint64_t>, std::string> unsigned_value(const json* v, const char* field, std::uint64_t max) {
  if (!v) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > max) return Err{fmt::format("invalid value for `{}`", field)};
    return std::optional<std::uint64_t>{n};
  }
  // The JSON library stores a number built from a signed C++ integer as signed even when it is not
  // negative, so 5 can arrive here as well as in the branch above. Fractions and negative numbers
  // fall through to the error.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    auto n = static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (n > max) return Err{fmt::format("invalid value for `{}`", field)};
    return std::optional<std::uint64_t>{n};
  }
  return Err{fmt::format("invalid value for `{}`, expected a non-negative integer", field)};
}

}  // namespace

// Maps each canonical name to the spellings accepted for it; from_json looks fields up by the
// canonical name. The table is built on the first call and shared after that, hence the reference.
const ostrivel::sdk::config::KeyTable& WebRtcConfig::keys() {
  static const ostrivel::sdk::config::KeyTable table{
      {"ice_servers", {"ice_servers", "ICEServers", "iceservers"}},
      {"port_range", {"port_range", "PortRange", "portrange"}},
      {"pli_interval", {"pli_interval", "PLIInterval", "pliinterval"}},
      {"jitter_buffer_min_ms", {"jitter_buffer_min_ms", "jitterbuffermin"}},
      {"jitter_buffer_max_ms", {"jitter_buffer_max_ms", "jitterbuffermax"}},
  };
  return table;
}

Result<WebRtcConfig, std::string> WebRtcConfig::from_json(const json& j) {
  if (!j.is_object()) return Err{std::string("not an object")};
  WebRtcConfig c;
  // An absent CORS origin list means no configured origin; replies then allow "*".
  c.cors_origins.clear();

  for (auto [key, dst] : {std::pair{"enable", &c.enable}, std::pair{"enable_cors", &c.enable_cors}}) {
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_boolean()) return Err{fmt::format("invalid type for `{}`, expected a boolean", key)};
      *dst = it->get<bool>();
    }
  }
  // The network fields sit in the same object as the WebRTC ones, so the whole of j is handed over
  // rather than a nested section.
  auto net = ostrivel::sdk::network::network_config_from_json(j);
  if (!net) return Err{net.error()};
  c.network = std::move(*net);

  auto ice = find_field(j, field_keys(WebRtcConfig::keys(), "ice_servers"));
  if (!ice) return Err{ice.error()};
  if (*ice) {
    auto v = read_ice_servers(**ice);
    if (!v) return Err{v.error()};
    c.ice_servers = std::move(*v);
  }
  auto pr = find_field(j, field_keys(WebRtcConfig::keys(), "port_range"));
  if (!pr) return Err{pr.error()};
  if (*pr) {
    if (!(*pr)->is_string()) return Err{std::string("invalid type for `port_range`, expected a string")};
    c.port_range = (*pr)->get<std::string>();
  }
  auto pli = find_field(j, field_keys(WebRtcConfig::keys(), "pli_interval"));
  if (!pli) return Err{pli.error()};
  // Bounded because the offer handler makes a std::chrono::seconds interval of it. Zero passes,
  // and there it means no periodic keyframe requests.
  auto pli_v = unsigned_value(*pli, "pli_interval", ostrivel::base::kMaxDurationSecs);
  if (!pli_v) return Err{pli_v.error()};
  if (*pli_v) c.pli_interval = **pli_v;
  if (auto it = j.find("cors_origins"); it != j.end()) {
    auto v = string_list(*it, "cors_origins");
    if (!v) return Err{v.error()};
    c.cors_origins = std::move(*v);
  }
  // Leaves dst as it was when the field is absent. The limit is the largest 32-bit value, so the
  // cast below loses nothing.
  auto jitter = [](const json* v, const char* field, std::uint32_t& dst) -> Result<void, std::string> {
    auto n = unsigned_value(v, field, 0xFFFFFFFFull);
    if (!n) return Err{n.error()};
    if (*n) dst = static_cast<std::uint32_t>(**n);
    return {};
  };
  auto jmin = find_field(j, field_keys(WebRtcConfig::keys(), "jitter_buffer_min_ms"));
  if (!jmin) return Err{jmin.error()};
  if (auto r = jitter(*jmin, "jitter_buffer_min_ms", c.jitter_buffer_min_ms); !r) return Err{r.error()};
  auto jmax = find_field(j, field_keys(WebRtcConfig::keys(), "jitter_buffer_max_ms"));
  if (!jmax) return Err{jmax.error()};
  if (auto r = jitter(*jmax, "jitter_buffer_max_ms", c.jitter_buffer_max_ms); !r) return Err{r.error()};
  for (auto [key, dst] : {std::pair{"max_sessions", &c.max_sessions},
                          std::pair{"max_pending_sessions", &c.max_pending_sessions}}) {
    // Absent keys are skipped first, which is why the optional inside n can be read below without
    // a test of its own.
    auto it = j.find(key);
    if (it == j.end()) continue;
    auto n = unsigned_value(&*it, key, kMaxSessionsBound);
    if (!n) return Err{n.error()};
    // These two limits refuse zero, while the two per-address limits in the next loop accept it.
    if (**n == 0) return Err{fmt::format("invalid value for `{}`, expected 1 to {}", key, kMaxSessionsBound)};
    *dst = static_cast<std::uint32_t>(**n);
  }
  for (auto [key, dst] : {std::pair{"max_sessions_per_address", &c.max_sessions_per_address},
                          std::pair{"max_pending_sessions_per_address", &c.max_pending_sessions_per_address}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    auto n = unsigned_value(&*it, key, kMaxSessionsBound);
    if (!n) return Err{n.error()};
    *dst = static_cast<std::uint32_t>(**n);
  }
  return c;
}

// A minimum of 200 with a maximum of 100 is refused; 200 with a maximum of 0 passes.
ostrivel::Result<void, std::string> WebRtcConfig::check() const {
  // A maximum of 0 is none set (the default of both).
  if (jitter_buffer_max_ms != 0 && jitter_buffer_min_ms > jitter_buffer_max_ms)
    return Err{fmt::format("invalid value for `jitter_buffer_min_ms`: {} is above jitter_buffer_max_ms {}",
                           jitter_buffer_min_ms, jitter_buffer_max_ms)};
  return {};
}

// Writes the canonical names, which from_json accepts, so the output can be read back.
json WebRtcConfig::to_json() const {
  json j = json::object();
  j["enable"] = enable;
  ostrivel::sdk::network::network_config_to_json(network, j);
  json servers = json::array();
  for (const auto& s : ice_servers)
    servers.push_back({{"urls", s.urls}, {"username", s.username}, {"credential", s.credential}});
  j["ice_servers"] = std::move(servers);
  j["port_range"] = port_range;
  j["pli_interval"] = pli_interval;
  j["enable_cors"] = enable_cors;
  j["cors_origins"] = cors_origins;
  j["jitter_buffer_min_ms"] = jitter_buffer_min_ms;
  j["jitter_buffer_max_ms"] = jitter_buffer_max_ms;
  j["max_sessions"] = max_sessions;
  j["max_pending_sessions"] = max_pending_sessions;
  j["max_sessions_per_address"] = max_sessions_per_address;
  j["max_pending_sessions_per_address"] = max_pending_sessions_per_address;
  return j;
}

// A missing section, or one that is no object, gives the defaults without a warning. One bad field
// gives up the whole section: a valid port_range beside a bad pli_interval is not kept.
WebRtcConfig read_webrtc_config(const json* section) {
  if (!section || !section->is_object()) return WebRtcConfig::defaults();
  auto c = WebRtcConfig::from_json(*section);
  if (!c) {
    log.warn("WebRTC configuration rejected ({}), using the built-in defaults for the whole section", c.error());
    return WebRtcConfig::defaults();
  }
  return std::move(*c);
}

}  // namespace plugin_webrtc
