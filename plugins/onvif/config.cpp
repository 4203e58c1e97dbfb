#include "onvif/config.hpp"

#include <fmt/format.h>

#include "base/time/bounds.hpp"

#include <limits>

namespace plugin_onvif {
namespace {

using json = nlohmann::json;
using Error = std::optional<std::string>;

Error bad(std::string_view key, std::string_view what) { return fmt::format("`{}`: expected {}", key, what); }

Error read_bool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_boolean()) return bad(key, "a boolean");
  out = it->get<bool>();
  return std::nullopt;
}

template <typename T>
Error read_uint(const json& o, const char* key, T& out, std::uint64_t max = std::numeric_limits<T>::max()) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  if (!whole || it->get<std::uint64_t>() > max) return bad(key, fmt::format("an integer from 0 to {}", max));
  out = static_cast<T>(it->get<std::uint64_t>());
  return std::nullopt;
}

Error read_opt_text(const json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return bad(key, "a string or null");
  out = it->get<std::string>();
  return std::nullopt;
}

Error read_device(const json& d, OnvifDeviceEntry& out) {
  if (!d.is_object()) return bad("devices", "a list of mappings");
  auto ip = d.find("ip");
  if (ip == d.end() || !ip->is_string() || ip->get<std::string>().empty()) return bad("devices.ip", "a host text");
  out.ip = ip->get<std::string>();
  if (auto e = read_uint(d, "port", out.port)) return e;
  if (auto e = read_opt_text(d, "username", out.username)) return e;
  return read_opt_text(d, "password", out.password);
}

}  // namespace

ostrivel::Result<OnvifPluginConfig, std::string> read_config(const nlohmann::json& s) {
  OnvifPluginConfig c;
  if (s.is_null()) return c;
  if (!s.is_object()) return ostrivel::Err(std::string("expected a mapping"));
  Error e;
  if ((e = read_bool(s, "enable", c.enable)) || (e = read_uint(s, "discover_interval", c.discover_interval, ostrivel::base::kMaxDurationSecs)) ||
      (e = read_bool(s, "auto_add", c.auto_add)) || (e = read_bool(s, "auto_pull", c.auto_pull)) ||
      (e = read_opt_text(s, "default_username", c.default_username)) ||
      (e = read_opt_text(s, "default_password", c.default_password)) ||
      (e = read_uint(s, "discovery_timeout", c.discovery_timeout, ostrivel::base::kMaxDurationSecs)) ||
      (e = read_uint(s, "connection_timeout", c.connection_timeout, ostrivel::base::kMaxDurationSecs)))
    return ostrivel::Err(std::move(*e));
  if (auto it = s.find("interfaces"); it != s.end() && !it->is_null()) {
    if (!it->is_array()) return ostrivel::Err(*bad("interfaces", "a list of texts"));
    for (const auto& i : *it) {
      if (!i.is_string()) return ostrivel::Err(*bad("interfaces", "a list of texts"));
      c.interfaces.push_back(i.get<std::string>());
    }
  }
  if (auto it = s.find("devices"); it != s.end() && !it->is_null()) {
    if (!it->is_array()) return ostrivel::Err(*bad("devices", "a list of mappings"));
    for (const auto& d : *it) {
      OnvifDeviceEntry entry;
      if (auto de = read_device(d, entry)) return ostrivel::Err(std::move(*de));
      c.devices.push_back(std::move(entry));
    }
  }
  if (auto it = s.find("source"); it != s.end() && !it->is_null()) {
    if (!it->is_object()) return ostrivel::Err(*bad("source", "a mapping"));
    if ((e = read_uint(*it, "retry_count", c.source.retry_count)) ||
        (e = read_uint(*it, "retry_interval", c.source.retry_interval, ostrivel::base::kMaxDurationSecs)) ||
        (e = read_uint(*it, "reconnect_count", c.source.reconnect_count)))
      return ostrivel::Err(std::move(*e));
  }
  if (auto it = s.find("server"); it != s.end() && !it->is_null()) {
    if (!it->is_object()) return ostrivel::Err(*bad("server", "a mapping"));
    if ((e = read_bool(*it, "enable", c.server.enable)) ||
        (e = read_bool(*it, "discovery_enabled", c.server.discovery_enabled)) ||
        (e = read_uint(*it, "discovery_interval", c.server.discovery_interval, ostrivel::base::kMaxDurationSecs)) ||
        (e = read_uint(*it, "service_port", c.server.service_port)))
      return ostrivel::Err(std::move(*e));
  }
  return c;
}

nlohmann::ordered_json write_config(const OnvifPluginConfig& c) {
  using oj = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); };
  oj devices = oj::array();
  for (const auto& d : c.devices)
    devices.push_back(oj{{"ip", d.ip}, {"port", d.port}, {"username", opt(d.username)}, {"password", opt(d.password)}});
  oj o;
  o["enable"] = c.enable;
  o["discover_interval"] = c.discover_interval;
  o["auto_add"] = c.auto_add;
  o["auto_pull"] = c.auto_pull;
  o["interfaces"] = c.interfaces;
  o["devices"] = std::move(devices);
  o["default_username"] = opt(c.default_username);
  o["default_password"] = opt(c.default_password);
  o["discovery_timeout"] = c.discovery_timeout;
  o["connection_timeout"] = c.connection_timeout;
  oj src;
  src["retry_count"] = c.source.retry_count;
  src["retry_interval"] = c.source.retry_interval;
  src["reconnect_count"] = c.source.reconnect_count;
  o["source"] = std::move(src);
  oj srv;
  srv["enable"] = c.server.enable;
  srv["discovery_enabled"] = c.server.discovery_enabled;
  srv["discovery_interval"] = c.server.discovery_interval;
  srv["service_port"] = c.server.service_port;
  o["server"] = std::move(srv);
  return o;
}

}  // namespace plugin_onvif
