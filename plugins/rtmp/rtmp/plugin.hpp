#pragma once
// The RTMP plugin: listens on one TCP address and runs a server session per connection.
#include "sdk/config/key_table.hpp"
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "sdk/network/config.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

struct RtmpPluginConfig {
  bool enable = true;
  uint32_t chunk_size = 4096;
  ostrivel::sdk::network::PluginNetworkConfig network;
  // Largest incoming message accepted; larger announcements close the connection.
  uint32_t max_message_size = 8 * 1024 * 1024;
  // Handshake and connect must complete, and a publisher must send something, within these.
  uint32_t handshake_timeout_ms = 10000;
  uint32_t read_timeout_ms = 30000;
  // Threads that run the sessions, each with its own event loop (0: chosen from the CPUs).
  // Sessions stay on one thread, so fan-out to many players wakes no other thread; new sessions
  // fill one loop before the next takes any (see SessionLoops).
  uint32_t session_threads = 0;
  // Sessions served at once; a further connection is closed as soon as it is accepted.
  uint32_t max_connections = 10000;
  // Of those, what one client address may hold (0: a tenth of max_connections), so that one
  // address cannot take the whole door.
  uint32_t max_connections_per_address = 0;

  static RtmpPluginConfig defaults();
  // Reads a configuration object; any error makes the caller fall back to defaults().
  static Result<RtmpPluginConfig, std::string> from_json(const nlohmann::json& j);
  // The keys from_json reads its own fields under (the network part's are those of its schema).
  static const ostrivel::sdk::config::KeyTable& keys();
};

// The server's one listen-address reading (sdk::network::read_listen_addr); the error names the text.
Result<boost::asio::ip::tcp::endpoint, std::string> parse_rtmp_listen_addr(const std::string& text);

class RtmpPlugin : public ostrivel::sdk::Plugin {
 public:
  RtmpPlugin();
  ~RtmpPlugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "rtmp"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override;
  // A changed chunk_size reaches connections made afterwards; other fields need a restart.
  ostrivel::sdk::PluginResult on_config_update(const nlohmann::json& config) override;
  bool applies_config_at_runtime() const override { return true; }
  // The top-level fields on_config_update applies while the plugin runs.
  static std::vector<std::string> runtime_config_fields() { return {"chunk_size"}; }

  const boost::asio::ip::tcp::endpoint& listen_addr() const { return addr_; }
  // The port actually bound (useful with port 0).
  uint16_t bound_port() const { return bound_port_.load(); }
  uint32_t chunk_size() const { return chunk_size_; }

 private:
  struct Listener;
  boost::asio::ip::tcp::endpoint addr_;
  uint32_t chunk_size_ = 4096;
  std::shared_ptr<std::atomic<uint32_t>> out_chunk_size_ = std::make_shared<std::atomic<uint32_t>>(4096);
  RtmpPluginConfig config_ = RtmpPluginConfig::defaults();
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::shared_ptr<Listener> listener_;
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
  std::atomic<uint16_t> bound_port_{0};
};

}  // namespace plugin_rtmp
