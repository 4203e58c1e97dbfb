#pragma once
// Every address a start opens, gathered from the configuration as that start reads it (HTTP, gRPC
// and each plugin's listeners and port ranges that are on), and the one judgement of a change:
// two listeners on one address, an address the start could not read, or an address another
// program holds would end the next start, so a save that brings one is refused in the start's
// words.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/global.hpp"

namespace ostrivel::config {
class UnifiedConfig;
}

namespace ostrivel::main_app {

enum class Transport { Tcp, Udp };

struct Listener {
  std::string owner;  // the section: "global", "rtmp", ...
  std::string field;  // where the address is written: "rtmp.tcp.listen_addr", "rtsp.udp_port_min-udp_port_max"
  Transport transport = Transport::Tcp;
  boost::asio::ip::address ip;
  std::uint16_t first = 0;  // a port, or the first of a range (0: the system's choice, never shared)
  std::uint16_t last = 0;   // the same as `first` for a single port
  bool range = false;       // ports taken one by one as sessions come, none at the start
  // The start's own words for a bind of this address that fails, "{addr}" and "{why}" in them.
  std::string bind_words;
  // The start goes on when this one cannot be bound (the plugin shows itself failed): an address
  // another program holds is then no reason to refuse a change.
  bool start_survives = false;
  std::string door;  // how the warning of such a listener names it ("WebTransport")
  std::string address_text() const;  // "127.0.0.1:1935", "[::]:6000", "0.0.0.0:10000-20000"
};

// An address a start cannot read, in the start's words, by the field that holds it.
struct ListenerFault {
  std::string field;
  std::string text;
};

struct GatheredListeners {
  std::vector<Listener> listeners;
  std::vector<ListenerFault> faults;
};

// What one start reads: the global section, and each plugin's section as the plugin is given it
// (each value that does not read at its default) or none when the plugin stays off.
struct StartReading {
  config::GlobalConfig global;
  std::function<std::optional<nlohmann::json>(const std::string& plugin)> section;
};

// gRPC's address (`tcp.listen_addr` of the global section, not empty), read as every listener's;
// the error names the field.
Result<boost::asio::ip::tcp::endpoint, std::string> grpc_listen_addr(const config::GlobalConfig& g);

// The plugins that open listeners of their own.
const std::vector<std::string>& listening_plugins();

GatheredListeners gather_listeners(const StartReading& reading);

// Whether the two share an address: one transport, ports in common (port 0 is never shared) and
// IP addresses that meet (an unspecified address meets every address of its family, and a
// dual-stack [::] every IPv4 address too).
bool listeners_meet(const Listener& a, const Listener& b);

// Tries to bind the address with the listener's transport, then closes it; the system's reason
// when it cannot be bound.
std::optional<std::string> try_bind(const Listener& l);

// The first two listeners of `next` on one address that `before` did not have so (`first_owner`'s
// named first), as every judgement of listeners finds them: the saves' and the start's.
std::optional<std::pair<Listener, Listener>> first_new_clash(const GatheredListeners& next,
                                                             const GatheredListeners& before,
                                                             const std::string& first_owner = {});
// "`a.field` (TCP 127.0.0.1:1935) and `b.field` (TCP 127.0.0.1:1935) take one address", each
// address preceded by its layer when `layer` is given ("(file, TCP ...)").
std::string clash_words(const Listener& a, const Listener& b,
                        const std::function<std::string(const Listener&)>& layer = {});

// The refusal of a change that turns the configuration `before` into `next`, or none: a clash or
// a fault `before` did not have, or an address that changed, that this server does not hold
// (`held`) and that cannot be bound now (`bind`, try_bind in the server). `first_owner`: the
// section saved, named first in a clash.
std::optional<std::string> judge_listeners(const GatheredListeners& next, const GatheredListeners& before,
                                           const std::vector<Listener>& held, const std::string& first_owner,
                                           const std::function<std::optional<std::string>(const Listener&)>& bind);

// What a change does not stop but the next start will not do: each listener whose failure the start
// survives, new to this change, that this server does not hold and that cannot be bound now, as
// "WebTransport's 0.0.0.0:4433 is held by another program: it will stay off".
std::vector<std::string> listener_warnings(const GatheredListeners& next, const GatheredListeners& before,
                                           const std::vector<Listener>& held,
                                           const std::function<std::optional<std::string>(const Listener&)>& bind);

// What the next start reads for each plugin, from the unified configuration (the store's item
// over the file and the defaults, with the environment's overrides), with `plugin` read from
// `value` instead when one is given.
StartReading next_start_reading(const config::UnifiedConfig& unified, const std::string& plugin = {},
                                const std::optional<yaml::Value>& value = std::nullopt);

}  // namespace ostrivel::main_app
