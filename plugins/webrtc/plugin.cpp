/*
 * Ties the WebRTC endpoints to the engine. init keeps the stream manager, the executor and the
 * parsed configuration, and register_http_handlers turns them into a peer connection factory, an
 * HTTP handler and a running statistics collector. Registration therefore needs init first;
 * without it, it logs a warning and returns. The access guard may arrive before or after the
 * handler exists, as both paths hand it on.
 */
#include "webrtc/plugin.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/http/registrar.hpp"
#include "transport/native_peer.hpp"
#include "webrtc/handler.hpp"

namespace plugin_webrtc {
namespace {
namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_webrtc::plugin"};
}  // namespace

WebRtcPlugin::WebRtcPlugin() = default;
WebRtcPlugin::~WebRtcPlugin() = default;

ostrivel::sdk::PluginMetadata WebRtcPlugin::metadata() const {
  return {"webrtc", "1.0.0",
          "WebRTC WHIP/WHEP protocol plugin for real-time streaming, on Ostrivel's own transport (libnice, OpenSSL, "
          "libsrtp2)",
          "Ostrivel"};
}

asio::awaitable<ostrivel::sdk::PluginResult> WebRtcPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                                std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  manager_ = std::move(manager);
  executor_ = co_await asio::this_coro::executor;
  std::optional<nlohmann::json> section;
  if (config) section = config->get_plugin_config_json("webrtc");
  // A null pointer stands for no loader or no "webrtc" section. Otherwise it points into the local
  // optional, so it must not be kept past init.
  config_ = read_webrtc_config(section ? &*section : nullptr);
  // The jitter buffer's bounds are reserved (nothing uses them yet): an empty range is named, and
  // the start goes on.
  if (auto ok = config_.check(); !ok) log.warn("WebRTC configuration: {}", ok.error());
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("WebRTC plugin initialized with Ostrivel's WebRTC transport; endpoints at /webrtc/");
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> WebRtcPlugin::start(ostrivel::async::CancellationToken) {
  state_ = ostrivel::sdk::PluginState::Running;
  log.info("WebRTC plugin started");
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> WebRtcPlugin::stop() {
  // Drops only this plugin's reference. The collector holds the stats store weakly and ends at its
  // next wake-up once the last owner is gone.
  handler_.reset();
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("WebRTC plugin stopped");
  co_return ostrivel::sdk::PluginResult{};
}

void WebRtcPlugin::register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) {
  if (!manager_ || !executor_) {
    log.warn("WebRTC: cannot register HTTP handlers, manager not available");
    return;
  }
  // Built once: a later registration reuses the factory with the addresses it was first given,
  // while the handler is made anew.
  if (!factory_) {
    transport::NativeTransportOptions opts;
    // A configured UDP listen address pins the host candidates to that interface.
    if (config_.network.udp) {
      const std::string& a = config_.network.udp->listen_addr;
      auto colon = a.rfind(':');
      // Cuts the port at the last colon, so "[::1]:8000" gives "[::1]" and then "::1" without its
      // brackets. ":8000" gives an empty host, which pins nothing, as do the wildcard addresses.
      std::string host = a.substr(0, colon == std::string::npos ? a.size() : colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (!host.empty() && host != "0.0.0.0" && host != "::") opts.local_addresses.push_back(host);
    }
    factory_ = std::make_shared<transport::NativePeerConnectionFactory>(*executor_, opts);
  }
  auto offers = std::make_shared<TransportOfferHandler>(factory_, work_);
  handler_ = std::make_shared<WebRtcHttpHandler>(HandlerSettings::from_config(config_), manager_, offers, *executor_);
  handler_->set_guard(guard_);
  WebRtcStatsStore::start_collector(handler_->stats(), *executor_);
  if (server) server->register_handler("webrtc", handler_);
  log.info("WebRTC handler registered at /webrtc/");
}

void WebRtcPlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  guard_ = context.access_guard();
  // A handler that is already registered gets the new guard at once; a later one takes it from
  // guard_.
  if (handler_) handler_->set_guard(guard_);
}

}  // namespace plugin_webrtc
