/*
 * Tracks connections to other cluster nodes and the relay streams opened over them, while a
 * NodeLink does the network work. A seed entry is split into a node id and an address, parsed into
 * an endpoint and passed to connect_to_node, which records the node only once the link has
 * succeeded. open_relay_stream depends on that record and refuses a node without one. stop closes
 * the link first, then marks the records and drops them.
 */
#include "cluster/transport.hpp"

#include "base/log.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
using ostrivel::Err;

namespace {
const ostrivel::Logger log{"plugin_cluster::transport"};
const ostrivel::Logger plugin_log{"plugin_cluster::plugin"};

// Fails connect and open_stream with the reason given at construction, so a caller gets an
// ordinary error result instead of having to test for a null link. close_all has nothing to close
// and returns at once.
class UnavailableLink final : public NodeLink {
 public:
  explicit UnavailableLink(std::string reason) : reason_(std::move(reason)) {}
  asio::awaitable<TransportResult> connect(std::string, asio::ip::udp::endpoint) override { co_return Err{reason_}; }
  asio::awaitable<TransportResult> open_stream(std::string, std::string) override { co_return Err{reason_}; }
  asio::awaitable<void> close_all(std::uint64_t, std::string) override { co_return; }

 private:
  std::string reason_;
};
}  // namespace

std::shared_ptr<NodeLink> unavailable_link(std::string reason) {
  return std::make_shared<UnavailableLink>(std::move(reason));
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  const auto a = e.address();
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(e.port()) : a.to_string() + ":" + std::to_string(e.port());
}

// Takes literal addresses only; a host name is not resolved and gives nullopt, as does a missing
// port. Port 0 is accepted.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4 and the colon must follow at 5, which leaves
    // "::1" as host and "80" as port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A colon still in the host means IPv6 without brackets, such as "::1:80", where the address
    // and the port can't be told apart.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  // At most five digits keeps the sum at 99999 or below, so the range check after the loop sees
  // the true number: "70000" is refused rather than wrapped.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (text.front() == '[' && !addr.is_v6()) return std::nullopt;
  if (text.front() != '[' && !addr.is_v4()) return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<unsigned short>(p));
}

TransportManager::TransportManager(std::string server_id, std::shared_ptr<NodeLink> link)
    : server_id_(std::move(server_id)), link_(std::move(link)) {}

TransportManager::~TransportManager() { relay_frames_.close(); }

// The record's state alone does not decide: the link must also still report the connection, so a
// record left behind by a lost connection does not count as connected.
bool TransportManager::connected(const std::string& node_id) const {
  auto rec = connections_.get(node_id);
  if (!rec) return false;
  std::lock_guard lk((*rec)->mu);
  return (*rec)->state == NodeConnectionState::Connected && link_->has_connection(node_id);
}

// A node that is already connected gives success without touching the link or the record. When the
// link fails, its error is returned and no record is added.
asio::awaitable<TransportResult> TransportManager::connect_to_node(std::string node_id, asio::ip::udp::endpoint peer) {
  if (connected(node_id)) co_return TransportResult{};
  // The coroutine keeps its own reference, so the link object stays alive while the call is
  // suspended.
  auto link = link_;
  auto r = co_await link->connect(node_id, peer);
  if (!r) co_return r;
  auto rec = std::make_shared<NodeConnection>();
  rec->node_id = node_id;
  rec->addr = peer;
  rec->last_activity = now_utc();
  {
    std::lock_guard lk(rec->mu);
    rec->state = NodeConnectionState::Connected;
    rec->last_activity = now_utc();
  }
  // Inserted only when completely filled in, so a reader of the map can't find a half-built
  // record.
  connections_.insert(node_id, std::move(rec));
  log.info("Connected to node {} at {}", node_id, endpoint_text(peer));
  co_return TransportResult{};
}

// Only the presence of a record is checked, not its state; whether the connection still works is
// left to the link's answer.
asio::awaitable<TransportResult> TransportManager::open_relay_stream(std::string node_id, std::string stream_path) {
  auto rec = connections_.get(node_id);
  if (!rec) co_return Err{std::string("Node not connected")};
  auto link = link_;
  auto r = co_await link->open_stream(node_id, stream_path);
  if (!r) co_return r;
  {
    std::lock_guard lk((*rec)->mu);
    (*rec)->last_activity = now_utc();
  }
  // The key joins node and path, for example "n1:live/s1", so the same path relayed from two nodes
  // has two entries.
  relay_streams_.insert(node_id + ":" + stream_path, RelayStream{stream_path, node_id, true});
  log.info("Opened relay stream for {} from node {}", stream_path, node_id);
  co_return TransportResult{};
}

asio::awaitable<void> TransportManager::stop() {
  auto link = link_;
  co_await link->close_all(0, "shutdown");
  // Records are marked before the map is cleared, so code still holding one sees Disconnected.
  for (const auto& [id, rec] : connections_.snapshot()) {
    std::lock_guard lk(rec->mu);
    rec->state = NodeConnectionState::Disconnected;
  }
  connections_.clear();
  relay_streams_.clear();
  log.info("Transport manager stopped");
}

// Both parameters are taken by value, so the coroutine owns them and may outlive its caller. Seeds
// are tried one after another, once each; a bad or unreachable one is logged and the loop goes on.
asio::awaitable<void> connect_seeds_task(std::vector<std::string> seeds, std::shared_ptr<TransportManager> t) {
  for (const auto& entry : seeds) {
    if (entry == t->server_id()) continue;
    std::string node_id;
    std::string address;
    if (auto at = entry.find('@'); at != std::string::npos) {
      node_id = entry.substr(0, at);
      auto rest = entry.substr(at + 1);
      address = rest.substr(0, rest.find('@'));
    } else {
      address = entry;
      node_id = "node-" + entry;
      for (char& c : node_id)
        if (c == '.' || c == ':') c = '-';
    }
    auto peer = parse_socket_addr(address);
    if (!peer) {
      plugin_log.warn("Invalid seed server address: {}", entry);
      continue;
    }
    auto r = co_await t->connect_to_node(node_id, *peer);
    if (!r) plugin_log.warn("Failed to connect to seed server {}: {}", entry, r.error());
  }
}

}  // namespace plugin_cluster
