/*
 * Keeps the cluster's state table in step with the local stream manager's events, and has the
 * relay manager set up a session when a subscribed stream is published on another node.
 * cluster_hooks_install takes one event at a time and awaits its handler before the next, so
 * events are applied in the order received and a slow relay set-up holds back those behind it.
 * Cancellation or a closed channel ends the loop.
 */
#include "cluster/hooks.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
namespace {
const ostrivel::Logger log{"plugin_cluster::hooks"};
}

void ClusterHooks::on_session_published(const std::string& path) {
  // Publishing here makes this node the source even if the record named another. Fields not
  // assigned below, such as subscribe_nodes, are left alone in an existing record.
  state_->sessions.upsert(
      path, [&] { return StreamSessionRecord::fresh(path); },
      [&](StreamSessionRecord& r) {
        r.source_node_id = node_id_;
        r.source_node_addr.clear();
        r.protocol = "unknown";
        r.publish_type = "publish";
        r.updated_at = now_utc();
      });
  // One clock reading serves both times of the route, so they lie exactly route_ttl apart.
  const auto now = now_utc();
  state_->routes.insert(path, StreamRoute{path, node_id_, "", 0, now, now + state_->route_ttl});
  state_->node_streams.upsert(
      node_id_, [] { return std::vector<std::string>{}; }, [&](std::vector<std::string>& l) { l.push_back(path); });
  log.info("Session published: {} (protocol: {}, type: {}, source: {})", path, "unknown", "publish", node_id_);
}

void ClusterHooks::on_session_unpublished(const std::string& path) {
  // The removed record names the node whose stream list must be cleaned, which need not be this
  // one. std::erase drops every equal entry, so a path listed twice is gone after one unpublish. A
  // second unpublish finds no record and changes nothing.
  if (auto gone = state_->sessions.remove(path)) {
    (void)state_->routes.remove(path);
    if (!gone->source_node_id.empty())
      (void)state_->node_streams.update(gone->source_node_id,
                                        [&](std::vector<std::string>& l) { std::erase(l, path); });
  }
  log.info("Session unpublished: {}", path);
}

asio::awaitable<void> ClusterHooks::on_session_subscribed(const std::string& path, const std::string& node_id) {
  // Only a published stream has a record: a player of a path nobody publishes leaves nothing
  // behind (the record is made by the publish and leaves with it).
  if (!node_id.empty()) {
    (void)state_->sessions.update(path, [&](StreamSessionRecord& r) {
      r.subscribe_nodes[node_id] = true;
      r.updated_at = now_utc();
    });
  }
  auto record = state_->sessions.get(path);
  // A relay is needed only when the source is neither this node nor the subscribing one. With this
  // node as node-1, a stream from node-2 is relayed and one from node-1 is not.
  if (record && record->source_node_id != node_id_ && record->source_node_id != node_id && relay_) {
    // The local copy keeps the relay manager alive across the awaits below.
    auto relay = relay_;
    auto s = co_await relay->get_or_create_session(path, *record);
    if (s) {
      // A session that does not become ready is logged; the subscriber recorded above stays
      // recorded.
      auto ready = co_await wait_ready(*s, ready_wait);
      if (!ready) log.error("Failed to establish relay session for {}: {}", path, ready.error());
    }
  }
  log.info("Session subscribed: {} by {}", path, node_id);
}

asio::awaitable<void> ClusterHooks::on_session_unsubscribed(const std::string& path, const std::string& node_id) {
  if (!node_id.empty()) {
    (void)state_->sessions.update(path, [&](StreamSessionRecord& r) {
      r.subscribe_nodes.erase(node_id);
      r.updated_at = now_utc();
    });
  }
  const auto executor = co_await asio::this_coro::executor;
  // Told even when node_id is empty, unlike the record above.
  if (relay_) relay_->subscriber_left(path, executor);
  log.info("Session unsubscribed: {} by {}", path, node_id);
}

asio::awaitable<void> cluster_hooks_install(std::string node_id,
                                            std::unique_ptr<ostrivel::sdk::StreamEventReceiver> events,
                                            std::shared_ptr<ClusterHooks> hooks,
                                            ostrivel::async::CancellationToken cancel) {
  using Kind = ostrivel::sdk::StreamEvent::Kind;
  using Status = ostrivel::sdk::StreamEventRecv::Status;
  // Players leaving by the thousand make the stream manager's channel overrun many times within
  // milliseconds: the first overrun is written, the next ones counted.
  ostrivel::RepeatLog lag_lines;
  for (;;) {
    // Index 0 is the cancellation, index 1 the received event.
    auto got = co_await ostrivel::async::first_of(cancel.cancelled(), events->recv());
    if (got.index() == 0) co_return;
    auto r = std::get<1>(std::move(got));
    if (r.status == Status::Closed) co_return;
    if (r.status == Status::Lagged) {
      // The lost events' streams keep what the table last said of them; the next events still count.
      lag_lines.warn(log, "Stream hooks fell behind: {} stream events lost", r.lagged);
      continue;
    }
    if (r.status != Status::Event) continue;
    switch (r.event.kind) {
      case Kind::Published: hooks->on_session_published(r.event.path); break;
      case Kind::Unpublished: hooks->on_session_unpublished(r.event.path); break;
      case Kind::Subscribed: co_await hooks->on_session_subscribed(r.event.path, node_id); break;
      case Kind::Unsubscribed: co_await hooks->on_session_unsubscribed(r.event.path, node_id); break;
    }
  }
}

}  // namespace plugin_cluster
