/*
 * Ties the cluster's managers to the plugin life cycle. init() loads the configuration, start()
 * builds the managers from it and spawns the background coroutines, register_http_handlers() gives
 * the managers to the HTTP API, and stop() takes the API down and stops sync and transport. The
 * API context takes the manager pointers as they stand when it is built, so registration has to
 * follow start() to serve the managers made there. The background loops end through the
 * cancellation token passed to start().
 */
#include "cluster/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <map>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "cluster/http.hpp"
#include "cluster/quic_link.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "sdk/http/registrar.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;

namespace {
const ostrivel::Logger log{"plugin_cluster::plugin"};
constexpr std::string_view kSecretVar = "OSTRIVEL_CLUSTER_SECRET";
}  // namespace

ClusterPlugin::ClusterPlugin() {
  // getenv needs a terminated string, which data() gives here because kSecretVar views a literal.
  // A variable that is set but empty counts as not set.
  if (const char* s = std::getenv(kSecretVar.data()); s && *s) {
    secret_ = s;
    secret_set_ = true;
  }
}

ostrivel::sdk::PluginMetadata ClusterPlugin::metadata() const {
  return {"cluster", "0.1.0", "Cluster management plugin with node discovery, heartbeat detection, and load balancing",
          "Ostrivel"};
}

asio::awaitable<PluginResult> ClusterPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                 std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  state_ = PluginState::Initialized;
  stream_manager_ = std::move(manager);
  // Without a loader, or without a "cluster" section, config_ stays as it is. A section that
  // cannot be read only causes a warning, and init still succeeds.
  if (config) {
    if (auto j = config->get_plugin_config_json("cluster")) {
      auto c = read_cluster_config(*j);
      if (c) config_ = std::move(c).value();
      else log.warn("Cluster configuration ignored, keeping the built-in values: {}", c.error());
    }
  }
  log.info("Initializing cluster plugin, server_id: {}", config_.sync.server_id);
  co_return PluginResult{};
}

// Gives both managers their own copy of the node list, keyed by server id. If an id occurs twice,
// emplace keeps the first entry.
void refresh_node_copies(const SyncManager& sync, AllocationManager& allocation, RedirectManager& redirect) {
  std::map<std::string, ServerSummary> all;
  for (auto& s : sync.get_all_nodes()) {
    // The key is copied out before the record is moved into the map.
    auto id = s.server_id;
    all.emplace(std::move(id), std::move(s));
  }
  // The order matters: the first call copies the map, and the second moves it away.
  allocation.nodes().replace_all(all);
  redirect.nodes().replace_all(std::move(all));
}

asio::awaitable<PluginResult> ClusterPlugin::start(ostrivel::async::CancellationToken cancel) {
  state_ = PluginState::Running;
  log.info("Starting cluster plugin");
  auto ex = co_await asio::this_coro::executor;
  const auto& sc = config_.sync;
  if (!secret_set_) {
    log.warn("{} is not set: cluster heartbeats and server lists are taken from this host only", kSecretVar);
  }
  // Drops the manager of an earlier start, so that a restart with sync disabled or misconfigured
  // does not go on using it.
  sync_.reset();
  if (sc.enabled) {
    // Both intervals are tested before giving up, so two zeros are reported in one start. A zero
    // turns off node sync only; the rest of the plugin still starts.
    bool ok = true;
    if (sc.heartbeat_interval == 0) {
      log.error("cluster.sync.heartbeat_interval must be at least 1 second; node sync is off");
      ok = false;
    }
    if (sc.sync_interval == 0) {
      log.error("cluster.sync.sync_interval must be at least 1 second; node sync is off");
      ok = false;
    }
    if (ok) {
      sync_ = std::make_shared<SyncManager>(sc, secret_);
      sync_->start(ex);
      log.info("Cluster sync manager started, server_id: {}", sc.server_id);
    }
  }
  // A link set beforehand is used as it is; the QUIC link is only the fallback.
  auto link = link_ ? link_ : make_quic_link(ex);
  transport_ = std::make_shared<TransportManager>(sc.server_id, link);
  asio::co_spawn(ex, connect_seeds_task(sc.seed_servers, transport_), ostrivel::async::report_faults("Cluster seeds"));
  log.info("Cluster transport manager initialized");

  // A time above kMaxReleaseDelay is lowered to it, not refused. The minimum is taken on the
  // unsigned value, before it becomes a chrono duration.
  relay_ = std::make_shared<RelayManager>(
      std::chrono::seconds(std::min<std::uint64_t>(config_.relay.establish_timeout, kMaxReleaseDelay)),
      std::chrono::seconds(std::min<std::uint64_t>(config_.relay.release_delay, kMaxReleaseDelay)));
  relay_->set_transport(transport_);
  relay_->set_local_node(sc.server_id, quic_address_of(sc.address));

  allocation_ = std::make_shared<AllocationManager>(config_.allocation.ticket_ttl, config_.allocation.candidate_limit);
  allocation_->set_local_node_id(sc.server_id);

  // Only the sync manager reports nodes going offline, so without it there is nothing for this
  // task to follow.
  if (sync_) {
    asio::co_spawn(ex, node_offline_task(sync_->subscribe_offline(), state_table_, relay_, cancel),
                   ostrivel::async::report_faults("Cluster node offline"));
  }
  redirect_ = std::make_shared<RedirectManager>(config_.routing.cpu_threshold, config_.routing.bandwidth_threshold,
                                                config_.routing.subscriber_threshold);
  hooks_ = std::make_shared<ClusterHooks>(sc.server_id, state_table_, relay_);
  log.info("Cluster gRPC server initialized");
  if (stream_manager_) {
    asio::co_spawn(ex,
                   ostrivel::async::on_strand(
                       cluster_hooks_install(sc.server_id, stream_manager_->subscribe_events(), hooks_, cancel)),
                   ostrivel::async::report_faults("Cluster stream hooks"));
  }
  if (sync_) {
    // The lambda captures nothing and takes its objects as parameters, since parameters are kept
    // in the coroutine frame while captures would go with the lambda object.
    auto refresh = [](std::shared_ptr<SyncManager> sync, std::shared_ptr<AllocationManager> a,
                      std::shared_ptr<RedirectManager> r,
                      ostrivel::async::CancellationToken cancel) -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer t(executor);
      while (!cancel.is_cancelled()) {
        // Runs once before the first wait, so the managers get their node lists without a delay;
        // later the copies trail the sync manager by about two seconds at most.
        refresh_node_copies(*sync, *a, *r);
        t.expires_after(std::chrono::seconds(2));
        boost::system::error_code ec;
        auto w = co_await ostrivel::async::first_of(
            t.async_wait(asio::redirect_error(asio::use_awaitable, ec)), cancel.cancelled());
        // Index 1 is the cancellation, which ends the loop without waiting for the timer.
        if (w.index() == 1) break;
      }
    };
    asio::co_spawn(ex, ostrivel::async::on_strand(refresh(sync_, allocation_, redirect_, cancel)),
                   ostrivel::async::report_faults("Cluster node cache refresh"));
  }
  asio::co_spawn(
      ex,
      [](ostrivel::async::CancellationToken c) -> asio::awaitable<void> {
        co_await c.cancelled();
        log.info("Cluster plugin cancellation received");
      }(cancel),
      ostrivel::async::report_faults("Cluster cancellation watcher"));
  co_return PluginResult{};
}

asio::awaitable<PluginResult> ClusterPlugin::stop() {
  log.info("Stopping cluster plugin");
  // The handler goes first, so that the API is taken down before the managers behind it are
  // stopped.
  if (registrar_) registrar_->unregister_handler("cluster");
  if (sync_) sync_->stop();
  if (transport_) {
    // The local copy keeps the transport manager alive until its stop() has finished.
    auto t = transport_;
    co_await t->stop();
  }
  state_ = PluginState::Stopped;
  co_return PluginResult{};
}

PluginResult ClusterPlugin::on_config_update(const nlohmann::json& config) {
  auto c = read_cluster_config(config);
  // A configuration that cannot be read leaves the current one in place, and the call still
  // returns a default result. On success only config_ is replaced: managers built by start() are
  // not rebuilt here.
  if (!c) return PluginResult{};
  config_ = std::move(c).value();
  log.info("Cluster plugin configuration updated");
  return PluginResult{};
}

void ClusterPlugin::register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) {
  registrar_ = std::move(server);
  // A null registrar is stored too, which makes stop() skip the unregistering.
  if (!registrar_) return;
  auto ctx = std::make_shared<ClusterApiContext>();
  ctx->server_id = config_.sync.server_id;
  ctx->address = config_.sync.address;
  ctx->state = state_table_;
  ctx->sync = sync_;
  ctx->allocation = allocation_;
  ctx->redirect = redirect_;
  ctx->secret = secret_;
  ctx->guard = guard_;
  registrar_->register_handler("cluster", make_cluster_api(std::move(ctx)));
  log.info("Cluster API handler registered at /cluster/");
}

}  // namespace plugin_cluster
