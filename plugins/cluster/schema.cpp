/*
 * Builds the description of the cluster plugin's configuration: typed fields, display groups and a
 * JSON object of defaults. Small helpers make the types and fields, and section turns one block of
 * settings into an object field while appending the matching group to a vector shared by the
 * calls. Field defaults and the defaults object are both read from one default-constructed
 * ClusterConfig. Role is put together by hand, being a list of objects.
 */
#include "cluster/schema.hpp"

#include "cluster/config.hpp"

namespace plugin_cluster {

namespace {
namespace sc = ostrivel::sdk::config;
using sc::ConfigFieldSchema;
using sc::FieldType;

// A null pattern leaves a plain string type.
FieldType string_with(const char* pattern) {
  FieldType t = FieldType::string();
  if (pattern) t.pattern = pattern;
  return t;
}
FieldType number() { return FieldType{FieldType::Kind::Number}; }
FieldType string_array() {
  FieldType t{FieldType::Kind::Array};
  t.item = {FieldType::string()};
  return t;
}

// A null description leaves that member unset, and a false span leaves the column span unset;
// section and the role field pass false.
ConfigFieldSchema field(std::string name, FieldType type, const char* label, const char* description, Json def,
                        bool span = true) {
  ConfigFieldSchema f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.label = label;
  if (description) f.description = description;
  f.default_value = std::move(def);
  if (span) f.ui.column_span = 1;
  return f;
}

// Goes from the ordered JSON type to the plain one by way of text, a dump and a parse per call. A
// section's defaults take this trip twice, once for its field and once for r.defaults.
Json plain(const OrderedJson& j) { return Json::parse(j.dump()); }

// Takes the fields by value because it renames them: enabled under sync becomes sync.enabled. The
// group is appended to groups as a side effect, so the order of the calls is the order of the
// groups.
ConfigFieldSchema section(const char* key, const char* label, const char* description,
                          std::vector<ConfigFieldSchema> fields, const OrderedJson& defaults,
                          std::vector<sc::SchemaGroup>& groups) {
  sc::SchemaGroup g;
  g.name = key;
  g.label = label;
  if (description) g.description = description;
  for (auto& f : fields) {
    f.name = std::string(key) + "." + f.name;
    // The group refers to its fields by name, so the prefix has to be on before the name is
    // copied.
    g.fields.push_back(f.name);
  }
  groups.push_back(std::move(g));
  FieldType t{FieldType::Kind::Object};
  t.fields = std::move(fields);
  // The object field itself keeps the bare key, such as sync.
  return field(key, std::move(t), label, description, plain(defaults), false);
}
}  // namespace

sc::PluginSchemaRecord cluster_config_schema() {
  const ClusterConfig d;
  sc::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "Cluster Plugin Configuration";
  r.description = "Cluster management and node discovery plugin";
  std::vector<sc::SchemaGroup> groups;
  auto sync = section(
      "sync", "Sync", "Cluster synchronization settings",
      {field("enabled", FieldType::boolean(), "Enabled", nullptr, d.sync.enabled),
       field("server_id", string_with("^[a-zA-Z0-9_-]+$"), "Server ID", "Unique server identifier", d.sync.server_id),
       field("address", string_with("^.*:\\d+$"), "Address", "Server address (host:port)", d.sync.address),
       field("seed_servers", string_array(), "Seed Servers", nullptr, Json::array()),
       field("heartbeat_interval", FieldType::integer(), "Heartbeat Interval", nullptr, d.sync.heartbeat_interval),
       field("sync_interval", FieldType::integer(), "Sync Interval", nullptr, d.sync.sync_interval),
       field("heartbeat_ttl", FieldType::integer(), "Heartbeat TTL", "Heartbeat TTL in seconds", d.sync.heartbeat_ttl),
       field("suspect_threshold", FieldType::integer(), "Suspect Threshold", "Missed heartbeats before suspect",
             d.sync.suspect_threshold),
       field("offline_threshold", FieldType::integer(), "Offline Threshold", "Missed heartbeats before offline",
             d.sync.offline_threshold)},
      to_json(d.sync), groups);
  auto routing = section(
      "routing", "Routing", "Routing settings",
      {field("cpu_threshold", number(), "CPU Threshold %", "CPU usage threshold to trigger redirect",
             d.routing.cpu_threshold),
       field("bandwidth_threshold", number(), "Bandwidth Threshold (Mbps)", "Bandwidth threshold to trigger redirect",
             d.routing.bandwidth_threshold),
       field("subscriber_threshold", FieldType::integer(), "Subscriber Threshold",
             "Subscriber count threshold to trigger redirect", d.routing.subscriber_threshold)},
      to_json(d.routing), groups);
  auto allocation = section(
      "allocation", "Allocation", "Resource allocation settings",
      {field("ticket_ttl", FieldType::integer(), "Ticket TTL", "Allocation ticket TTL in seconds",
             d.allocation.ticket_ttl),
       field("candidate_limit", FieldType::integer(), "Candidate Limit", "Maximum candidate nodes per allocation",
             d.allocation.candidate_limit)},
      to_json(d.allocation), groups);
  auto relay = section(
      "relay", "Relay", "Stream relay settings",
      {field("establish_timeout", FieldType::integer(), "Establish Timeout", "Timeout for establishing relay (seconds)",
             d.relay.establish_timeout),
       field("release_delay", FieldType::integer(), "Release Delay", "Delay before releasing idle relay (seconds)",
             d.relay.release_delay),
       field("max_retry_attempts", FieldType::integer(), "Max Retries", "Maximum relay connection retry attempts",
             d.relay.max_retry_attempts),
       field("retry_delay", FieldType::integer(), "Retry Delay", "Delay between retries (seconds)", d.relay.retry_delay),
       field("health_check_interval", FieldType::integer(), "Health Check Interval",
             "Relay health check interval (seconds)", d.relay.health_check_interval)},
      to_json(d.relay), groups);

  // Members of a role keep their bare names, as the item type does not go through section and
  // belongs to no group.
  FieldType role_item{FieldType::Kind::Object};
  role_item.fields = {field("name", FieldType::string(), "Name", nullptr, ""),
                      field("description", FieldType::string(), "Description", nullptr, ""),
                      field("can_access", string_array(), "Can Access", nullptr, Json::array()),
                      field("accessible_by", string_array(), "Accessible By", nullptr, Json::array())};
  FieldType role_type{FieldType::Kind::Array};
  role_type.item = {std::move(role_item)};
  auto role = field("role", std::move(role_type), "Role", nullptr, Json::array(), false);

  r.fields = {std::move(sync), std::move(role), std::move(routing), std::move(allocation), std::move(relay)};
  // No section call made a group for role, so it is added here, listing the whole field. At the
  // front it shifts the others by one: the groups run role, sync, routing, allocation, relay,
  // while r.fields starts with sync.
  groups.insert(groups.begin(), sc::SchemaGroup{"role", "Role", std::nullopt, {"role"}});
  r.groups = std::move(groups);
  // The keys set here must match the top-level field names above.
  r.defaults = Json::object();
  r.defaults["sync"] = plain(to_json(d.sync));
  r.defaults["role"] = Json::array();
  r.defaults["routing"] = plain(to_json(d.routing));
  r.defaults["allocation"] = plain(to_json(d.allocation));
  r.defaults["relay"] = plain(to_json(d.relay));
  return r;
}

}  // namespace plugin_cluster
