/*
 * Clears the traces of a node that went offline from the shared cluster state and the relay
 * sessions. node_offline_task reads events until the channel closes and passes them one at a time
 * to handle_node_offline.
 */
#include "cluster/session.hpp"

#include "base/log.hpp"
#include "cluster/relay.hpp"
#include "cluster/sync.hpp"

namespace plugin_cluster {

namespace {
const ostrivel::Logger log{"plugin_cluster::session"};
}

void handle_node_offline(const NodeOfflineEvent& e, ClusterState& state, RelayManager* relay) {
  log.info("Handling node offline event: {} ({})", e.server_id, e.reason);
  if (relay) (void)relay->invalidate_node(e.server_id);
  // Removing the entry yields the node's stream paths, the index by which its routes and records
  // are found; without an entry none of those change.
  auto paths = state.node_streams.remove(e.server_id);
  if (paths) {
    for (const auto& path : *paths) {
      (void)state.routes.remove(path);
      (void)state.sessions.update(path, [&](StreamSessionRecord& r) {
        // A record fed by another node keeps its source and loses just this node's marks.
        if (r.source_node_id == e.server_id) {
          r.source_node_id.clear();
          r.source_node_addr.clear();
        }
        r.subscribe_nodes.erase(e.server_id);
        r.relay_nodes.erase(e.server_id);
      });
    }
  }
  log.info("Invalidated all cache entries for node {}", e.server_id);
}

boost::asio::awaitable<void> node_offline_task(std::shared_ptr<OfflineReceiver> rx, std::shared_ptr<ClusterState> state,
                                               std::shared_ptr<RelayManager> relay,
                                               ostrivel::async::CancellationToken cancel) {
  for (;;) {
    auto item = co_await rx->recv(cancel);
    if (item.closed) co_return;
    if (item.lagged > 0) {
      // Those nodes' traces stay until they rejoin and leave again; the later events still count.
      log.warn("Node offline handling fell behind: {} events lost", item.lagged);
      continue;
    }
    if (item.event) handle_node_offline(*item.event, *state, relay.get());
  }
}

}  // namespace plugin_cluster
