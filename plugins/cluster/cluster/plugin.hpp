/*
 * Ties the parts of one cluster node to the host's plugin interface and shares them by pointer.
 * The stream table exists from construction, while the sync, relay, transport, allocation,
 * redirect and hook pointers start out null. The inline setters only store their argument, so a
 * new link, secret or configuration takes effect where those members are next read.
 */
#pragma once
// The cluster plugin: node sync, allocation, redirect advice, stream hooks and relays, and the
// /cluster API. Node-to-node posts check the secret of OSTRIVEL_CLUSTER_SECRET when it is set.
#include <memory>
#include <string>

#include "cluster/allocation.hpp"
#include "cluster/config.hpp"
#include "cluster/hooks.hpp"
#include "cluster/relay.hpp"
#include "cluster/session.hpp"
#include "cluster/sync.hpp"
#include "cluster/transport.hpp"
#include "sdk/plugin/plugin.hpp"

namespace plugin_cluster {

class ClusterPlugin : public ostrivel::sdk::Plugin {
 public:
  ClusterPlugin();
  ostrivel::sdk::PluginMetadata metadata() const override;
  std::string_view name() const override { return "cluster"; }
  ostrivel::sdk::PluginState state() const override { return state_; }
  boost::asio::awaitable<ostrivel::sdk::PluginResult> init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                           std::shared_ptr<ostrivel::config::ConfigLoader> config) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> start(ostrivel::async::CancellationToken token) override;
  boost::asio::awaitable<ostrivel::sdk::PluginResult> stop() override;
  ostrivel::sdk::PluginResult on_config_update(const nlohmann::json& config) override;
  void register_http_handlers(std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> server) override;
  void set_engine_context(ostrivel::sdk::EngineContext context) override { guard_ = context.access_guard(); }

  const ClusterConfig& config() const { return config_; }
  // Replaces all five sections at once and checks nothing. A RelayManager built earlier keeps its
  // own copy of the release delay: going from 10 to 20 here leaves its release_delay() at 10.
  void set_config(ClusterConfig c) { config_ = std::move(c); }
  // The wire towards other nodes (tests put a fake here before start).
  void set_link(std::shared_ptr<NodeLink> link) { link_ = std::move(link); }
  void set_secret(std::string secret) { secret_ = std::move(secret); }
  const std::shared_ptr<ClusterState>& cluster_state() const { return state_table_; }
  // Null until a manager is assigned. The reference is to the member itself, so a caller that must
  // keep the manager alive copies the pointer.
  const std::shared_ptr<SyncManager>& sync_manager() const { return sync_; }
  const std::shared_ptr<AllocationManager>& allocation_manager() const { return allocation_; }
  const std::shared_ptr<RedirectManager>& redirect_manager() const { return redirect_; }
  const std::shared_ptr<RelayManager>& relay_manager() const { return relay_; }

 private:
  // A plain ClusterConfig{} would have an empty server id and zero heartbeat and sync intervals.
  ClusterConfig config_ = ClusterConfig::builtin();
  // Shared ownership lets the hooks, the API context and the offline task, which take this pointer
  // too, keep the table alive after the plugin is gone.
  std::shared_ptr<ClusterState> state_table_ = std::make_shared<ClusterState>();
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager_;
  std::shared_ptr<ostrivel::sdk::http::HttpRegistrar> registrar_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
  std::shared_ptr<SyncManager> sync_;
  std::shared_ptr<RelayManager> relay_;
  std::shared_ptr<TransportManager> transport_;
  std::shared_ptr<AllocationManager> allocation_;
  std::shared_ptr<RedirectManager> redirect_;
  std::shared_ptr<ClusterHooks> hooks_;
  std::shared_ptr<NodeLink> link_;
  std::string secret_;
  bool secret_set_ = false;
  ostrivel::sdk::PluginState state_ = ostrivel::sdk::PluginState::Created;
};

// Makes both node copies equal to the node table.
void refresh_node_copies(const SyncManager& sync, AllocationManager& allocation, RedirectManager& redirect);

}  // namespace plugin_cluster
