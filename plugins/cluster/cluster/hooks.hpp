#pragma once
// The stream hooks: this node's streams in the cluster state, and relays for local players of
// streams whose source is another node.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "cluster/relay.hpp"
#include "cluster/session.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_cluster {

class ClusterHooks {
 public:
  ClusterHooks(std::string node_id, std::shared_ptr<ClusterState> state, std::shared_ptr<RelayManager> relay)
      : node_id_(std::move(node_id)), state_(std::move(state)), relay_(std::move(relay)) {}

  void on_session_published(const std::string& path);
  void on_session_unpublished(const std::string& path);
  boost::asio::awaitable<void> on_session_subscribed(const std::string& path, const std::string& node_id);
  boost::asio::awaitable<void> on_session_unsubscribed(const std::string& path, const std::string& node_id);

  const std::string& node_id() const { return node_id_; }
  // How long a subscribe waits for its relay to be ready (5 s).
  std::chrono::milliseconds ready_wait{5000};

 private:
  std::string node_id_;
  std::shared_ptr<ClusterState> state_;
  std::shared_ptr<RelayManager> relay_;
};

boost::asio::awaitable<void> cluster_hooks_install(std::string node_id,
                                                   std::unique_ptr<ostrivel::sdk::StreamEventReceiver> events,
                                                   std::shared_ptr<ClusterHooks> hooks,
                                                   ostrivel::async::CancellationToken cancel);

}  // namespace plugin_cluster
