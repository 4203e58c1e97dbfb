#include "cluster/sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/time/peer_clock.hpp"
#include "http_client/client.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
namespace {
const ostrivel::Logger log{"plugin_cluster::sync"};
// Nodes announce themselves on every heartbeat, and a peer names the node it speaks for.
ostrivel::RepeatLog::Keyed& node_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
}

// ---- Helpers

std::string quic_address_of(const std::string& address) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = address.find(":8001", pos);
    if (at == std::string::npos) break;
    out.append(address, pos, at - pos);
    out += ":8002";
    pos = at + 5;
  }
  out.append(address, pos);
  return out;
}

std::string seed_host(const std::string& seed) {
  auto at = seed.find('@');
  return at == std::string::npos ? seed : seed.substr(at + 1);
}

// ---- SyncManager

SyncManager::SyncManager(const SyncConfig& c, std::string secret)
    : server_id_(c.server_id),
      address_(c.address),
      grpc_addr_(c.address),
      quic_addr_(quic_address_of(c.address)),
      seed_servers_(c.seed_servers),
      heartbeat_interval_(std::chrono::seconds(c.heartbeat_interval)),
      sync_interval_(std::chrono::seconds(c.sync_interval)),
      heartbeat_ttl_(std::chrono::seconds(c.heartbeat_ttl)),
      suspect_threshold_(c.suspect_threshold),
      offline_threshold_(c.offline_threshold),
      secret_(std::move(secret)) {}

std::chrono::milliseconds SyncManager::request_bound() const {
  // Each heartbeat ends before the next is due, so a silent seed cannot hold up the cycle.
  auto period = std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_interval_);
  auto bound = period * 8 / 10;
  if (seed_servers_.size() > 1) bound /= static_cast<long>(seed_servers_.size());
  return std::max(bound, std::chrono::milliseconds(100));
}

void SyncManager::start(const asio::any_io_executor& ex) {
  if (running_.exchange(true)) {
    log.warn("SyncManager already running");
    return;
  }
  auto local = ServerSummary::make(server_id_, address_);
  local.grpc_addr = grpc_addr_;
  local.quic_addr = quic_addr_;
  nodes_->insert(server_id_, std::move(local));
  auto self = shared_from_this();
  // Each on a strand of its own: every tick waits for its timer or the stop at once (first_of), and
  // the two branches must not complete on two runtime threads together.
  asio::co_spawn(asio::make_strand(ex), heartbeat_task(), ostrivel::async::report_faults("Cluster heartbeat"));
  asio::co_spawn(asio::make_strand(ex), state_task(), ostrivel::async::report_faults("Cluster node state"));
  asio::co_spawn(asio::make_strand(ex), report_task(), ostrivel::async::report_faults("Cluster sync report"));
  log.info("SyncManager started: server_id={}, address={}", server_id_, address_);
}

void SyncManager::stop() {
  running_.store(false);
  stop_token_.cancel();
  log.info("SyncManager stopped");
}

bool SyncManager::register_node(ServerSummary s) {
  // Another node cannot speak for this one: its own entry is kept by its own heartbeat cycle.
  if (s.server_id == server_id_) return false;
  // A peer's clock is not ours: a heartbeat dated ahead would keep the node fresh for as long as
  // its date lies in the future, and one dated far back would wrap the age the state task takes.
  // The body reader has done this for summaries that came over HTTP; any other caller's too.
  const std::int64_t now = now_ms();
  s.last_heartbeat_ms = ostrivel::base::clamp_peer_clock_ms(s.last_heartbeat_ms, now);
  s.timestamp = ostrivel::base::clamp_peer_clock_ms(s.timestamp, now);
  (void)failure_counts_.remove(s.server_id);
  auto id = s.server_id;
  // Every heartbeat of a node registers it again: the line is for a node the table did not hold.
  if (nodes_->insert(id, std::move(s)) && node_lines().first(id, "registered"))
    log.info("Node {} registered in cluster", id);
  return true;
}

namespace {
// Periodic ticks, the first at once; missed ticks are made up. False once `stop` fired.
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<bool> tick(const ostrivel::async::CancellationToken& stop) {
    timer_.expires_at(next_);
    next_ += period_;
    boost::system::error_code ec;
    auto r = co_await ostrivel::async::first_of(
        timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec)), stop.cancelled());
    co_return r.index() == 0 && !stop.is_cancelled();
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};
}  // namespace

asio::awaitable<void> SyncManager::heartbeat_task() {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  Ticker t(executor, heartbeat_interval_);
  while (co_await t.tick(stop_token_)) {
    if (!running_.load()) break;
    co_await heartbeat_once();
  }
}

asio::awaitable<void> SyncManager::heartbeat_once() {
  auto self = shared_from_this();
  static ostrivel::http_client::HttpClient client(2);
  (void)nodes_->update(server_id_, [](ServerSummary& s) {
    s.last_heartbeat_ms = now_ms();
    s.status = NodeStatus::Online;
  });
  auto local = nodes_->get(server_id_);
  if (!local) co_return;
  const std::string body = heartbeat_body(*local);
  for (const auto& seed : seed_servers_) {
    const std::string host = seed_host(seed);
    if (host == address_) continue;
    ostrivel::http_client::OutgoingRequest req;
    req.method = "POST";
    req.url = "http://" + host + "/cluster/api/heartbeat";
    req.headers.emplace_back("Content-Type", "application/json");
    if (!secret_.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret_);
    req.body = body;
    req.has_body = true;
    req.options.timeout = request_bound();
    req.options.max_body_bytes = 64 * 1024;
    // A seed answers where it was configured: its redirect would take this node's summary (and
    // the connection) to whatever host it names.
    req.options.follow_redirects = false;
    auto r = co_await client.send(std::move(req), stop_token_);
    if (!r) {
      log.debug("Heartbeat to seed {} error: {}", host, r.error());
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      auto reason = ostrivel::http_client::http_reason(r->status);
      log.warn("Heartbeat to seed {} failed: status={} {}", host, r->status,
               reason.empty() ? std::string_view("<unknown status code>") : reason);
    }
  }
}

void SyncManager::check_nodes(std::int64_t now) {
  const std::int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_ttl_).count();
  std::vector<std::string> remove;
  nodes_->for_each_mut([&](const std::string& id, ServerSummary& s) {
    if (id == server_id_) return;
    const std::int64_t age = now - s.last_heartbeat_ms;
    if (age <= ttl) {
      (void)failure_counts_.remove(id);
      if (s.status != NodeStatus::Online) {
        s.status = NodeStatus::Online;
        log.info("Node {} recovered to online status", id);
      }
      return;
    }
    const auto count = failure_counts_.upsert(id, [] { return 0u; }, [](std::uint32_t& c) { ++c; });
    if (count >= offline_threshold_) {
      s.status = NodeStatus::Offline;
      remove.push_back(id);
      log.warn("Node {} marked offline after {} failures (last heartbeat: {}ms ago)", id, count, age);
    } else if (count >= suspect_threshold_) {
      s.status = NodeStatus::Suspect;
      log.warn("Node {} marked suspect ({} failures, last heartbeat: {}ms ago)", id, count, age);
    }
  });
  for (const auto& id : remove) {
    auto gone = nodes_->remove(id);
    if (!gone) continue;
    (void)failure_counts_.remove(id);
    if (!offline_->send(NodeOfflineEvent{id, gone->address, "Heartbeat timeout"}))
      log.debug("No receivers for offline event: {}", "channel closed");
    log.info("Node {} removed from cluster (address: {})", id, gone->address);
  }
}

asio::awaitable<void> SyncManager::state_task() {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  Ticker t(executor, heartbeat_interval_);
  while (co_await t.tick(stop_token_)) {
    if (!running_.load()) break;
    check_nodes(now_ms());
  }
}

asio::awaitable<void> SyncManager::report_task() {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  Ticker t(executor, sync_interval_);
  while (co_await t.tick(stop_token_)) {
    if (!running_.load()) break;
    std::size_t total = 0, online = 0;
    for (const auto& s : nodes_->values()) {
      ++total;
      if (s.status == NodeStatus::Online) ++online;
    }
    log.debug("Cluster sync: {} total nodes, {} online", total, online);
  }
}

}  // namespace plugin_cluster
