/*
 * Supplies the cluster's built-in settings, reads a JSON configuration into a ClusterConfig, and
 * writes the sync, routing, allocation and relay sections back as JSON. Reading takes two passes:
 * sh::read_record checks the whole document against the tree of shapes under kCluster, then
 * read_cluster_config copies the fields out by name. String lists are declared K::Any in the
 * shapes, so their elements are checked by strings() in the second pass. A failure in either pass
 * returns an error string and no config, so a caller never sees a half-filled one.
 */
#include "cluster/config.hpp"

#include <fmt/format.h>

#include "sdk/http/record.hpp"

namespace plugin_cluster {

using ostrivel::Err;

// Sets the sync section only; the other sections keep the defaults of their own members. Sync
// starts disabled, so a node runs alone until a configuration enables it. The heartbeat_ttl of 15
// spans three heartbeat intervals of 5.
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

namespace sh = ostrivel::sdk::http;
using K = sh::FieldKind;

// Every member is required and none may be null; durations are bounded so that every period
// and deadline derived from them stays a representable, positive time.
constexpr sh::FieldShape need(std::string_view name, K kind, std::optional<std::uint64_t> max = std::nullopt) {
  // The two flags are, in order, required and nullable. Without `max` the entry sets no upper
  // bound of its own.
  return sh::FieldShape{name, kind, true, false, nullptr, max};
}
// Keeps a pointer to `shape`, which must therefore outlive the entry; the shapes passed here are
// namespace-scope constants.
sh::FieldShape nested(std::string_view name, K kind, const sh::BodyShape& shape) {
  return sh::FieldShape{name, kind, true, false, &shape, std::nullopt};
}

// The limits are upper bounds only, so no minimum is set here: a zero heartbeat_interval or
// sync_interval is caught later by ClusterPlugin::start, which then leaves node sync off.
const sh::BodyShape kSync{"SyncConfig",
                          {need("enabled", K::Bool), need("server_id", K::String), need("address", K::String),
                           need("seed_servers", K::Any), need("heartbeat_interval", K::U64, sh::kMaxDurationSecs),
                           need("sync_interval", K::U64, sh::kMaxDurationSecs),
                           need("heartbeat_ttl", K::U64, sh::kMaxDurationSecs), need("suspect_threshold", K::U32),
                           need("offline_threshold", K::U32)}};
const sh::BodyShape kRole{"RoleConfig",
                          {need("name", K::String), need("description", K::String), need("can_access", K::Any),
                           need("accessible_by", K::Any)}};
const sh::BodyShape kRouting{"RoutingConfig",
                             {need("cpu_threshold", K::F64), need("bandwidth_threshold", K::F64),
                              need("subscriber_threshold", K::U32)}};
// candidate_limit has no bound here; the HTTP allocate route cuts it to 10 when it falls back on
// it, so a configured 50 gives 10 there.
const sh::BodyShape kAllocation{"AllocationConfig",
                                {need("ticket_ttl", K::U64, kMaxTicketTtl), need("candidate_limit", K::U64)}};
const sh::BodyShape kRelay{"RelayConfig",
                           {need("establish_timeout", K::U64, sh::kMaxDurationSecs),
                            need("release_delay", K::U64, sh::kMaxDurationSecs), need("max_retry_attempts", K::U32),
                            need("retry_delay", K::U64, sh::kMaxDurationSecs),
                            need("health_check_interval", K::U64, sh::kMaxDurationSecs)}};
// All five sections must be present. `role` is a list of records, each checked against kRole.
const sh::BodyShape kCluster{"ClusterConfig",
                             {nested("sync", K::Record, kSync), nested("role", K::RecordList, kRole),
                              nested("routing", K::Record, kRouting), nested("allocation", K::Record, kAllocation),
                              nested("relay", K::Record, kRelay)}};

// Turns the out-parameter style of read_strings into a Result, so that a failure can be passed on
// with one test.
ostrivel::Result<std::vector<std::string>, std::string> strings(const Json& j) {
  std::vector<std::string> out;
  auto r = read_strings(j, out);
  if (!r) return Err{std::move(r).error()};
  return out;
}

}  // namespace

// The at() and get<>() calls below throw on a missing key or a wrong type, and rely on read_record
// having ruled both out. A field added here therefore needs an entry in its shape as well.
ostrivel::Result<ClusterConfig, std::string> read_cluster_config(const Json& j) {
  auto read = sh::read_record(j, kCluster);
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  const auto& r = std::get<Json>(read);
  ClusterConfig c;
  const auto& sync = r.at("sync");
  c.sync.enabled = sync.at("enabled").get<bool>();
  c.sync.server_id = sync.at("server_id").get<std::string>();
  c.sync.address = sync.at("address").get<std::string>();
  auto seeds = strings(sync.at("seed_servers"));
  if (!seeds) return Err{std::move(seeds).error()};
  c.sync.seed_servers = std::move(seeds).value();
  c.sync.heartbeat_interval = sync.at("heartbeat_interval").get<std::uint64_t>();
  c.sync.sync_interval = sync.at("sync_interval").get<std::uint64_t>();
  c.sync.heartbeat_ttl = sync.at("heartbeat_ttl").get<std::uint64_t>();
  c.sync.suspect_threshold = sync.at("suspect_threshold").get<std::uint32_t>();
  c.sync.offline_threshold = sync.at("offline_threshold").get<std::uint32_t>();
  // Roles keep the order of the document, and names are not compared, so two roles of one name
  // both stay. One bad list in any role rejects the whole configuration.
  for (const auto& role : r.at("role")) {
    RoleConfig rc;
    rc.name = role.at("name").get<std::string>();
    rc.description = role.at("description").get<std::string>();
    auto can = strings(role.at("can_access"));
    if (!can) return Err{std::move(can).error()};
    auto by = strings(role.at("accessible_by"));
    if (!by) return Err{std::move(by).error()};
    rc.can_access = std::move(can).value();
    rc.accessible_by = std::move(by).value();
    c.role.push_back(std::move(rc));
  }
  const auto& routing = r.at("routing");
  c.routing.cpu_threshold = routing.at("cpu_threshold").get<double>();
  c.routing.bandwidth_threshold = routing.at("bandwidth_threshold").get<double>();
  c.routing.subscriber_threshold = routing.at("subscriber_threshold").get<std::uint32_t>();
  const auto& allocation = r.at("allocation");
  c.allocation.ticket_ttl = allocation.at("ticket_ttl").get<std::uint64_t>();
  c.allocation.candidate_limit = allocation.at("candidate_limit").get<std::uint64_t>();
  const auto& relay = r.at("relay");
  c.relay.establish_timeout = relay.at("establish_timeout").get<std::uint64_t>();
  c.relay.release_delay = relay.at("release_delay").get<std::uint64_t>();
  c.relay.max_retry_attempts = relay.at("max_retry_attempts").get<std::uint32_t>();
  c.relay.retry_delay = relay.at("retry_delay").get<std::uint64_t>();
  c.relay.health_check_interval = relay.at("health_check_interval").get<std::uint64_t>();
  return c;
}

// OrderedJson keeps insertion order, so the order of these lines is the order of the keys in the
// output. The names match those kSync requires.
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

// Writes the values as configured, before the cap that ClusterPlugin::start puts on
// establish_timeout and release_delay.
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
