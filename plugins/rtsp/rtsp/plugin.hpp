#pragma once
// The RTSP plugin: an RTSP server on one TCP address. Players DESCRIBE, SETUP and PLAY (RTP
// interleaved or over UDP); encoders ANNOUNCE, SETUP and RECORD (RTP interleaved).
#include "sdk/config/key_table.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/async/cancellation.hpp"
#include "sdk/network/config.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_rtsp {

using ostrivel::Err;
using ostrivel::Result;

struct RtspPluginConfig {
  bool enable = true;
  ostrivel::sdk::network::PluginNetworkConfig network;
  bool pull_mode = false;
  bool enable_udp = true;
  uint16_t udp_port_min = 10000;
  uint16_t udp_port_max = 20000;
  // A connection that sends no request for this long outside playback and recording is
  // closed, and a UDP player that sends no keep-alive for this long is dropped (announced to
  // clients in the Session header).
  uint32_t session_timeout_secs = 60;
  // Connections served at once; the one past it is closed as soon as it is accepted.
  uint32_t max_connections = 10000;
  // Of those, what one client address may hold (0: a tenth of max_connections).
  uint32_t max_connections_per_address = 0;
  // UDP port pairs that the connections from one client address may hold together (a pair per
  // track and connection): one address cannot take the range from everyone else.
  uint32_t udp_pairs_per_address = 32;

  // The written defaults: listen address ":554" (which resolves to port 8554).
  static RtspPluginConfig defaults();
  static Result<RtspPluginConfig, std::string> from_json(const nlohmann::json& j);
  // What the start refuses of a configuration that reads (a save refuses the same): a UDP port
  // range whose minimum is above its maximum holds no port.
  Result<void, std::string> check() const;
  // The keys from_json reads its own fields under (the network part's are those of its schema).
  static const ostrivel::sdk::config::KeyTable& keys();
};

// The server settings every session gets a copy of.
struct RtspServerConfig {
  boost::asio::ip::tcp::endpoint listen_addr{boost::asio::ip::address_v4::any(), 554};
  uint16_t udp_port_min = 10000;
  uint16_t udp_port_max = 20000;
  uint32_t session_timeout_secs = 60;
  uint32_t max_connections = 10000;
  uint32_t max_connections_per_address = 0;
  uint32_t udp_pairs_per_address = 32;
  // A new connection must have sent one whole request by then; bytes that trickle in do not
  // move it.
  std::chrono::milliseconds first_request_timeout{10000};
};

// The server's one listen-address reading (sdk::network::read_listen_addr); port 554 is moved to
// 8554 (the port only, never other text). The error names the text.
Result<boost::asio::ip::tcp::endpoint, std::string> resolve_listen_addr(const std::string& text);
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

class RtspPlugin : public ostrivel::sdk::Plugin {
 public:
  RtspPlugin();
  ~RtspPlugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "rtsp"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  // Each session is a child task "RTSP:<peer>" of this work, as RTMP sessions are.
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override { work_ = std::move(work); }

  const RtspServerConfig& settings() const { return settings_; }
  // Settings for tests and embedders that skip init's configuration lookup.
  void set_settings(const RtspServerConfig& s) { settings_ = s; }
  uint16_t bound_port() const { return bound_port_.load(); }
  // Connections being served now (for tests).
  std::size_t open_connections() const;

 private:
  struct Listener;
  RtspServerConfig settings_;
  // Why the start refuses the configuration init read.
  std::optional<std::string> refused_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
  std::atomic<uint16_t> bound_port_{0};
};

}  // namespace plugin_rtsp
