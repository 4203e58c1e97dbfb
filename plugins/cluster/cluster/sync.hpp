#pragma once
// Node sync: this node's table of cluster nodes, heartbeats to the seeds, and the liveness
// check that moves silent nodes through Suspect to removal with an offline event.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "cluster/broadcast.hpp"
#include "cluster/config.hpp"
#include "cluster/records.hpp"
#include "cluster/table.hpp"

namespace plugin_cluster {

struct NodeOfflineEvent {
  std::string server_id;
  std::string address;
  std::string reason;
};

// A broadcast of offline events; each receiver keeps at most 64 and counts what it lost.
using OfflineReceiver = BroadcastReceiver<NodeOfflineEvent>;
class OfflineChannel : public BroadcastChannel<NodeOfflineEvent> {
 public:
  static constexpr std::size_t kCapacity = 64;
  OfflineChannel() : BroadcastChannel<NodeOfflineEvent>(kCapacity) {}
};

std::string quic_address_of(const std::string& address);
// The host part of a seed entry: after its first "@", or the whole entry.
std::string seed_host(const std::string& seed);

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  explicit SyncManager(const SyncConfig& c, std::string secret = {});

  // Spawns the heartbeat, node-state and report tasks on `ex`.
  void start(const boost::asio::any_io_executor& ex);
  void stop();
  bool running() const { return running_.load(); }

  // False (and nothing stored) for a summary that names this node itself.
  bool register_node(ServerSummary s);
  std::vector<ServerSummary> get_all_nodes() const { return nodes_->values(); }
  std::size_t node_count() const { return nodes_->size(); }
  std::optional<ServerSummary> local_summary() const { return nodes_->get(server_id_); }
  std::shared_ptr<OfflineReceiver> subscribe_offline() { return offline_->subscribe(); }

  // One liveness pass (the node-state task's cycle), at `now_ms`.
  void check_nodes(std::int64_t now_ms);
  // One heartbeat cycle: refresh the local entry, post it to every seed.
  boost::asio::awaitable<void> heartbeat_once();

  const std::string& server_id() const { return server_id_; }
  std::chrono::milliseconds request_bound() const;

 private:
  boost::asio::awaitable<void> heartbeat_task();
  boost::asio::awaitable<void> state_task();
  boost::asio::awaitable<void> report_task();

  std::string server_id_;
  std::string address_;
  std::string grpc_addr_;
  std::string quic_addr_;
  std::vector<std::string> seed_servers_;
  std::chrono::seconds heartbeat_interval_;
  std::chrono::seconds sync_interval_;
  std::chrono::seconds heartbeat_ttl_;
  std::uint32_t suspect_threshold_;
  std::uint32_t offline_threshold_;
  std::string secret_;
  std::shared_ptr<Table<std::string, ServerSummary>> nodes_ = std::make_shared<Table<std::string, ServerSummary>>();
  Table<std::string, std::uint32_t> failure_counts_;
  std::shared_ptr<OfflineChannel> offline_ = std::make_shared<OfflineChannel>();
  std::atomic<bool> running_{false};
  ostrivel::async::CancellationToken stop_token_;
};

}  // namespace plugin_cluster
