#pragma once
// The cluster plugin's settings: five sections, every key required when read.
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/records.hpp"

namespace plugin_cluster {

struct SyncConfig {
  bool enabled = false;
  std::string server_id;
  std::string address;
  std::vector<std::string> seed_servers;
  std::uint64_t heartbeat_interval = 0;
  std::uint64_t sync_interval = 0;
  std::uint64_t heartbeat_ttl = 0;
  std::uint32_t suspect_threshold = 0;
  std::uint32_t offline_threshold = 0;
  bool operator==(const SyncConfig&) const = default;
};

struct RoleConfig {
  std::string name;
  std::string description;
  std::vector<std::string> can_access;
  std::vector<std::string> accessible_by;
  bool operator==(const RoleConfig&) const = default;
};

struct RoutingConfig {
  double cpu_threshold = 85.0;
  double bandwidth_threshold = 8000.0;
  std::uint32_t subscriber_threshold = 2000;
  bool operator==(const RoutingConfig&) const = default;
};

struct AllocationConfig {
  std::uint64_t ticket_ttl = 30;
  std::uint64_t candidate_limit = 3;
  bool operator==(const AllocationConfig&) const = default;
};

struct RelayConfig {
  std::uint64_t establish_timeout = 10;
  std::uint64_t release_delay = 10;
  std::uint32_t max_retry_attempts = 3;
  std::uint64_t retry_delay = 2;
  std::uint64_t health_check_interval = 5;
  bool operator==(const RelayConfig&) const = default;
};

// Default-constructed: what the schema shows. builtin(): what a new plugin runs with.
struct ClusterConfig {
  SyncConfig sync;
  std::vector<RoleConfig> role;
  RoutingConfig routing;
  AllocationConfig allocation;
  RelayConfig relay;
  static ClusterConfig builtin();
  bool operator==(const ClusterConfig&) const = default;
};

// Seconds a ticket may live at most: the expiry must stay a representable time.
inline constexpr std::uint64_t kMaxTicketTtl = 100ULL * 365 * 24 * 3600;
// The longest delay or time-out the section may name, in seconds (as the shared reader bounds it).
inline constexpr std::uint64_t kMaxReleaseDelay = 10ULL * 365 * 24 * 3600;

ostrivel::Result<ClusterConfig, std::string> read_cluster_config(const Json& j);
OrderedJson to_json(const SyncConfig& c);
OrderedJson to_json(const RoutingConfig& c);
OrderedJson to_json(const AllocationConfig& c);
OrderedJson to_json(const RelayConfig& c);

}  // namespace plugin_cluster
