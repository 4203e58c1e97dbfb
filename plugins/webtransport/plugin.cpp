#include "webtransport/plugin.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "webtransport/server.hpp"

namespace plugin_webtransport {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_webtransport::plugin"};

}  // namespace

ostrivel::sdk::PluginMetadata WebTransportPlugin::metadata() const {
  return {"webtransport", "1.0.0", "WebTransport streaming plugin over QUIC/HTTP3", "Ostrivel developers"};
}

asio::awaitable<PluginResult> WebTransportPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                       std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  stream_manager_ = std::move(manager);
  WebTransportConfig next;
  if (config) {
    if (auto j = config->get_plugin_config_json("webtransport")) {
      auto read = read_webtransport_config(*j);
      if (read) {
        next = std::move(read).value();
      } else {
        // Falling back to the defaults would switch a disabled server on, on every interface.
        log.error("Invalid webtransport configuration, the server stays off: {}", read.error());
        next.enable = false;
      }
    }
  }
  config_ = std::move(next);
  if (config_.enable) log.info("WebTransport plugin initialized: listen_addr={}", config_.listen_addr);
  else log.info("WebTransport plugin disabled by config");
  state_ = PluginState::Initialized;
  co_return PluginResult{};
}

asio::awaitable<PluginResult> WebTransportPlugin::start(ostrivel::async::CancellationToken token) {
  if (!config_.enable) {
    log.info("WebTransport plugin disabled");
    co_return PluginResult{};
  }
  if (!stream_manager_) co_return ostrivel::Err{ostrivel::codec::MediaError::internal("StreamManager not set")};
  // The certificate, the address and the endpoint are the task's: a failure there ends the task
  // (its own log line) while the server goes on, and shows in the plugin's status from then on.
  auto outcome = std::make_shared<ServerOutcome>();
  const auto coro_executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(coro_executor);
  ServerArgs args{config_.listen_addr,     config_.cert_file,
                  config_.key_file,        config_.max_connections,
                  config_.max_connections_per_address, config_.session_timeout};
  server_task_ = ostrivel::async::spawn(strand, run_webtransport_server(std::move(args), std::move(token), outcome),
                                        "WebTransport server");
  outcome_ = std::move(outcome);
  state_ = PluginState::Running;
  log.info("WebTransport plugin started");
  co_return PluginResult{};
}

std::optional<std::string> WebTransportPlugin::task_failure() const {
  return outcome_ ? outcome_->failure() : std::nullopt;
}

asio::awaitable<PluginResult> WebTransportPlugin::stop() {
  if (auto task = std::exchange(server_task_, std::nullopt)) {
    task->abort();
    // Its last line comes before the plugin's; bounded, a task that cannot end is left to the
    // process's end.
    auto end = ostrivel::async::on_strand(ostrivel::async::with_timeout(task->join(), std::chrono::seconds(1)));
    (void)co_await std::move(end);
  }
  state_ = PluginState::Stopped;
  log.info("WebTransport plugin stopped");
  co_return PluginResult{};
}

}  // namespace plugin_webtransport
