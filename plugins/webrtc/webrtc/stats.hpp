#pragma once
// Per-session RTP statistics, sampled from the peer connections every two seconds.
#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/peer_connection.hpp"

namespace plugin_webrtc {

struct SessionStats {
  std::string session_id;
  std::string stream_path;
  bool is_publisher = false;
  std::uint64_t outbound_packets_sent = 0;
  std::uint64_t outbound_bytes_sent = 0;
  std::uint64_t outbound_bitrate_bps = 0;
  std::uint64_t inbound_packets_received = 0;
  std::uint64_t inbound_bytes_received = 0;
  std::uint64_t inbound_bitrate_bps = 0;
  std::int64_t packets_lost = 0;
  std::uint8_t fraction_lost = 0;
  std::uint32_t jitter = 0;
  std::optional<double> rtt_ms;

  nlohmann::json to_json() const;
};

// Counters of one report; bitrates are left at 0.
SessionStats fold_stats_report(const transport::StatsReport& report);

class WebRtcStatsStore : public std::enable_shared_from_this<WebRtcStatsStore> {
 public:
  void register_session(const std::string& session_id, const std::string& stream_path, bool is_publisher,
                        std::shared_ptr<transport::PeerConnection> pc);
  void unregister_session(const std::string& session_id);
  // Told, after each sample of the session, the media it moved since the one before: received
  // by a publisher, sent by a viewer's session. Called without the store's locks.
  void watch_media(const std::string& session_id, std::function<void(std::uint64_t bytes)> moved);
  std::vector<SessionStats> snapshot() const;

  // Folds a report taken at `now_ms` into the session's row; a session unregistered meanwhile gets
  // no row. Bitrates come from the byte totals of the previous sample.
  void apply_sample(const std::string& session_id, const transport::StatsReport& report, std::uint64_t now_ms);

  // One sampling round: each registered session is asked on its own, bounded by `limit`, so a
  // connection that does not answer delays nobody else; a session still being asked is skipped.
  void sample_round(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit);

  // Samples every `period` until the store is released.
  static void start_collector(const std::shared_ptr<WebRtcStatsStore>& store, const boost::asio::any_io_executor& ex,
                              std::chrono::milliseconds period = std::chrono::seconds(2));

 private:
  struct Registration {
    std::string session_id;
    std::string stream_path;
    std::shared_ptr<transport::PeerConnection> pc;
    std::uint64_t last_bytes_sent = 0;
    std::uint64_t last_bytes_received = 0;
    std::uint64_t last_sample_ms = 0;
    bool is_publisher = false;
    bool in_flight = false;
    std::uint64_t generation = 0;  // tells a re-registration from the one a sample was started for
    std::function<void(std::uint64_t)> moved;
  };
  void finish_sample(const std::string& session_id, std::uint64_t generation);

  // Lock order: registrations_ before stats_.
  mutable std::shared_mutex reg_mu_;
  std::unordered_map<std::string, Registration> registrations_;
  mutable std::shared_mutex stats_mu_;
  std::unordered_map<std::string, SessionStats> stats_;
  std::uint64_t next_generation_ = 1;
};

std::uint64_t unix_now_ms();

}  // namespace plugin_webrtc
