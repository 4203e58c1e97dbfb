#pragma once
// One session's media state inside the RTP handler. Everything but the atomics is touched only
// on the session's own event loop (`ex`).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log_repeats.hpp"
#include "sdk/network/accept_loop.hpp"
#include "rtp_handler/processor.hpp"
#include "rtp_handler/publish.hpp"
#include "rtp_handler/rtp_handler.hpp"

namespace plugin_gb28181::rtp_handler {

struct RtpHandler::Media {
  Media(std::string session_id, MediaTransport t, std::uint16_t p, boost::asio::any_io_executor e,
        std::shared_ptr<session::SessionManager> sm, std::shared_ptr<ostrivel::sdk::StreamManager> streams,
        ostrivel::async::CancellationToken global, std::function<std::chrono::steady_clock::time_point()> now)
      : id(std::move(session_id)), transport(t), port(p), ex(std::move(e)), sessions(sm), shutdown(std::move(global)),
        clock(std::move(now)), ps(id), pub(id, std::move(sm), std::move(streams)), created(clock()), last_packet_ns(0) {}

  const std::string id;
  const MediaTransport transport;
  const std::uint16_t port;
  const boost::asio::any_io_executor ex;
  const std::shared_ptr<session::SessionManager> sessions;
  ostrivel::async::CancellationToken token;     // this session's own
  ostrivel::async::CancellationToken shutdown;  // the plugin's
  const std::function<std::chrono::steady_clock::time_point()> clock;

  std::atomic<bool> running{false};
  std::atomic<bool> finished{true};
  std::atomic<bool> tcp_connected{false};

  // On `ex` only.
  std::optional<boost::asio::ip::udp::socket> udp;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // handed to accept_loop when the receiver starts
  std::shared_ptr<ostrivel::sdk::network::AcceptLoop> accept_loop;
  std::optional<boost::asio::ip::tcp::socket> tcp;
  std::optional<boost::asio::steady_timer> ticker;
  PsSessionState ps;
  PublisherEntry pub;
  std::vector<AVFrame> frames;
  std::optional<boost::asio::ip::address> device_ip;
  std::uint64_t failed_logs = 0, slow_logs = 0;
  // What anyone may send to the port (packets from another address, bytes that are no RTP):
  // each kind written once, then counted, the count at most once a minute. Taken by the
  // receiver and by the TCP accepts.
  std::mutex input_mu;
  ostrivel::RepeatLog input_lines{std::chrono::seconds(60)};

  const std::chrono::steady_clock::time_point created;
  // Time of the last accepted packet (steady clock, nanoseconds since its epoch; 0 for none).
  std::atomic<std::int64_t> last_packet_ns;
  std::atomic<std::uint64_t> packets{0}, refused{0}, malformed{0}, frame_count{0}, published{0};

  // Closes whatever the receiver waits on; posted to `ex`.
  void close_all();
};

// Receivers, run on the session's loop; each sets `finished` when it ends.
boost::asio::awaitable<void> run_udp_receiver(std::shared_ptr<RtpHandler::Media> m);
boost::asio::awaitable<void> run_tcp_passive_receiver(std::shared_ptr<RtpHandler::Media> m);
boost::asio::awaitable<void> run_tcp_active_receiver(std::shared_ptr<RtpHandler::Media> m, Endpoint device);
// The per-packet step: parse, sender check, demultiplex, publish.
void handle_rtp_packet(RtpHandler::Media& m, const Endpoint& source, std::span<const std::uint8_t> data);

}  // namespace plugin_gb28181::rtp_handler
