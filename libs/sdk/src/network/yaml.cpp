/*
 * Reads the network section of a YAML tree into a PluginNetworkConfig and writes one back. Reading
 * goes top down from the root mapping into the tcp and udp structs, with small helpers that look
 * through tags and turn a missing field or wrong type into an error text. The first error ends the
 * read and is passed up unchanged, so the caller gets a filled config or a message, never part of
 * a config. Writing puts null where tls or udp is unset, which the reader takes as absent.
 */
#include "sdk/network/yaml.hpp"

#include <fmt/core.h>

namespace ostrivel::sdk::network {
namespace {

using yaml::Kind;
using yaml::Value;

// Words the found value for the "invalid type" messages; scalars carry their content, so a port
// written as 1935 reads "integer `1935`".
std::string kind_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    // The sign picks the accessor: a negative integer is read as signed, any other as unsigned.
    case Kind::Int: return v.is_negative_int() ? fmt::format("integer `{}`", v.as_int()) : fmt::format("integer `{}`", v.as_uint());
    case Kind::Float: return fmt::format("floating point `{}`", yaml::format_shortest(v.as_float()));
    case Kind::String: return fmt::format("string \"{}\"", v.as_string());
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "map";
    case Kind::Tagged: return "tagged value";
  }
  return "value";
}

// A missing key is an error if required and an empty string otherwise. A key that is present must
// hold a string either way: an optional "public_ip: null" fails with "unit value" rather than
// counting as missing.
Result<std::string, std::string> read_text(const Value& map, const char* key, bool required) {
  const Value* v = map.find(key);
  if (!v) {
    if (required) return Err{fmt::format("missing field `{}`", key)};
    return std::string();
  }
  const Value& u = v->untagged();
  if (!u.is_string()) return Err{fmt::format("invalid type: {}, expected a string", kind_text(u))};
  return u.as_string();
}

// The pointer returned refers into the caller's tree, so it must not outlive it; `name` serves the
// error text alone.
Result<const Value*, std::string> as_struct(const Value& v, const char* name) {
  const Value& u = v.untagged();
  if (!u.is_mapping()) return Err{fmt::format("invalid type: {}, expected struct {}", kind_text(u), name)};
  return &u;
}

}  // namespace

Result<PluginNetworkConfig, std::string> network_config_from_yaml(const Value& mapping) {
  PluginNetworkConfig net;
  const Value& root = mapping.untagged();
  // An empty section is valid and leaves every field at its default.
  if (root.is_null()) return net;
  if (!root.is_mapping()) return Err{fmt::format("invalid type: {}, expected a map", kind_text(root))};
  auto ip = read_text(root, "public_ip", false);
  if (!ip) return Err{ip.error()};
  net.public_ip = std::move(*ip);
  auto ip6 = read_text(root, "public_ipv6", false);
  if (!ip6) return Err{ip6.error()};
  net.public_ipv6 = std::move(*ip6);
  // Without a tcp key the default TcpConfig stays, but once the key is there it must be a mapping
  // with a listen_addr; a null tcp is an error, unlike a null tls or udp.
  if (const Value* tcp_v = root.find("tcp")) {
    auto tcp = as_struct(*tcp_v, "TcpConfig");
    if (!tcp) return Err{tcp.error()};
    auto addr = read_text(**tcp, "listen_addr", true);
    if (!addr) return Err{addr.error()};
    net.tcp.listen_addr = std::move(*addr);
    if (const Value* tls_v = (*tcp)->find("tls"); tls_v && !tls_v->untagged().is_null()) {
      auto tls = as_struct(*tls_v, "TlsConfig");
      if (!tls) return Err{tls.error()};
      auto cert = read_text(**tls, "cert", true);
      if (!cert) return Err{cert.error()};
      auto key = read_text(**tls, "key", true);
      if (!key) return Err{key.error()};
      // Set once both texts have been read, so tls never holds a cert without its key field.
      net.tcp.tls = TlsConfig{std::move(*cert), std::move(*key)};
    }
  }
  if (const Value* udp_v = root.find("udp"); udp_v && !udp_v->untagged().is_null()) {
    auto udp = as_struct(*udp_v, "UdpConfig");
    if (!udp) return Err{udp.error()};
    auto addr = read_text(**udp, "listen_addr", true);
    if (!addr) return Err{addr.error()};
    net.udp = UdpConfig{std::move(*addr)};
  }
  return net;
}

// Sets its keys in the mapping it is given, which the caller provides; no path here returns an
// error.
Result<void, std::string> global_config_to_yaml(const PluginNetworkConfig& net, Value& mapping) {
  mapping.set("public_ip", Value::string(net.public_ip));
  mapping.set("public_ipv6", Value::string(net.public_ipv6));
  Value tcp = Value::mapping();
  tcp.set("listen_addr", Value::string(net.tcp.listen_addr));
  if (net.tcp.tls) {
    Value tls = Value::mapping();
    tls.set("cert", Value::string(net.tcp.tls->cert));
    tls.set("key", Value::string(net.tcp.tls->key));
    tcp.set("tls", std::move(tls));
  } else {
    // An explicit null, not a skipped key, so that a tls value already in the caller's tree does
    // not survive under tcp.
    tcp.set("tls", Value::null());
  }
  mapping.set("tcp", std::move(tcp));
  if (net.udp) {
    Value udp = Value::mapping();
    udp.set("listen_addr", Value::string(net.udp->listen_addr));
    mapping.set("udp", std::move(udp));
  } else {
    mapping.set("udp", Value::null());
  }
  return {};
}

}  // namespace ostrivel::sdk::network
