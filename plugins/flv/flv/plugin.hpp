#pragma once
// The FLV plugin: WebSocket-FLV playback, FLV recording with its HTTP API, and the "/flv" routes.
// HTTP-FLV playback itself is served by the HTTP server; the plugin opens no listener.
#include "sdk/config/key_table.hpp"
#include <atomic>
#include <memory>
#include <mutex>

#include "flv/recording.hpp"
#include "sdk/network/config.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_flv {

struct FlvPluginConfig {
  bool enable = true;
  bool chunked = true;
  std::uint64_t buffer_size = 65536;
  ostrivel::sdk::network::PluginNetworkConfig network;

  // Reads a configuration object; any error makes the caller fall back to the defaults.
  static Result<FlvPluginConfig, std::string> from_json(const nlohmann::json& j);
  // The keys from_json reads its own fields under (the network part's are those of its schema).
  static const ostrivel::sdk::config::KeyTable& keys();
};

class FlvPlugin : public ostrivel::sdk::Plugin {
 public:
  FlvPlugin();
  ~FlvPlugin() override;

  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "flv"; }
  ostrivel::sdk::PluginState state() const override { return state_.load(); }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  // Ends every recording (each file is closed and its row stored) before it reports stopped.
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  void set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override;
  std::vector<ostrivel::sdk::PluginRoute> routes() override;
  void register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) override;

  const FlvPluginConfig& config() const { return config_; }
  // Where recordings go; tests point it elsewhere before the first route call.
  void set_recorder_config(FlvRecorderConfig c) { recorder_config_ = std::move(c); }

 private:
  std::shared_ptr<Recordings> recordings();

  FlvPluginConfig config_;
  FlvRecorderConfig recorder_config_;
  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  std::shared_ptr<ostrivel::sdk::RecordingDb> recording_db_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  std::shared_ptr<ostrivel::sdk::WorkHandle> work_;
  std::mutex mu_;
  std::shared_ptr<Recordings> recordings_;
  std::atomic<ostrivel::sdk::PluginState> state_{ostrivel::sdk::PluginState::Created};
};

}  // namespace plugin_flv
