#pragma once
// The cluster's link to other nodes. It only dials: the seed servers once at start, and a
// stream's source node for a relay. The wire itself sits behind NodeLink, so that the QUIC
// endpoint can be swapped in (and a fake used in tests).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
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
};

// A link that cannot dial: every connect fails with `reason`.
std::shared_ptr<NodeLink> unavailable_link(std::string reason);

// An IPv4 or bracketed IPv6 address with a port ("127.0.0.1:7000", "[::1]:7000"); no names.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(const std::string& text);

class TransportManager {
 public:
  TransportManager(std::string server_id, std::shared_ptr<NodeLink> link);
  boost::asio::awaitable<TransportResult> connect_to_node(std::string node_id, boost::asio::ip::udp::endpoint peer);
  boost::asio::awaitable<TransportResult> open_relay_stream(std::string node_id, std::string stream_path);
  boost::asio::awaitable<void> stop();
  bool connected(const std::string& node_id) const { return connections_.get(node_id).has_value(); }
  const std::string& server_id() const { return server_id_; }

 private:
  std::string server_id_;
  std::shared_ptr<NodeLink> link_;
  Table<std::string, boost::asio::ip::udp::endpoint> connections_;
  Table<std::string, bool> relay_streams_;
};

// Dials each seed once, in order ("id@address" or a bare address).
boost::asio::awaitable<void> connect_seeds_task(std::vector<std::string> seeds, std::shared_ptr<TransportManager> t);

}  // namespace plugin_cluster
