#pragma once
// The cluster's link to other nodes. It only dials: the seed servers once at start, and a
// stream's source node for a relay. The wire itself sits behind NodeLink, so that the QUIC
// endpoint can be swapped in (and a fake used in tests).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cluster/broadcast.hpp"
#include "cluster/records.hpp"
#include "cluster/table.hpp"

namespace plugin_cluster {

using TransportResult = ostrivel::Result<void, std::string>;

class NodeLink {
 public:
  virtual ~NodeLink() = default;
  // Opens (or replaces) the connection to `node_id` at `peer`; fails with the reason.
  virtual boost::asio::awaitable<TransportResult> connect(std::string node_id, boost::asio::ip::udp::endpoint peer) = 0;
  // Opens a bidirectional relay stream for `stream_path` on the node's connection.
  virtual boost::asio::awaitable<TransportResult> open_stream(std::string node_id, std::string stream_path) = 0;
  // Closes every connection with the application code and reason.
  virtual boost::asio::awaitable<void> close_all(std::uint64_t code, std::string reason) = 0;
  // Whether the node's connection is still up (a link without that knowledge says yes).
  virtual bool has_connection(const std::string& node_id) const {
    (void)node_id;
    return true;
  }
};

// A link that cannot dial: every connect fails with `reason`.
std::shared_ptr<NodeLink> unavailable_link(std::string reason);

// "127.0.0.1:7000", "[::1]:7000".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& e);
// An IPv4 or bracketed IPv6 address with a port ("127.0.0.1:7000", "[::1]:7000"); no names.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(const std::string& text);

// What the transport knows of one remote node: the address it dialled, whether its connection
// is up, and when it was last used. The QUIC connection itself is held by the link.
enum class NodeConnectionState : std::uint8_t { Connected = 1, Disconnected = 2 };
struct NodeConnection {
  std::string node_id;
  boost::asio::ip::udp::endpoint addr;
  mutable std::mutex mu;
  NodeConnectionState state = NodeConnectionState::Disconnected;
  SysTime last_activity{};
};

// One relay stream opened towards a node; the link holds the stream itself.
struct RelayStream {
  std::string stream_path;
  std::string node_id;
  bool active = true;
};

// An item of the relay-frame channel: media for one stream path, as a media path between nodes
// would hand it out. Nothing in the cluster carries media yet; relay sessions count what comes.
struct RelayFrame {
  std::string stream_path;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::uint64_t timestamp = 0;
  std::uint8_t kind = 0;
};

class TransportManager {
 public:
  static constexpr std::size_t kRelayFrameCapacity = 1024;

  TransportManager(std::string server_id, std::shared_ptr<NodeLink> link);
  ~TransportManager();
  // A usable connection record (connected, its link still up) is reused without any traffic;
  // otherwise the node is dialled and its record replaced.
  boost::asio::awaitable<TransportResult> connect_to_node(std::string node_id, boost::asio::ip::udp::endpoint peer);
  boost::asio::awaitable<TransportResult> open_relay_stream(std::string node_id, std::string stream_path);
  boost::asio::awaitable<void> stop();
  bool connected(const std::string& node_id) const;
  std::optional<std::shared_ptr<NodeConnection>> connection(const std::string& node_id) const {
    return connections_.get(node_id);
  }
  std::optional<RelayStream> relay_stream(const std::string& node_id, const std::string& stream_path) const {
    return relay_streams_.get(node_id + ":" + stream_path);
  }
  std::size_t relay_stream_count() const { return relay_streams_.size(); }
  const std::string& server_id() const { return server_id_; }

  std::shared_ptr<BroadcastReceiver<RelayFrame>> subscribe_frames() { return relay_frames_.subscribe(); }
  // Hands a frame to the relay sessions of its stream path; false when none listens.
  bool deliver_frame(const RelayFrame& f) { return relay_frames_.send(f); }

 private:
  std::string server_id_;
  std::shared_ptr<NodeLink> link_;
  Table<std::string, std::shared_ptr<NodeConnection>> connections_;
  Table<std::string, RelayStream> relay_streams_;
  BroadcastChannel<RelayFrame> relay_frames_{kRelayFrameCapacity};
};

// Dials each seed once, in order ("id@address" or a bare address).
boost::asio::awaitable<void> connect_seeds_task(std::vector<std::string> seeds, std::shared_ptr<TransportManager> t);

}  // namespace plugin_cluster
