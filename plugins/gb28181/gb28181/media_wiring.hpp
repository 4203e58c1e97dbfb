#pragma once
// The one place where the plugin chooses its media side: the RTP port pool the SIP servers
// allocate from and the registry of media sessions, with the background tasks they need.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/async/cancellation.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181 {

struct MediaSetup {
  boost::asio::any_io_executor executor;
  std::shared_ptr<ostrivel::sdk::StreamManager> streams;
  std::uint16_t rtp_port_min = 10000;
  std::uint16_t rtp_port_max = 20000;
  ostrivel::async::CancellationToken cancel;
  // Media is taken from a device's SIP address too.
  std::shared_ptr<sip::DeviceRegistry> devices;
  // What devices' own sessions may hold for reassembly, in all (0: no bound) and per address
  // (0: a tenth).
  std::uint64_t device_media_bytes = 256ull * 1024 * 1024;
  std::uint64_t device_media_bytes_per_ip = 0;
};

struct MediaServices {
  std::shared_ptr<sip::RtpPorts> rtp;
  std::shared_ptr<sip::SessionRegistry> sessions;
  // Run by start: the task named "RTP Handler" and the detached session monitor; either may be empty.
  std::function<boost::asio::awaitable<void>()> rtp_task;
  std::function<boost::asio::awaitable<void>()> session_monitor;
};

MediaServices make_media_services(const MediaSetup& setup);

}  // namespace plugin_gb28181
