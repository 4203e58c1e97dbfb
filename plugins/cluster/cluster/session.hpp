#pragma once
// The cluster's stream state (stream sessions, routes, each node's streams) and the handling of
// nodes that leave the cluster.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "cluster/records.hpp"
#include "cluster/sync.hpp"
#include "cluster/table.hpp"

namespace plugin_cluster {

struct StreamRoute {
  std::string stream_path;
  std::string node_id;
  std::string node_addr;
  std::uint64_t count = 0;
  SysTime created_at{};
  SysTime expires_at{};
};

struct ClusterState {
  Table<std::string, StreamSessionRecord> sessions;
  Table<std::string, StreamRoute> routes;
  Table<std::string, std::vector<std::string>> node_streams;
  std::chrono::seconds route_ttl{60};
};

class RelayManager;

// Clears a departed node's traces: its relay sessions, routes, stream list and its place in
// every stream session.
void handle_node_offline(const NodeOfflineEvent& e, ClusterState& state, RelayManager* relay);

boost::asio::awaitable<void> node_offline_task(std::shared_ptr<OfflineReceiver> rx, std::shared_ptr<ClusterState> state,
                                               std::shared_ptr<RelayManager> relay,
                                               ostrivel::async::CancellationToken cancel);

}  // namespace plugin_cluster
