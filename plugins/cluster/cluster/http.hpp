#pragma once
// The cluster API under /cluster: node heartbeats and summary lists, node and stream lists, the
// local status, allocation tickets and redirect advice.
#include <memory>
#include <string>

#include "cluster/allocation.hpp"
#include "cluster/session.hpp"
#include "cluster/sync.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace plugin_cluster {

struct ClusterApiContext {
  std::string server_id;
  std::string address;
  std::shared_ptr<ClusterState> state;
  std::shared_ptr<SyncManager> sync;
  std::shared_ptr<AllocationManager> allocation;
  std::shared_ptr<RedirectManager> redirect;
  // Node-to-node posts carry "Authorization: Bearer <secret>" when a secret is set; without
  // one they are taken from this host only, as the guard's loopback rule.
  std::string secret;
  // The server's guard: the reads of the node table, the sessions and the decisions need the
  // login when it is on (or the cluster's secret), and an allocation without the secret is an act.
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
};

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_cluster_api(std::shared_ptr<ClusterApiContext> ctx);

// Equal texts, in time that depends on the lengths only.
bool secret_matches(std::string_view given, std::string_view expected);

}  // namespace plugin_cluster
