/*
 * Builds the list of addresses a configuration would open and compares two such lists, to tell
 * whether a change would stop the next start. next_start_reading supplies the sections,
 * gather_listeners hands each one to its add_ function, and these append either a Listener or a
 * fault. judge_listeners and listener_warnings then look only at what differs between `next` and
 * `before`, first in the configuration alone and then on the system, through the `bind` callback
 * and the socket tables under /proc. Listeners are matched between the two lists by their `field`
 * text, so that text has to stay the same for one setting from one gathering to the next.
 */
#include "main/listeners.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <utility>

#include "base/strings.hpp"
#include "config/unified.hpp"
#include "http/config.hpp"
#include "main/listen_addr.hpp"
#include "main/local_ip.hpp"
#include "main/plugin_passes.hpp"
#include "sdk/network/bind.hpp"
#include "yaml/json.hpp"

#include "gb28181/config.hpp"
#include "onvif/config.hpp"
#include "rtmp/plugin.hpp"
#include "rtsp/plugin.hpp"
#include "srt/config.hpp"
#include "webtransport/config.hpp"

namespace ostrivel::main_app {
namespace {

namespace ip = boost::asio::ip;

std::string endpoint_text(const ip::address& a, std::uint16_t port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : fmt::format("{}:{}", a.to_string(), port);
}

ip::address plain(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Linux lets an unspecified IPv6 listener take the IPv4 addresses too unless bindv6only is set.
bool dual_stack() {
  // Read once and kept for the life of the process. A file that cannot be read counts as
  // dual-stack, the stricter answer: [::] then clashes with IPv4 listeners too.
  static const bool on = [] {
    std::ifstream f("/proc/sys/net/ipv6/bindv6only");
    int v = 0;
    return !(f >> v) || v == 0;
  }();
  return on;
}

bool ips_meet(ip::address a, ip::address b) {
  a = plain(a);
  b = plain(b);
  if (a == b) return true;
  if (a.is_v4() == b.is_v4()) return a.is_unspecified() || b.is_unspecified();
  const ip::address& v6 = a.is_v6() ? a : b;
  return v6.is_unspecified() && dual_stack();
}

// A single port is stored as a range of one, `first` equal to `last`, so listeners_meet needs one
// overlap test for both kinds. `words` keeps its placeholders until `with` fills them after a
// failed bind.
Listener port_listener(std::string owner, std::string field, Transport t, ip::address a, std::uint16_t port,
                       std::string words) {
  return Listener{std::move(owner), std::move(field), t, a, port, port, false, std::move(words), false};
}

void add_rtmp(const nlohmann::json& j, GatheredListeners& out) {
  // A section the reader refuses leaves the plugin on its defaults.
  plugin_rtmp::RtmpPluginConfig config = plugin_rtmp::RtmpPluginConfig::defaults();
  if (auto c = plugin_rtmp::RtmpPluginConfig::from_json(j)) config = std::move(c).value();
  // An address that does not read keeps the listener off; it opens nothing.
  auto ep = plugin_rtmp::parse_rtmp_listen_addr(config.network.tcp.listen_addr);
  if (!ep) {
    out.faults.push_back({"rtmp.tcp.listen_addr",
                          fmt::format("invalid value for `tcp.listen_addr`: {}; RTMP stays off", ep.error())});
    return;
  }
  out.listeners.push_back(port_listener("rtmp", "rtmp.tcp.listen_addr", Transport::Tcp, ep->address(), ep->port(),
                                        "Failed to bind RTMP server to {addr}: {why}"));
}

void add_rtsp(const nlohmann::json& j, GatheredListeners& out) {
  // As for RTMP, a section that does not read is judged on the plugin's defaults, so its default
  // address still takes part in clashes.
  plugin_rtsp::RtspPluginConfig config = plugin_rtsp::RtspPluginConfig::defaults();
  if (auto c = plugin_rtsp::RtspPluginConfig::from_json(j)) config = std::move(c).value();
  auto ep = plugin_rtsp::resolve_listen_addr(config.network.tcp.listen_addr);
  if (!ep) {
    out.faults.push_back({"rtsp.tcp.listen_addr",
                          fmt::format("invalid value for `tcp.listen_addr`: {}; RTSP stays off", ep.error())});
    return;
  }
  out.listeners.push_back(port_listener("rtsp", "rtsp.tcp.listen_addr", Transport::Tcp, ep->address(), ep->port(),
                                        "Failed to bind RTSP server to {addr}: {why}"));
  // The pairs a UDP player is given, on the address the player reached.
  if (config.udp_port_min <= config.udp_port_max)
    out.listeners.push_back(Listener{"rtsp", "rtsp.udp_port_min-udp_port_max", Transport::Udp, ep->address(),
                                     config.udp_port_min, config.udp_port_max, true, {}, false});
}

void add_srt(const nlohmann::json& j, GatheredListeners& out) {
  auto c = plugin_srt::SrtPluginConfig::from_json(j);
  // Only a section that reads and turns SRT off is left out. One that does not read goes on below
  // with the address of a default-built config.
  if (c && !c->enable) return;
  const std::string text = c ? c->listen_addr : plugin_srt::SrtPluginConfig{}.listen_addr;
  auto ep = sdk::network::read_listen_addr(text);
  if (!ep) {
    out.faults.push_back({"srt.listen_addr", "Invalid SRT listen address: " + ep.error()});
    return;
  }
  out.listeners.push_back(port_listener("srt", "srt.listen_addr", Transport::Udp, ep->address(), ep->port(),
                                        "Failed to bind SRT server to {addr}: {why}"));
}

void add_webtransport(const nlohmann::json& j, GatheredListeners& out) {
  auto c = plugin_webtransport::read_webtransport_config(j);
  // A section that does not read keeps the server off.
  if (!c || !c->enable) return;
  auto ep = sdk::network::read_listen_addr(c->listen_addr);
  if (!ep) {
    out.faults.push_back({"webtransport.listen_addr", "Invalid listen address: " + ep.error()});
    return;
  }
  out.listeners.push_back(port_listener("webtransport", "webtransport.listen_addr", Transport::Udp, ep->address(),
                                        ep->port(), "Failed to create endpoint: {why} ({addr})"));
  // This flag moves the listener from the bind check of judge_listeners to listener_warnings: an
  // address in use gives a warning and not a refusal. Clashes with other listeners are still
  // refused.
  out.listeners.back().start_survives = true;
  out.listeners.back().door = "WebTransport";
}

void add_gb28181(const nlohmann::json& j, GatheredListeners& out) {
  plugin_gb28181::Gb28181Config config;
  if (auto c = plugin_gb28181::Gb28181Config::deserialize(j)) config = std::move(c).value();
  if (!config.enable) return;
  // The index is part of the field text, as in "gb28181.sip[1].port", so two SIP entries on one
  // address are seen as two places that clash. An entry with a bad LAN IP adds a fault and is
  // skipped, and the entries after it are still gathered.
  for (std::size_t i = 0; i < config.sip.size(); ++i) {
    const auto& s = config.sip[i];
    const std::string field = fmt::format("gb28181.sip[{}]", i);
    ip::address lan;
    // With no LAN IP given, the detected one is used, and loopback when the detected text is not
    // an IPv4 address. This case adds no fault.
    if (s.lan_ip.empty()) {
      boost::system::error_code ec;
      lan = ip::make_address_v4(detect_local_ip(), ec);
      if (ec) lan = ip::address_v4::loopback();
    } else {
      boost::system::error_code ec;
      lan = ip::make_address_v4(s.lan_ip, ec);
      if (ec) {
        out.faults.push_back({field + ".lan_ip", fmt::format("Invalid LAN IP {}: invalid IPv4 address syntax", s.lan_ip)});
        continue;
      }
    }
    const bool tcp = s.network == plugin_gb28181::SipNetwork::Tcp;
    out.listeners.push_back(port_listener("gb28181", field + ".port", tcp ? Transport::Tcp : Transport::Udp, lan, s.port,
                                          tcp ? "Failed to bind TCP listener to {addr}: {why}"
                                              : "Failed to bind UDP socket to {addr}: {why}"));
  }
  // Each media session takes a port of the range, over UDP or TCP as the session asks.
  if (config.rtp_port_min <= config.rtp_port_max)
    for (Transport t : {Transport::Udp, Transport::Tcp})
      out.listeners.push_back(Listener{"gb28181", "gb28181.rtp_port_min-rtp_port_max", t, ip::address_v4::any(),
                                       config.rtp_port_min, config.rtp_port_max, true, {}, false});
}

void add_onvif(const nlohmann::json& j, GatheredListeners& out) {
  auto c = plugin_onvif::read_config(j);
  if (!c || !c->enable || !c->server.enable || !c->server.discovery_enabled) return;
  // The Hello announcer's socket, on the WS-Discovery port.
  out.listeners.push_back(port_listener("onvif", "onvif.server.discovery_enabled", Transport::Udp,
                                        ip::address_v4::any(), 3702, "Failed to bind WS-Discovery socket: {why} ({addr})"));
}

void add_global(const config::GlobalConfig& g, GatheredListeners& out) {
  const std::string& text = g.common.http.listen_addr;
  auto http = http::resolve_http_listen_addr(text);
  if (http) {
    out.listeners.push_back(port_listener("global", "global.http.listen_addr", Transport::Tcp, http->address(),
                                          http->port(), "Failed to bind HTTP server to {addr}: {why}"));
  } else {
    std::string shown = text.empty() ? std::string(http::kDefaultListenAddr) : text;
    if (!shown.empty() && shown.front() == ':') shown = "0.0.0.0" + shown;
    out.faults.push_back({"global.http.listen_addr", fmt::format("Failed to bind HTTP server to {}: {}", shown, http.error())});
  }
  // An empty address means no gRPC listener, which is not a fault. Returning here also keeps
  // grpc_listen_addr to its precondition of a text that is not empty.
  if (g.common.tcp.listen_addr.empty()) return;
  // gRPC's address is read as every listener's; one that does not read ends the start.
  auto grpc = grpc_listen_addr(g);
  if (!grpc) {
    out.faults.push_back({"global.tcp.listen_addr", grpc.error()});
    return;
  }
  out.listeners.push_back(port_listener("global", "global.tcp.listen_addr", Transport::Tcp, grpc->address(),
                                        grpc->port(), "Failed to bind gRPC server to {addr}: {why}"));
}

std::string transport_text(Transport t) { return t == Transport::Tcp ? "TCP" : "UDP"; }

// The socket inodes this process holds: its own sockets are free again at the next start.
std::set<unsigned long> own_socket_inodes() {
  std::set<unsigned long> out;
  std::error_code ec;
  // Each entry is a link whose target, for a socket, reads like "socket:[12345]". The prefix is 8
  // characters and the bracket at the end one more, so of these 14 characters substr(8, 5) leaves
  // "12345". A descriptor closed while the loop runs sets `rc` and is passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rc;
    const std::string target = std::filesystem::read_symlink(e.path(), rc).string();
    if (rc || !target.starts_with("socket:[")) continue;
    if (auto n = base::parse_decimal(std::string_view(target).substr(8, target.size() - 9), ~0ul)) out.insert(*n);
  }
  return out;
}

// The UDP ports of the range `r` that another program holds (from /proc/net/udp and udp6).
std::set<std::uint16_t> udp_ports_held_in(const Listener& r) {
  std::set<std::uint16_t> held;
  // Collected once before the tables are read, so that ports this process holds, its running
  // sessions among them, do not count against the range.
  const auto own = own_socket_inodes();
  // Both tables are needed even for an IPv4 range: a dual-stack socket on [::] is listed only
  // under udp6 and still takes the IPv4 port.
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // The inode is the tenth column, so the nine before it are read only to reach it. A line
      // that does not have them all is skipped.
      if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos || own.count(inode)) continue;
      // The port is written in hexadecimal, most significant digit first: "1F90" is 8080. Unlike
      // the address, it needs no change of byte order.
      const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (port < r.first || port > r.last) continue;
      // The address as the kernel writes it: each 32-bit word in host order.
      const std::string hex = local.substr(0, colon);
      ip::address a;
      if (hex.size() == 8) {
        a = ip::address_v4(ntohl(static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16))));
      } else if (hex.size() == 32) {
        ip::address_v6::bytes_type b{};
        for (std::size_t w = 0; w < 4; ++w) {
          // No ntohl here: copying the word's own bytes into `b` restores the network order the
          // address had in the kernel's memory. Swapping first would reverse each group of four
          // bytes.
          const std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
          std::memcpy(b.data() + w * 4, &word, 4);
        }
        a = ip::address_v6(b);
      } else {
        continue;
      }
      if (ips_meet(a, r.ip)) held.insert(static_cast<std::uint16_t>(port));
    }
  }
  return held;
}

// The first held port of a range in which a session could open no pair of neighbouring ports:
// sessions skip a held port and take the next pair, so a range stops working only when every
// pair of it has a port held.
std::optional<std::uint16_t> udp_range_unusable(const Listener& r) {
  const auto held = udp_ports_held_in(r);
  if (held.empty()) return std::nullopt;
  if (r.first == r.last) return *held.begin();
  // Looks for two free neighbours, starting at any port, even or odd. In 10000-10003 with 10001
  // held, the pair 10002 and 10003 is free and the range is usable. With 10001 and 10002 held,
  // each of the three pairs has a held port, and 10001, the lowest, is returned. A range of one
  // port has no pair, so it is settled above by that port alone.
  for (std::uint32_t p = r.first; p < r.last; ++p)
    if (!held.count(static_cast<std::uint16_t>(p)) && !held.count(static_cast<std::uint16_t>(p + 1))) return std::nullopt;
  return *held.begin();
}

// Replaces the first occurrence only, and leaves the words as they are when the key is not in
// them.
void put(std::string& words, std::string_view key, const std::string& value) {
  if (auto at = words.find(key); at != std::string::npos) words.replace(at, key.size(), value);
}

std::string with(std::string words, const std::string& addr, const std::string& why) {
  put(words, "{addr}", addr);
  put(words, "{why}", why);
  return words;
}

using Clash = std::pair<std::string, std::string>;

// Returns each clashing pair once, the earlier listener first. The pointers lead into
// `g.listeners`, so `g` must outlive the result and its vector must not change meanwhile.
std::vector<std::pair<const Listener*, const Listener*>> clashes(const GatheredListeners& g) {
  std::vector<std::pair<const Listener*, const Listener*>> out;
  for (std::size_t i = 0; i < g.listeners.size(); ++i)
    for (std::size_t k = i + 1; k < g.listeners.size(); ++k) {
      const Listener& a = g.listeners[i];
      const Listener& b = g.listeners[k];
      // One range read for two transports is one place, not two.
      if (a.field == b.field) continue;
      if (listeners_meet(a, b)) out.emplace_back(&a, &b);
    }
  return out;
}

// Puts the two fields in sorted order, so a pair has the same key whichever listener was gathered
// first. Addresses are not part of the key: two fields that clashed before count as known even if
// they now clash on another port.
Clash key_of(const Listener& a, const Listener& b) {
  return a.field < b.field ? Clash{a.field, b.field} : Clash{b.field, a.field};
}

// Finds the listener of the same setting in another list. The field alone is not enough, because
// the GB28181 media range is listed twice under one field, once for UDP and once for TCP.
const Listener* same_place(const GatheredListeners& g, const Listener& l) {
  for (const auto& x : g.listeners)
    if (x.field == l.field && x.transport == l.transport) return &x;
  return nullptr;
}

}  // namespace

// A range shows its last port after the endpoint, and for IPv6 the brackets close before the first
// port: "[::]:10000-20000".
std::string Listener::address_text() const {
  if (!range) return endpoint_text(ip, first);
  return fmt::format("{}-{}", endpoint_text(ip, first), last);
}

Result<ip::tcp::endpoint, std::string> grpc_listen_addr(const config::GlobalConfig& g) {
  auto ep = sdk::network::read_listen_addr(g.common.tcp.listen_addr);
  if (!ep) return Err(fmt::format("invalid value for `tcp.listen_addr` in section 'global': {}; gRPC does not start", ep.error()));
  return *ep;
}

const std::vector<std::string>& listening_plugins() {
  // The same names as in the table of gather_listeners; a plugin that gains a listener belongs in
  // both.
  static const std::vector<std::string> names{"rtmp", "rtsp", "srt", "webtransport", "gb28181", "onvif"};
  return names;
}

GatheredListeners gather_listeners(const StartReading& reading) {
  GatheredListeners out;
  // The global listeners come first and the plugins follow in the order of the table. This order
  // decides which clash or failed bind is reported when there are several.
  add_global(reading.global, out);
  using Add = void (*)(const nlohmann::json&, GatheredListeners&);
  const std::pair<const char*, Add> plugins[] = {{"rtmp", add_rtmp}, {"rtsp", add_rtsp}, {"srt", add_srt},
                                                 {"webtransport", add_webtransport}, {"gb28181", add_gb28181},
                                                 {"onvif", add_onvif}};
  for (const auto& [name, add] : plugins) {
    if (!reading.section) break;
    auto j = reading.section(name);
    // No section means that the plugin stays off and opens nothing. A section that is not an
    // object is read as an empty one, so the plugin is judged on its defaults and is not left out.
    if (!j) continue;
    add(j->is_object() ? *j : nlohmann::json::object(), out);
  }
  return out;
}

bool listeners_meet(const Listener& a, const Listener& b) {
  if (a.transport != b.transport) return false;
  // Port 0 is a port of the system's choice, a new one for each.
  if ((!a.range && a.first == 0) || (!b.range && b.first == 0)) return false;
  // Two closed ranges are apart only when one ends before the other begins. The range 10000-20000
  // and the single port 15000 pass both tests and so overlap, as do two ranges that share just an
  // end port.
  if (a.last < b.first || b.last < a.first) return false;
  return ips_meet(a.ip, b.ip);
}

// Only `first` is tried, so this suits single ports; judge_listeners and listener_warnings skip
// ranges before they call it. An empty result means that the address could be bound at this
// moment, and nothing is kept reserved afterwards.
std::optional<std::string> try_bind(const Listener& l) {
  const bool v6 = l.ip.is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, (l.transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(l.first);
    const auto bytes = l.ip.to_v6().to_bytes();
    std::memcpy(&s6->sin6_addr, bytes.data(), bytes.size());
    // A link-local IPv6 address needs its interface, which is carried in the scope id; without it
    // the kernel refuses the bind.
    s6->sin6_scope_id = l.ip.to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(l.first);
    const auto bytes = l.ip.to_v4().to_bytes();
    std::memcpy(&s4->sin_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in);
  }
  // As the listeners bind: TCP with SO_REUSEADDR (a port in TIME_WAIT is free), UDP without.
  int one = 1;
  if (l.transport == Transport::Tcp) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::optional<std::string> why;
  // TCP goes on to listen, since with SO_REUSEADDR a bind can succeed where the listen then
  // reports the address in use. The reason is read before close, which may overwrite errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (l.transport == Transport::Tcp && ::listen(fd, 1) != 0))
    why = std::strerror(errno);
  ::close(fd);
  return why;
}

std::optional<std::pair<Listener, Listener>> first_new_clash(const GatheredListeners& next,
                                                             const GatheredListeners& before,
                                                             const std::string& first_owner) {
  std::set<Clash> had;
  for (const auto& [a, b] : clashes(before)) had.insert(key_of(*a, *b));
  // `auto` copies the pair of pointers, so the swap below changes only the order in which the two
  // are named. Full copies of the listeners are returned, and the result does not depend on the
  // life of `next`.
  for (auto [a, b] : clashes(next)) {
    if (had.count(key_of(*a, *b))) continue;
    if (b->owner == first_owner && a->owner != first_owner) std::swap(a, b);
    return std::pair<Listener, Listener>{*a, *b};
  }
  return std::nullopt;
}

std::string clash_words(const Listener& a, const Listener& b, const std::function<std::string(const Listener&)>& layer) {
  auto one = [&layer](const Listener& l) {
    return fmt::format("`{}` ({}{} {})", l.field, layer ? layer(l) + ", " : std::string(), transport_text(l.transport),
                       l.address_text());
  };
  return one(a) + " and " + one(b) + " take one address";
}

// Goes from the configuration to the system and returns the first reason found: new faults, new
// clashes, UDP ranges, then single ports. Without `bind` it stops after the clashes and touches
// neither sockets nor /proc.
std::optional<std::string> judge_listeners(const GatheredListeners& next, const GatheredListeners& before,
                                           const std::vector<Listener>& held, const std::string& first_owner,
                                           const std::function<std::optional<std::string>(const Listener&)>& bind) {
  // An address the start cannot read; one the configuration had already is not this change's.
  for (const auto& f : next.faults) {
    // Both field and text have to match. A setting that was already unreadable does not block a
    // save of something else, but a different error on the same field counts as new.
    const bool old = std::any_of(before.faults.begin(), before.faults.end(),
                                 [&](const ListenerFault& b) { return b.field == f.field && b.text == f.text; });
    if (!old) return f.text;
  }
  if (auto clash = first_new_clash(next, before, first_owner))
    return clash_words(clash->first, clash->second) + ": the next start could not open both";
  if (!bind) return std::nullopt;
  // A UDP range new to this change in which other programs hold so much that no session could
  // open its pair.
  for (const auto& l : next.listeners) {
    if (!l.range || l.transport != Transport::Udp) continue;
    // A range that did not change is not checked again, so ports other programs have taken since
    // do not block a save that has nothing to do with it.
    const Listener* was = same_place(before, l);
    if (was && was->ip == l.ip && was->first == l.first && was->last == l.last) continue;
    if (auto port = udp_range_unusable(l))
      return fmt::format("`{}` (UDP {}): UDP port {} is held by another program", l.field, l.address_text(), *port);
  }
  for (const auto& l : next.listeners) {
    // Ranges are not bound at the start, and those that `start_survives` marks are left to
    // listener_warnings. Without `bind_words` there would be no text to refuse with.
    if (l.range || l.bind_words.empty() || l.start_survives) continue;
    const Listener* was = same_place(before, l);
    // Only an address or port that differs from `before`, or a listener `before` did not have, is
    // worth a trial bind. A change of other settings in the same section does not come this far.
    if (was && was->ip == l.ip && was->first == l.first) continue;
    // What this server holds now is free again at the next start.
    if (std::any_of(held.begin(), held.end(), [&](const Listener& h) { return listeners_meet(h, l); })) continue;
    if (auto why = bind(l)) return with(l.bind_words, endpoint_text(l.ip, l.first), *why);
  }
  return std::nullopt;
}

std::vector<std::string> listener_warnings(const GatheredListeners& next, const GatheredListeners& before,
                                           const std::vector<Listener>& held,
                                           const std::function<std::optional<std::string>(const Listener&)>& bind) {
  // Takes the same steps as the single-port check of judge_listeners, for the listeners that check
  // leaves out. It gathers all the warnings and does not stop at the first.
  std::vector<std::string> out;
  if (!bind) return out;
  for (const auto& l : next.listeners) {
    if (l.range || !l.start_survives) continue;
    const Listener* was = same_place(before, l);
    if (was && was->ip == l.ip && was->first == l.first) continue;
    if (std::any_of(held.begin(), held.end(), [&](const Listener& h) { return listeners_meet(h, l); })) continue;
    if (bind(l))
      out.push_back(fmt::format("{}'s {} is held by another program: it will stay off", l.door.empty() ? l.owner : l.door,
                                l.address_text()));
  }
  return out;
}

// `global` is copied now, but `section` reads the store each time it is called. It keeps a
// reference to `unified`, which must outlive the returned reading, and its own copies of `plugin`
// and `value`.
StartReading next_start_reading(const config::UnifiedConfig& unified, const std::string& plugin,
                                const std::optional<yaml::Value>& value) {
  StartReading out;
  out.global = unified.snapshot_global_config();
  out.section = [&unified, plugin, value](const std::string& name) -> std::optional<nlohmann::json> {
    // An empty result here means that the plugin is off at the next start, either in the
    // configuration or through the environment, and gather_listeners then opens nothing for it.
    // This is tested before `value`, so saving a section does not by itself turn its plugin on.
    if (!unified.is_plugin_enabled(name)) return std::nullopt;
    std::string variable;
    if (disabled_by_env(unified.config_manager()->env(), name, variable)) return std::nullopt;
    std::optional<yaml::Value> v;
    // The value being saved takes the place of the stored item for this one plugin, which lets a
    // change be judged before it is written. The other plugins are read from the store, or without
    // it when they have no item there.
    if (name == plugin && value) {
      v = value;
    } else if (auto item = unified.load_plugin_config_from_store(name)) {
      v = unified.read_at_start(name, *item);
    } else {
      v = unified.read_at_start_without_store(name);
    }
    // No value is not the same as off: the empty object lets the plugin's reader fill in its
    // defaults, and their listeners are still judged.
    if (!v) return nlohmann::json::object();
    auto given = unified.as_started(name, *v);
    if (!given) return std::nullopt;
    auto j = yaml::to_json(*given);
    if (!j) return std::nullopt;
    return *j;
  };
  return out;
}

}  // namespace ostrivel::main_app
