/*
 * Reads the "srt" configuration and runs one SrtServer from it. init() must come first: it stores
 * the stream manager and the settings, and keeps any reason not to run in refused_, which start()
 * later turns into an error. server_ is set only while a started server is held, so bound_port()
 * gives 0 before a successful start and after stop().
 */
#include "srt/plugin.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "codec/listener_failure.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "srt/server.hpp"

namespace plugin_srt {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_srt::plugin"};

}  // namespace

SrtPlugin::SrtPlugin() = default;
// Dropping the pointer would not be enough: player coroutines share ownership of the server and
// may keep it alive, so it is stopped explicitly.
SrtPlugin::~SrtPlugin() {
  if (server_) server_->stop();
}

ostrivel::sdk::PluginMetadata SrtPlugin::metadata() const {
  return {"srt", "1.0.0", "SRT protocol plugin for publishing and subscribing streams via MPEG-TS", "Ostrivel"};
}

std::uint16_t SrtPlugin::bound_port() const { return server_ ? server_->bound_port() : 0; }

// Succeeds even when the configuration is refused; the failure shows in start(). Both config_ and
// refused_ are reset first, so nothing is left from an earlier init().
asio::awaitable<ostrivel::sdk::PluginResult> SrtPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                             std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  manager_ = std::move(manager);
  config_ = SrtPluginConfig{};
  refused_.reset();
  std::optional<nlohmann::json> j;
  if (config) j = config->get_plugin_config_json("srt");
  if (j) {
    auto c = SrtPluginConfig::from_json(*j);
    if (c) {
      config_ = *c;
    } else if (SrtPluginConfig::mentions_passphrase(*j)) {
      // The defaults have no passphrase: falling back to them would run the listener unencrypted.
      refused_ = "the configuration cannot be read: " + c.error();
      log.error("SRT configuration cannot be read ({}); SRT stays off rather than run without encryption", c.error());
    } else {
      log.warn("SRT configuration ignored, using defaults: {}", c.error());
    }
  }
  // A reason found above is kept: config_ then holds only the defaults, which say nothing about
  // the passphrase that was given.
  if (!refused_)
    if (auto why = config_.start_refusal()) {
      refused_ = std::move(why);
      log.error("SRT configuration error in `passphrase`: it must be 10 to 79 bytes long; SRT stays off");
    }
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("SRT plugin initialized: listen_addr={}", config_.listen_addr);
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> SrtPlugin::start(ostrivel::async::CancellationToken token) {
  // Checked before refused_, so a bad passphrase does not fail a plugin that is switched off.
  if (!config_.enable) {
    log.info("SRT plugin disabled");
    co_return ostrivel::sdk::PluginResult{};
  }
  if (!manager_) co_return ostrivel::Err{ostrivel::codec::MediaError::internal("StreamManager not set")};
  if (refused_) {
    state_ = ostrivel::sdk::PluginState::Failed;
    co_return ostrivel::Err{ostrivel::codec::MediaError::config(*refused_)};
  }
  auto addr = complete_listen_addr(config_.listen_addr);
  if (!addr) {
    log.error("SRT server error: Invalid SRT listen address: invalid socket address syntax");
    state_ = ostrivel::sdk::PluginState::Failed;
    co_return ostrivel::Err{ostrivel::codec::bind_failure("Invalid SRT listen address: invalid socket address syntax")};
  }
  log.info("SRT server starting on {}", *addr);
  const auto executor = co_await asio::this_coro::executor;
  // Must be owned by a shared_ptr, since the server calls shared_from_this() for each player.
  // Players and feeds run on this coroutine's executor, each on its own strand.
  auto server = std::make_shared<SrtServer>(manager_, executor, token);
  SrtListenSettings settings{*addr, config_.passphrase, config_.latency_ms};
  // The largest rate a stream may have, when one is configured, sizes the sockets' buffers.
  settings.expected_bytes_per_second = config_.max_bandwidth;
  settings.max_connections = config_.max_connections;
  settings.max_connections_per_address = config_.max_connections_per_address;
  settings.first_data_timeout = std::chrono::milliseconds(config_.first_data_timeout_ms);
  settings.idle_timeout = std::chrono::milliseconds(config_.idle_timeout_ms);
  auto r = server->start(settings);
  // The server is still local here, so a failed start leaves server_ empty.
  if (!r) {
    log.error("SRT server error: io error: {}", r.error());
    state_ = ostrivel::sdk::PluginState::Failed;
    // The listener is not there: the start fails, so that no status reports SRT as running.
    co_return ostrivel::Err{ostrivel::codec::bind_failure(r.error())};
  }
  log.info("SRT server listening on {}", *addr);
  server_ = std::move(server);
  state_ = ostrivel::sdk::PluginState::Running;
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> SrtPlugin::stop() {
  // Emptied before the call, so a second stop() or the destructor finds nothing to do. The call
  // blocks until the server's thread has ended, and that thread first joins the publishers'
  // readers, which notice the stop within their receive timeout of 250 ms.
  if (auto s = std::exchange(server_, nullptr)) s->stop();
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("SRT plugin stopped");
  co_return ostrivel::sdk::PluginResult{};
}

}  // namespace plugin_srt
