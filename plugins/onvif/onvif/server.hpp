#pragma once
// The Hello announcer: with `server.enable`, the devices of its announcement table are made
// known at a fixed interval by WS-Discovery Hello messages (multicast in production; the
// destination and the bind address are parameters so tests stay on loopback).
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

// The Hello of one announcement, with `message_uuid` as its MessageID's UUID.
std::string build_hello(const OnvifAnnouncement& a, std::string_view message_uuid);

class OnvifServer {
 public:
  OnvifServer(ServerSettings settings, ProbeTarget target = {});
  void announce(std::string key, OnvifAnnouncement a);
  // Starts the announce loop once (a second start does nothing until stop); it ends with the
  // token or the stop.
  boost::asio::awaitable<void> start(ostrivel::async::CancellationToken token);
  void stop();

 private:
  ServerSettings settings_;
  ProbeTarget target_;
  std::mutex mu_;
  std::map<std::string, OnvifAnnouncement> table_;
  std::atomic<bool> running_{false};
  ostrivel::async::CancellationToken loop_;
};

}  // namespace plugin_onvif
