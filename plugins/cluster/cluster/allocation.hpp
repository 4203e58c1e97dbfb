/*
 * Declares the two node pickers of the cluster and the records they return. AllocationManager
 * ranks nodes through a replaceable scoring strategy and answers with tickets, while
 * RedirectManager applies fixed thresholds and answers with a decision. Each creates its own node
 * table, which the owner has to fill through nodes() before a call can find anything.
 */
#pragma once
// Allocation: tickets for the best-scored online nodes, best first.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/config.hpp"
#include "cluster/records.hpp"
#include "cluster/table.hpp"

namespace plugin_cluster {

enum class AllocationType { Publish, Play };
std::string_view to_string(AllocationType t);

// The constraints of one allocation; empty for requests over HTTP.
struct AllocationCriteria {
  // An unset optional means no such limit, not a limit of 0.
  std::optional<double> min_bandwidth_mbps;
  std::optional<std::uint64_t> max_latency_ms;
  // In the order used by WeightedScoringStrategy.
  std::optional<std::array<double, 6>> weights;
  std::vector<std::string> preferred_nodes;
  std::vector<std::string> excluded_nodes;
};

// Rates one node for one request. Higher is better, since allocate sorts by falling score.
class AllocationStrategy {
 public:
  virtual ~AllocationStrategy() = default;
  virtual double score(const ServerSummary& node, const AllocationCriteria& criteria) const = 0;
  virtual std::string_view name() const = 0;
};

// Weights: processor, memory, bandwidth, stream count, latency, affinity. The bandwidth term grows
// with the node's bandwidth (full at 10000 Mbps); the other load terms fall with their load.
class WeightedScoringStrategy final : public AllocationStrategy {
 public:
  // The defaults add up to 1, so a node with full marks in each term scores 100.
  explicit WeightedScoringStrategy(std::array<double, 6> w = {0.25, 0.15, 0.25, 0.15, 0.10, 0.10}) : w_(w) {}
  double score(const ServerSummary& node, const AllocationCriteria& criteria) const override;
  std::string_view name() const override { return "weighted_scoring"; }

 private:
  std::array<double, 6> w_;
};

// An offer of one node for one stream, valid from issued_at to expires_at. The token is a fresh
// random UUID for each ticket, even among candidates of the same request.
struct AllocationTicket {
  std::string token;
  AllocationType allocation_type = AllocationType::Publish;
  std::string stream_path;
  std::string protocol;
  std::string server_id;
  std::string server_addr;
  double score = 0;
  SysTime issued_at{};
  SysTime expires_at{};

  static AllocationTicket make(AllocationType type, std::string stream_path, std::string protocol,
                               std::string server_id, std::string server_addr, double score, std::uint64_t ttl_secs);
};
OrderedJson to_json(const AllocationTicket& t);

// primary repeats the first of candidates, which are sorted best first and are never empty in a
// successful answer.
struct AllocateResponse {
  AllocationTicket primary;
  std::vector<AllocationTicket> candidates;
};

using NodeTable = Table<std::string, ServerSummary>;

class AllocationManager {
 public:
  AllocationManager(std::uint64_t ticket_ttl, std::uint64_t candidate_limit);
  // Returns at most limit tickets, or an error text when no node qualifies. It leaves the table as
  // it is and reserves nothing on the nodes.
  ostrivel::Result<AllocateResponse, std::string> allocate(AllocationType type, const std::string& stream_path,
                                                           const std::string& protocol, std::size_t limit) const;
  void set_local_node_id(std::string id) { local_node_id_ = std::move(id); }
  NodeTable& nodes() { return *nodes_; }
  // Not applied by allocate, which goes by the limit it is passed.
  std::uint64_t candidate_limit() const { return candidate_limit_; }

 private:
  std::shared_ptr<NodeTable> nodes_ = std::make_shared<NodeTable>();
  std::shared_ptr<const AllocationStrategy> strategy_ = std::make_shared<WeightedScoringStrategy>();
  std::string local_node_id_;
  // In seconds, already capped by the constructor.
  std::uint64_t ticket_ttl_;
  std::uint64_t candidate_limit_;
};

// ---- Redirect decision

struct RedirectCandidate {
  std::string server_id;
  std::string address;
  double cpu_usage = 0;
  double bandwidth_mbps = 0;
  std::uint32_t subscriber_count = 0;
  double score = 0;
};

// target is set exactly when should_redirect is true, and is then a copy of the first candidate.
struct RedirectDecision {
  bool should_redirect = false;
  // One of "local_under_threshold", "no_better_candidate" and "remote_healthier".
  std::string reason;
  std::optional<RedirectCandidate> target;
  std::vector<RedirectCandidate> candidates;
};
OrderedJson to_json(const RedirectDecision& d);

// Keeps clients local while the local node is under all thresholds and otherwise looks for a
// remote node that is.
class RedirectManager {
 public:
  RedirectManager(double cpu_threshold, double bandwidth_threshold, std::uint32_t subscriber_threshold)
      : cpu_(cpu_threshold), bw_(bandwidth_threshold), subs_(subscriber_threshold) {}
  // Pass nullopt when the local node's figures are not known; remote nodes are then considered
  // straight away.
  RedirectDecision decide(const std::optional<ServerSummary>& local) const;
  NodeTable& nodes() { return *nodes_; }

 private:
  std::shared_ptr<NodeTable> nodes_ = std::make_shared<NodeTable>();
  // Thresholds in the units of the node metrics: CPU percent, Mbps and a subscriber count.
  double cpu_;
  double bw_;
  std::uint32_t subs_;
};

}  // namespace plugin_cluster
