#pragma once
// WS-Discovery: the Probe for network video transmitters, the reading of ProbeMatches and the
// blocking probe itself; `OnvifDiscovery` runs it off the event loops.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"

namespace plugin_onvif {

inline constexpr std::string_view kDiscoveryGroup = "239.255.255.250";
inline constexpr std::uint16_t kDiscoveryPort = 3702;

struct OnvifDeviceInfo {
  std::string ip;
  std::uint16_t port = 80;
  std::optional<std::string> uuid;
  std::vector<std::string> types;
  std::vector<std::string> scopes;
  std::vector<std::string> xaddrs;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> media_url;
  std::optional<bool> connected;
};

// The JSON object of a device; a present password is shown as "****" and credentials in the
// media URL are masked.
nlohmann::ordered_json device_info_json(const OnvifDeviceInfo& d);

// Where the probe goes and what it binds: the group in production, a loopback stub in tests.
// Only a multicast destination joins the group.
struct ProbeTarget {
  std::string destination = std::string(kDiscoveryGroup);
  std::uint16_t port = kDiscoveryPort;
  std::string bind_address = "0.0.0.0";
};

// The Probe datagram with `uuid` as the MessageID's UUID.
std::string build_probe(std::string_view uuid);
// A fresh random (version 4) UUID, lower-case with hyphens.
std::string random_uuid();

struct HostPort {
  std::string host;
  std::uint16_t port = 80;
};
// Host and port of a URL ("http://10.0.0.5:8080/onvif/device_service"); no port means the
// scheme's default (http 80, https 443, others 80); none without a host.
std::optional<HostPort> url_host_port(std::string_view url);

// The devices of a ProbeMatches answer to the Probe whose MessageID is `message_id` ("uuid:..."):
// none for junk, for other messages and for answers relating to another Probe. Elements are
// matched by their namespaces, whatever the prefixes.
std::vector<OnvifDeviceInfo> parse_probe_matches(std::string_view datagram, std::string_view message_id,
                                                 std::string_view sender_ip);

// Appends `d` unless a device with the same ip:port is there; false for a duplicate.
bool add_unique(std::vector<OnvifDeviceInfo>& devices, OnvifDeviceInfo d);

// Sends one Probe and collects answers for `timeout` (blocking). Fails only when the socket
// cannot be bound or the Probe cannot be sent. A fired `cancel` ends the wait for answers
// within half a second.
ostrivel::Result<std::vector<OnvifDeviceInfo>, std::string> probe(const ProbeTarget& target,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::optional<std::string> username,
                                                                   std::optional<std::string> password,
                                                                   ostrivel::async::CancellationToken cancel = {});

// The discovery client: one probe at a time, on a thread of its own.
class OnvifDiscovery {
 public:
  explicit OnvifDiscovery(ProbeTarget target) : target_(std::move(target)) {}
  ~OnvifDiscovery();
  // The devices found, empty after a failure (logged).
  boost::asio::awaitable<std::vector<OnvifDeviceInfo>> discover(std::chrono::milliseconds timeout,
                                                                std::optional<std::string> username,
                                                                std::optional<std::string> password,
                                                                ostrivel::async::CancellationToken cancel = {});

 private:
  ProbeTarget target_;
  std::mutex probing_;
  boost::asio::thread_pool pool_{1};
};

}  // namespace plugin_onvif
