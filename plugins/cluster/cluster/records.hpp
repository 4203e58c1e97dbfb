#pragma once
// The records cluster nodes exchange (node summaries, heartbeat and summary-list bodies) and the
// cluster's record of one stream, with their exact JSON forms, plus the strict record reader they
// share with the configuration: members in any order, unknown members skipped, every member
// required, or the values as an array in member order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace plugin_cluster {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::int64_t now_ms();
// A random (version 4) UUID, hyphenated lower-case.
std::string new_uuid();
SysTime now_utc();
// RFC 3339 in UTC ending in "Z", with 3, 6 or 9 fraction digits only when needed.
std::string format_time(SysTime t);

enum class NodeStatus { Online, Suspect, Offline };
std::string_view to_string(NodeStatus s);

struct NodeMetrics {
  double cpu_usage = 0;
  double memory_usage = 0;
  double bandwidth_mbps = 0;
  std::uint32_t stream_count = 0;
  std::uint32_t subscriber_count = 0;
  std::uint64_t latency_ms = 0;
  bool operator==(const NodeMetrics&) const = default;
};

struct ServerSummary {
  std::string server_id;
  std::string address;
  std::string grpc_addr;
  std::string quic_addr;
  std::vector<std::string> streams;
  NodeMetrics metrics;
  NodeStatus status = NodeStatus::Online;
  std::int64_t last_heartbeat_ms = 0;
  std::int64_t timestamp = 0;

  // The summary of a node alone: both other addresses equal `address`, zero load, Online, now.
  static ServerSummary make(std::string server_id, std::string address);
  bool operator==(const ServerSummary&) const = default;
};

struct StreamSessionRecord {
  std::string stream_path;
  std::string source_node_id;
  std::string source_node_addr;
  std::string protocol;
  std::string publish_type;
  std::map<std::string, bool> subscribe_nodes;
  std::map<std::string, bool> relay_nodes;
  std::map<std::string, std::string> metadata;
  SysTime created_at{};
  SysTime updated_at{};

  static StreamSessionRecord fresh(std::string path);
};

OrderedJson to_json(const NodeMetrics& m);
OrderedJson to_json(const ServerSummary& s);
OrderedJson to_json(const StreamSessionRecord& s);
// {"summary": ...}, every object's members sorted by name (the heartbeat body).
std::string heartbeat_body(const ServerSummary& s);

// ---- Values the shared record reader leaves to the caller.
using ReadResult = ostrivel::Result<void, std::string>;
ReadResult read_string(const Json& j, std::string& out);
ReadResult read_strings(const Json& j, std::vector<std::string>& out);

ostrivel::Result<NodeStatus, std::string> read_status(const Json& j);
ostrivel::Result<NodeMetrics, std::string> read_metrics(const Json& j);
ostrivel::Result<ServerSummary, std::string> read_summary(const Json& j);
ostrivel::Result<ServerSummary, std::string> read_heartbeat(const Json& j);
ostrivel::Result<std::vector<ServerSummary>, std::string> read_sync_request(const Json& j);

}  // namespace plugin_cluster
