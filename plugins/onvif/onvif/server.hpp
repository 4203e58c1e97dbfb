#pragma once
// The Hello announcer: with `server.enable`, the devices of its announcement table are made
// known at a fixed interval by WS-Discovery Hello messages, multicast from the discovery port.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/cancellation.hpp"
#include "onvif/config.hpp"
#include "onvif/discovery.hpp"

namespace plugin_onvif {

struct OnvifAnnouncement {
  std::string endpoint;  // a UUID
  std::string name;
  std::string ip;
  std::uint16_t port = 0;
};

// Where the Hellos go and where they come from. Receivers of WS-Discovery listen on the group's
// port and may take the sender's port for the service's own, so Hellos leave from that port on
// the group; a test points both at loopback ports of its own. Only a multicast destination
// joins the group.
struct HelloTarget {
  std::string group = std::string(kDiscoveryGroup);
  std::uint16_t port = kDiscoveryPort;
  std::string bind_address = "0.0.0.0";
  std::uint16_t bind_port = kDiscoveryPort;
};

// The Hello of one announcement, with `message_uuid` as its MessageID's UUID.
std::string build_hello(const OnvifAnnouncement& a, std::string_view message_uuid);

class OnvifServer {
 public:
  OnvifServer(ServerSettings settings, HelloTarget target = {});
  void announce(std::string key, OnvifAnnouncement a);
  // Starts the announce loop once (a second start does nothing until stop); it ends with the
  // token or the stop.
  boost::asio::awaitable<void> start(ostrivel::async::CancellationToken token);
  void stop();

 private:
  ServerSettings settings_;
  HelloTarget target_;
  std::mutex mu_;
  std::map<std::string, OnvifAnnouncement> table_;
  std::atomic<bool> running_{false};
  ostrivel::async::CancellationToken loop_;
};

}  // namespace plugin_onvif
