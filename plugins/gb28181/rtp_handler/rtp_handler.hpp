#pragma once
// The media side of the GB28181 plugin: hands out one local RTP port per media session from the
// configured range, runs the session's receiver (UDP, TCP passive, or TCP active towards the
// device), and turns every packet into published frames. Each session's receiver and processing
// run on one thread of the handler's own pool, so sessions proceed in parallel and share no
// lock on their packet path. Media is taken only from the device's addresses.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "rtp_handler/media_budget.hpp"
#include "sdk/services/stream_manager.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181::session {
class SessionManager;
}

namespace plugin_gb28181::rtp_handler {

using ostrivel::codec::MediaError;
using sip::Endpoint;
using sip::MediaTransport;

struct RtpHandlerOptions {
  // Threads that receive and process media (0: chosen from the CPUs).
  unsigned threads = 0;
  // An allocation that has no session record and has received nothing for this long is released.
  std::chrono::seconds silence_timeout{300};
  // How often silent allocations are looked for.
  std::chrono::seconds sweep_period{30};
  // Address the receivers bind to.
  boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
  // What the sessions devices open with their own INVITEs may hold for reassembly, in all and
  // per source address (a total of 0: none).
  MediaBudget::Limits device_media;
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

// Counters of one session's media, for tests and benchmarks.
struct RtpSessionStats {
  std::uint64_t packets = 0;       // accepted and processed
  std::uint64_t refused = 0;       // from an address that is not the device's
  std::uint64_t malformed = 0;     // rejected by the RTP parse
  std::uint64_t frames = 0;        // frames handed to the publisher
  std::uint64_t published = 0;     // frames the publisher took
};

class RtpHandler final : public sip::RtpPorts, public std::enable_shared_from_this<RtpHandler> {
 public:
  // Fails when the range is empty, inverted or starts at port 0.
  static ostrivel::Result<std::shared_ptr<RtpHandler>, std::string> create(
      std::shared_ptr<session::SessionManager> sessions, std::shared_ptr<ostrivel::sdk::StreamManager> streams,
      std::uint16_t port_min, std::uint16_t port_max, ostrivel::async::CancellationToken shutdown,
      RtpHandlerOptions options = {});
  ~RtpHandler() override;

  // sip::RtpPorts. allocate_port binds the port for the session's receiver before it returns,
  // so that no other session or process can take it in between; TCP active takes no port (0).
  boost::asio::awaitable<ostrivel::Result<std::uint16_t, MediaError>> allocate_port(std::string session_id,
                                                                                    MediaTransport transport) override;
  boost::asio::awaitable<ostrivel::Result<std::uint16_t, MediaError>> allocate_port_from(
      std::string session_id, MediaTransport transport, boost::asio::ip::address peer) override;
  boost::asio::awaitable<void> release_session(std::string session_id) override;
  // Connects to the device for a TCP active session that has no receiver yet; ignored otherwise.
  void start_tcp_active_receiver(const std::string& session_id, const Endpoint& device_rtp) override;

  // Runs until the shutdown token fires, releasing silent allocations on the way; then stops
  // every receiver.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  // One sweep: releases allocations without a session that were silent for the time-out.
  boost::asio::awaitable<std::vector<std::string>> release_silent();

  bool is_tcp_connected(const std::string& session_id) const;
  std::optional<std::uint16_t> port_of(const std::string& session_id) const override;
  std::size_t allocated_ports() const;
  std::size_t receivers() const;
  std::optional<RtpSessionStats> stats(const std::string& session_id) const;
  std::uint16_t port_min() const { return min_; }
  std::uint16_t port_max() const { return max_; }
  // Null when the total is 0.
  const std::shared_ptr<MediaBudget>& device_media_budget() const { return device_budget_; }

  struct Media;
  struct Pool;

 private:
  RtpHandler(std::shared_ptr<session::SessionManager> sessions, std::shared_ptr<ostrivel::sdk::StreamManager> streams,
             std::uint16_t port_min, std::uint16_t port_max, ostrivel::async::CancellationToken shutdown,
             RtpHandlerOptions options);
  boost::asio::awaitable<ostrivel::Result<std::uint16_t, MediaError>> allocate(
      std::string session_id, MediaTransport transport, std::optional<boost::asio::ip::address> peer);
  boost::asio::awaitable<void> wait_finished(const std::shared_ptr<Media>& m);
  void end_receiver(const std::shared_ptr<Media>& m);
  // The session's hold of the devices' budget; told on the session's own loop when it gives way.
  MediaBudget::Hold budget_hold(const std::shared_ptr<Media>& m, const boost::asio::ip::address& peer);

  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ostrivel::sdk::StreamManager> streams_;
  std::uint16_t min_, max_;
  ostrivel::async::CancellationToken shutdown_;
  RtpHandlerOptions options_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<MediaBudget> device_budget_;

  mutable std::mutex mu_;  // guards the tables below; never held across a wait
  std::unordered_map<std::string, std::shared_ptr<Media>> media_;
  std::set<std::uint16_t> ports_;
  std::uint16_t next_port_;
};

}  // namespace plugin_gb28181::rtp_handler
