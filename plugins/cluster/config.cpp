#include "cluster/config.hpp"

#include <fmt/format.h>

namespace plugin_cluster {

using ostrivel::Err;

ClusterConfig ClusterConfig::builtin() {
  ClusterConfig c;
  c.sync.enabled = false;
  c.sync.server_id = "node-1";
  c.sync.address = "localhost:8080";
  c.sync.seed_servers = {"localhost:8080"};
  c.sync.heartbeat_interval = 5;
  c.sync.sync_interval = 30;
  c.sync.heartbeat_ttl = 15;
  c.sync.suspect_threshold = 2;
  c.sync.offline_threshold = 3;
  return c;
}

namespace {

template <typename T, typename F>
FieldReader sub(std::string_view name, T& out, F read) {
  return {name, [&out, read](const Json& v) -> ReadResult {
            auto r = read(v);
            if (!r) return Err{std::move(r).error()};
            out = std::move(r).value();
            return {};
          }};
}

ostrivel::Result<SyncConfig, std::string> read_sync(const Json& j) {
  SyncConfig c;
  auto r = read_record(j, "struct SyncConfig",
                       {{"enabled", [&](const Json& v) { return read_bool(v, c.enabled); }},
                        {"server_id", [&](const Json& v) { return read_string(v, c.server_id); }},
                        {"address", [&](const Json& v) { return read_string(v, c.address); }},
                        {"seed_servers", [&](const Json& v) { return read_strings(v, c.seed_servers); }},
                        {"heartbeat_interval", [&](const Json& v) { return read_u64(v, c.heartbeat_interval); }},
                        {"sync_interval", [&](const Json& v) { return read_u64(v, c.sync_interval); }},
                        {"heartbeat_ttl", [&](const Json& v) { return read_u64(v, c.heartbeat_ttl); }},
                        {"suspect_threshold", [&](const Json& v) { return read_u32(v, c.suspect_threshold); }},
                        {"offline_threshold", [&](const Json& v) { return read_u32(v, c.offline_threshold); }}});
  if (!r) return Err{std::move(r).error()};
  return c;
}

ostrivel::Result<RoleConfig, std::string> read_role(const Json& j) {
  RoleConfig c;
  auto r = read_record(j, "struct RoleConfig",
                       {{"name", [&](const Json& v) { return read_string(v, c.name); }},
                        {"description", [&](const Json& v) { return read_string(v, c.description); }},
                        {"can_access", [&](const Json& v) { return read_strings(v, c.can_access); }},
                        {"accessible_by", [&](const Json& v) { return read_strings(v, c.accessible_by); }}});
  if (!r) return Err{std::move(r).error()};
  return c;
}

ostrivel::Result<std::vector<RoleConfig>, std::string> read_roles(const Json& j) {
  if (!j.is_array()) return Err{fmt::format("invalid type: {}, expected a sequence", j.type_name())};
  std::vector<RoleConfig> out;
  for (const auto& e : j) {
    auto r = read_role(e);
    if (!r) return Err{std::move(r).error()};
    out.push_back(std::move(r).value());
  }
  return out;
}

ostrivel::Result<RoutingConfig, std::string> read_routing(const Json& j) {
  RoutingConfig c;
  auto r = read_record(j, "struct RoutingConfig",
                       {{"cpu_threshold", [&](const Json& v) { return read_f64(v, c.cpu_threshold); }},
                        {"bandwidth_threshold", [&](const Json& v) { return read_f64(v, c.bandwidth_threshold); }},
                        {"subscriber_threshold", [&](const Json& v) { return read_u32(v, c.subscriber_threshold); }}});
  if (!r) return Err{std::move(r).error()};
  return c;
}

ostrivel::Result<AllocationConfig, std::string> read_allocation(const Json& j) {
  AllocationConfig c;
  auto r = read_record(j, "struct AllocationConfig",
                       {{"ticket_ttl", [&](const Json& v) { return read_u64(v, c.ticket_ttl); }},
                        {"candidate_limit", [&](const Json& v) { return read_u64(v, c.candidate_limit); }}});
  if (!r) return Err{std::move(r).error()};
  if (c.ticket_ttl > kMaxTicketTtl) return Err{fmt::format("ticket_ttl {} is too large", c.ticket_ttl)};
  return c;
}

ostrivel::Result<RelayConfig, std::string> read_relay(const Json& j) {
  RelayConfig c;
  auto r = read_record(j, "struct RelayConfig",
                       {{"establish_timeout", [&](const Json& v) { return read_u64(v, c.establish_timeout); }},
                        {"release_delay", [&](const Json& v) { return read_u64(v, c.release_delay); }},
                        {"max_retry_attempts", [&](const Json& v) { return read_u32(v, c.max_retry_attempts); }},
                        {"retry_delay", [&](const Json& v) { return read_u64(v, c.retry_delay); }},
                        {"health_check_interval", [&](const Json& v) { return read_u64(v, c.health_check_interval); }}});
  if (!r) return Err{std::move(r).error()};
  return c;
}

}  // namespace

ostrivel::Result<ClusterConfig, std::string> read_cluster_config(const Json& j) {
  ClusterConfig c;
  auto r = read_record(j, "struct ClusterConfig",
                       {sub("sync", c.sync, read_sync), sub("role", c.role, read_roles),
                        sub("routing", c.routing, read_routing), sub("allocation", c.allocation, read_allocation),
                        sub("relay", c.relay, read_relay)});
  if (!r) return Err{std::move(r).error()};
  return c;
}

OrderedJson to_json(const SyncConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = c.enabled;
  j["server_id"] = c.server_id;
  j["address"] = c.address;
  j["seed_servers"] = c.seed_servers;
  j["heartbeat_interval"] = c.heartbeat_interval;
  j["sync_interval"] = c.sync_interval;
  j["heartbeat_ttl"] = c.heartbeat_ttl;
  j["suspect_threshold"] = c.suspect_threshold;
  j["offline_threshold"] = c.offline_threshold;
  return j;
}

OrderedJson to_json(const RoutingConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["cpu_threshold"] = c.cpu_threshold;
  j["bandwidth_threshold"] = c.bandwidth_threshold;
  j["subscriber_threshold"] = c.subscriber_threshold;
  return j;
}

OrderedJson to_json(const AllocationConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["ticket_ttl"] = c.ticket_ttl;
  j["candidate_limit"] = c.candidate_limit;
  return j;
}

OrderedJson to_json(const RelayConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["establish_timeout"] = c.establish_timeout;
  j["release_delay"] = c.release_delay;
  j["max_retry_attempts"] = c.max_retry_attempts;
  j["retry_delay"] = c.retry_delay;
  j["health_check_interval"] = c.health_check_interval;
  return j;
}

}  // namespace plugin_cluster
