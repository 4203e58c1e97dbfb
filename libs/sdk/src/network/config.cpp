/*
 * Reads a plugin's network settings from JSON and writes them back. The top level must be a map or
 * null, while the records inside it may be maps or arrays of their fields, and each reader handles
 * both forms. The first error ends the reading and is passed up as text, so a caller never gets a
 * half-read config. The writer uses the map form only, with null for an absent TLS or UDP part,
 * which the reader takes back as absent.
 */
#include "sdk/network/config.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace ostrivel::sdk::network {
namespace {

using Json = nlohmann::json;

// Names a value for the "invalid type" messages: scalars are shown with their value, arrays and
// maps by kind alone.
std::string kind_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed; both
    // read as "integer" in a message.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The fallback stands in for a missing key only. A key that is present with null is a type error,
// even for an optional field.
Result<std::string, std::string> read_text(const Json& obj, const char* key, bool required, std::string fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Err{fmt::format("missing field `{}`", key)};
    return fallback;
  }
  if (!it->is_string()) return Err{fmt::format("invalid type: {}, expected a string", kind_text(*it))};
  return it->get<std::string>();
}

// A record may also be written as an array of its fields in declaration order: element i is
// the i-th field. Fewer elements than the required fields, or more than all the fields, fail.
Result<void, std::string> check_length(const Json& v, std::size_t required, std::size_t all, const char* record) {
  if (v.size() >= required && v.size() <= all) return {};
  // Three elements for a TcpConfig give "invalid length 3, expected struct TcpConfig with 2
  // elements"; the count named is that of all the fields, not of the required ones.
  return Err{fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), record, all,
                         all == 1 ? "" : "s")};
}

Result<std::string, std::string> text_element(const Json& v) {
  if (!v.is_string()) return Err{fmt::format("invalid type: {}, expected a string", kind_text(v))};
  return v.get<std::string>();
}

Result<TlsConfig, std::string> read_tls(const Json& v) {
  if (v.is_array()) {
    // Must come before v[0] and v[1]: indexing a const array does not check the bounds.
    if (auto n = check_length(v, 2, 2, "TlsConfig"); !n) return Err{n.error()};
    auto cert = text_element(v[0]);
    if (!cert) return Err{cert.error()};
    auto key = text_element(v[1]);
    if (!key) return Err{key.error()};
    return TlsConfig{std::move(*cert), std::move(*key)};
  }
  // In the map form, keys that are not looked up are ignored, whereas an extra array element
  // fails.
  if (!v.is_object()) return Err{fmt::format("invalid type: {}, expected struct TlsConfig", kind_text(v))};
  auto cert = read_text(v, "cert", true, {});
  if (!cert) return Err{cert.error()};
  auto key = read_text(v, "key", true, {});
  if (!key) return Err{key.error()};
  return TlsConfig{std::move(*cert), std::move(*key)};
}

Result<TcpConfig, std::string> read_tcp(const Json& v) {
  if (v.is_array()) {
    // [listen_addr] or [listen_addr, tls]; a null TLS element means none, as in the object form.
    if (auto n = check_length(v, 1, 2, "TcpConfig"); !n) return Err{n.error()};
    TcpConfig tcp;
    auto addr = text_element(v[0]);
    if (!addr) return Err{addr.error()};
    tcp.listen_addr = std::move(*addr);
    // The size is tested first, since a one-element array has no v[1] to look at.
    if (v.size() == 2 && !v[1].is_null()) {
      auto tls = read_tls(v[1]);
      if (!tls) return Err{tls.error()};
      tcp.tls = std::move(*tls);
    }
    return tcp;
  }
  if (!v.is_object()) return Err{fmt::format("invalid type: {}, expected struct TcpConfig", kind_text(v))};
  TcpConfig tcp;
  // The address is kept as text and not parsed here, so a malformed one still reads successfully.
  auto addr = read_text(v, "listen_addr", true, {});
  if (!addr) return Err{addr.error()};
  tcp.listen_addr = std::move(*addr);
  if (auto it = v.find("tls"); it != v.end() && !it->is_null()) {
    auto tls = read_tls(*it);
    if (!tls) return Err{tls.error()};
    tcp.tls = std::move(*tls);
  }
  return tcp;
}

Result<UdpConfig, std::string> read_udp(const Json& v) {
  if (v.is_array()) {
    if (auto n = check_length(v, 1, 1, "UdpConfig"); !n) return Err{n.error()};
    auto addr = text_element(v[0]);
    if (!addr) return Err{addr.error()};
    return UdpConfig{std::move(*addr)};
  }
  if (!v.is_object()) return Err{fmt::format("invalid type: {}, expected struct UdpConfig", kind_text(v))};
  auto addr = read_text(v, "listen_addr", true, {});
  if (!addr) return Err{addr.error()};
  return UdpConfig{std::move(*addr)};
}

}  // namespace

// Null gives the default config, the same as an empty map.
Result<PluginNetworkConfig, std::string> network_config_from_json(const nlohmann::json& object) {
  PluginNetworkConfig net;
  if (object.is_null()) return net;
  if (!object.is_object()) return Err{fmt::format("invalid type: {}, expected a map", kind_text(object))};
  auto ip = read_text(object, "public_ip", false, {});
  if (!ip) return Err{ip.error()};
  net.public_ip = std::move(*ip);
  auto ip6 = read_text(object, "public_ipv6", false, {});
  if (!ip6) return Err{ip6.error()};
  net.public_ipv6 = std::move(*ip6);
  // Unlike "udp" below, a null "tcp" is not skipped: it reaches read_tcp() and fails as an invalid
  // type. Leaving the key out keeps the default.
  if (auto it = object.find("tcp"); it != object.end()) {
    auto tcp = read_tcp(*it);
    if (!tcp) return Err{tcp.error()};
    net.tcp = std::move(*tcp);
  }
  if (auto it = object.find("udp"); it != object.end() && !it->is_null()) {
    auto udp = read_udp(*it);
    if (!udp) return Err{udp.error()};
    net.udp = std::move(*udp);
  }
  return net;
}

// Sets its four keys and leaves others in the object alone. The target must be a map or null,
// which becomes a map; the JSON library throws for other kinds.
void network_config_to_json(const PluginNetworkConfig& net, nlohmann::json& object) {
  object["public_ip"] = net.public_ip;
  object["public_ipv6"] = net.public_ipv6;
  Json tcp = Json::object();
  tcp["listen_addr"] = net.tcp.listen_addr;
  // A braced list whose elements are all pairs starting with a string becomes a map, not an array.
  tcp["tls"] = net.tcp.tls ? Json{{"cert", net.tcp.tls->cert}, {"key", net.tcp.tls->key}} : Json(nullptr);
  object["tcp"] = std::move(tcp);
  object["udp"] = net.udp ? Json{{"listen_addr", net.udp->listen_addr}} : Json(nullptr);
}

}  // namespace ostrivel::sdk::network
