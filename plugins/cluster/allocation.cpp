/*
 * Picks cluster nodes in two ways: allocate scores the online nodes and issues tickets for the
 * best, and decide tells whether a client should be sent from the local node to a less loaded one.
 * Both read a node table, filter it, score what is left from 0 upwards and sort it best first. The
 * to_json functions turn tickets and decisions into JSON whose keys keep the order of insertion.
 */
#include "cluster/allocation.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cmath>

namespace plugin_cluster {

using ostrivel::Err;

std::string_view to_string(AllocationType t) { return t == AllocationType::Publish ? "Publish" : "Play"; }

double WeightedScoringStrategy::score(const ServerSummary& node, const AllocationCriteria& c) const {
  // Weights given with the request replace the strategy's own for this call.
  const auto& w = c.weights ? *c.weights : w_;
  const auto& m = node.metrics;
  // fmin/fmax: a figure that is not a number gives way to the bound.
  auto falling = [](double v, double full) { return std::fmax(0.0, 1.0 - std::fmin(v / full, 1.0)); };
  const double cpu = falling(m.cpu_usage, 100.0);
  const double mem = falling(m.memory_usage, 100.0);
  const double bw = std::fmin(m.bandwidth_mbps / 10000.0, 1.0);
  const double streams = falling(static_cast<double>(m.stream_count), 1000.0);
  const double latency = falling(static_cast<double>(m.latency_ms), 500.0);
  const bool preferred =
      std::find(c.preferred_nodes.begin(), c.preferred_nodes.end(), node.server_id) != c.preferred_nodes.end();
  // A node that is not preferred gets half, not nothing. With no preferences each node gains the
  // same 0.10 * 0.5 * 100 = 5 points under the default weights, which leaves the ranking alone.
  const double affinity = preferred ? 1.0 : 0.5;
  double sum = w[0] * cpu;
  sum += w[1] * mem;
  sum += w[2] * bw;
  sum += w[3] * streams;
  sum += w[4] * latency;
  sum += w[5] * affinity;
  // An idle node reporting no bandwidth scores 0.25 + 0.15 + 0 + 0.15 + 0.10 + 0.05 = 0.70, so 70.
  // The clamp matters for weights that do not add up to 1.
  return std::clamp(sum * 100.0, 0.0, 100.0);
}

AllocationTicket AllocationTicket::make(AllocationType type, std::string stream_path, std::string protocol,
                                        std::string server_id, std::string server_addr, double score,
                                        std::uint64_t ttl_secs) {
  // One generator per thread: it must not be used by two threads at once, and this way needs no
  // lock and no new seeding per ticket.
  thread_local boost::uuids::random_generator gen;
  AllocationTicket t;
  t.issued_at = now_utc();
  t.token = boost::uuids::to_string(gen());
  // Counted from the stored issue time and not from a second clock reading, so the lifetime is
  // exactly ttl_secs.
  t.expires_at = t.issued_at + std::chrono::seconds(static_cast<std::int64_t>(ttl_secs));
  t.allocation_type = type;
  t.stream_path = std::move(stream_path);
  t.protocol = std::move(protocol);
  t.server_id = std::move(server_id);
  t.server_addr = std::move(server_addr);
  t.score = score;
  return t;
}

OrderedJson to_json(const AllocationTicket& t) {
  OrderedJson j = OrderedJson::object();
  j["token"] = t.token;
  j["allocation_type"] = std::string(to_string(t.allocation_type));
  j["stream_path"] = t.stream_path;
  j["protocol"] = t.protocol;
  j["server_id"] = t.server_id;
  j["server_addr"] = t.server_addr;
  j["score"] = t.score;
  j["issued_at"] = format_time(t.issued_at);
  j["expires_at"] = format_time(t.expires_at);
  return j;
}

AllocationManager::AllocationManager(std::uint64_t ticket_ttl, std::uint64_t candidate_limit)
    : ticket_ttl_(std::min(ticket_ttl, kMaxTicketTtl)), candidate_limit_(candidate_limit) {}

ostrivel::Result<AllocateResponse, std::string> AllocationManager::allocate(AllocationType type,
                                                                            const std::string& stream_path,
                                                                            const std::string& protocol,
                                                                            std::size_t limit) const {
  // Nothing is set, so the exclusion, bandwidth and latency filters below let each online node
  // through and the strategy uses its own weights.
  const AllocationCriteria criteria;
  struct Scored {
    ServerSummary node;
    double score;
  };
  std::vector<Scored> cands;
  for (auto& node : nodes_->values()) {
    if (node.status != NodeStatus::Online) continue;
    if (std::find(criteria.excluded_nodes.begin(), criteria.excluded_nodes.end(), node.server_id) !=
        criteria.excluded_nodes.end())
      continue;
    if (criteria.min_bandwidth_mbps && *criteria.min_bandwidth_mbps > node.metrics.bandwidth_mbps) continue;
    if (criteria.max_latency_ms && node.metrics.latency_ms > *criteria.max_latency_ms) continue;
    // Must come before the move on the next line, which empties the node.
    const double s = strategy_->score(node, criteria);
    cands.push_back({std::move(node), s});
  }
  // The stable sort leaves nodes with equal scores in the order the table gave them.
  std::stable_sort(cands.begin(), cands.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (cands.size() > limit) cands.resize(limit);
  // Checked after the cut, so a limit of 0 also ends here and front() below has an element to
  // return.
  if (cands.empty()) return Err{std::string("No allocation candidates available")};
  AllocateResponse out;
  for (auto& c : cands)
    out.candidates.push_back(AllocationTicket::make(type, stream_path, protocol, c.node.server_id, c.node.address,
                                                    c.score, ticket_ttl_));
  // A copy of the first ticket, so it has the same token as candidates[0].
  out.primary = out.candidates.front();
  return out;
}

// ---- Redirect

OrderedJson to_json(const RedirectDecision& d) {
  auto cand = [](const RedirectCandidate& c) {
    OrderedJson j = OrderedJson::object();
    j["server_id"] = c.server_id;
    j["address"] = c.address;
    j["cpu_usage"] = c.cpu_usage;
    j["bandwidth_mbps"] = c.bandwidth_mbps;
    j["subscriber_count"] = c.subscriber_count;
    j["score"] = c.score;
    return j;
  };
  OrderedJson j = OrderedJson::object();
  j["should_redirect"] = d.should_redirect;
  j["reason"] = d.reason;
  // The key is present in either case; null means there is nowhere to redirect to.
  j["target"] = d.target ? cand(*d.target) : OrderedJson(nullptr);
  j["candidates"] = OrderedJson::array();
  for (const auto& c : d.candidates) j["candidates"].push_back(cand(c));
  return j;
}

RedirectDecision RedirectManager::decide(const std::optional<ServerSummary>& local) const {
  // All three figures must be strictly below their thresholds, so a node exactly at one counts as
  // loaded. The local node and the remote ones are held to the same test.
  auto below = [&](const NodeMetrics& m) {
    return m.cpu_usage < cpu_ && m.bandwidth_mbps < bw_ && m.subscriber_count < subs_;
  };
  RedirectDecision d;
  // A healthy local node ends the decision before the table is read. An unknown local node goes on
  // to the search.
  if (local && below(local->metrics)) {
    d.reason = "local_under_threshold";
    return d;
  }
  const std::string local_id = local ? local->server_id : std::string();
  for (const auto& n : nodes_->values()) {
    if (n.server_id == local_id || n.status != NodeStatus::Online || !below(n.metrics)) continue;
    // The shares of free room, in percent. A subscriber threshold of 0 lets no node past below(),
    // so the division by subs_ never sees 0.
    const double bw_room = (bw_ - n.metrics.bandwidth_mbps) / bw_ * 100.0;
    const double cpu_room = 100.0 - n.metrics.cpu_usage;
    const double sub_room =
        (static_cast<double>(subs_) - static_cast<double>(n.metrics.subscriber_count)) / static_cast<double>(subs_) * 100.0;
    // With thresholds of 1000 Mbps and 100 subscribers, a node at 500 Mbps, 30 % CPU and 50
    // subscribers has room of 50, 70 and 50: 20 + 28 + 10 = 58.
    double score = (bw_room * 0.4 + cpu_room * 0.4) + sub_room * 0.2;
    if (score < 0) score = 0;
    d.candidates.push_back({n.server_id, n.address, n.metrics.cpu_usage, n.metrics.bandwidth_mbps,
                            n.metrics.subscriber_count, score});
  }
  std::stable_sort(d.candidates.begin(), d.candidates.end(),
                   [](const RedirectCandidate& a, const RedirectCandidate& b) { return a.score > b.score; });
  // The local node is over a threshold or unknown, yet no other node is under all three, so the
  // client stays.
  if (d.candidates.empty()) {
    d.reason = "no_better_candidate";
    return d;
  }
  d.should_redirect = true;
  d.reason = "remote_healthier";
  d.target = d.candidates.front();
  return d;
}

}  // namespace plugin_cluster
