/*
 * Turns the cluster's records into JSON and back, and supplies the ids and clock readings that go
 * into them. Writing goes through the to_json overloads, which nest into one another and fix the
 * member order. Reading takes two steps: the shared record reader checks a body against a static
 * shape, then plain copying code fills the struct, relying on that check having passed. A body
 * that does not fit comes back as an error text in the Result, without a partly filled record.
 */
#include "cluster/records.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include "base/time/rfc3339.hpp"
#include "sdk/http/record.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace plugin_cluster {

using ostrivel::Err;

std::string new_uuid() {
  // One generator per thread: it is set up once on first use, and concurrent callers need no lock
  // because none of them share its state.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Wall-clock time since the Unix epoch, so it can be compared between nodes but may step back when
// the system clock is set. Not for measuring waits; the relay code uses steady_clock for those.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SysTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_time(SysTime t) {
  // The house's writer, with the UTC offset written as "Z" as the cluster's records have it.
  std::string out = ostrivel::base::rfc3339_utc_offset(t);
  // The suffix is six characters long: a text ending in "10:00:00+00:00" becomes "10:00:00Z". Any
  // other ending is left as it is.
  if (out.ends_with("+00:00")) out.replace(out.size() - 6, 6, "Z");
  return out;
}

std::string_view to_string(NodeStatus s) {
  switch (s) {
    case NodeStatus::Online: return "Online";
    case NodeStatus::Suspect: return "Suspect";
    case NodeStatus::Offline: return "Offline";
  }
  // Reached only when the value is none of the three enumerators, for instance after a cast from
  // an integer.
  return "Online";
}

ServerSummary ServerSummary::make(std::string server_id, std::string address) {
  ServerSummary s;
  s.server_id = std::move(server_id);
  s.grpc_addr = address;
  s.quic_addr = address;
  // Moved last, since the two assignments above still need to copy the string.
  s.address = std::move(address);
  s.status = NodeStatus::Online;
  // One clock reading feeds both fields, so a new summary starts with them exactly equal.
  s.last_heartbeat_ms = s.timestamp = now_ms();
  return s;
}

StreamSessionRecord StreamSessionRecord::fresh(std::string path) {
  StreamSessionRecord r;
  r.stream_path = std::move(path);
  r.created_at = r.updated_at = now_utc();
  return r;
}

namespace {
template <typename J>
J number(double v) {
  // JSON has no notation for NaN or infinity, so such a value becomes null in the tree itself, not
  // just when it is dumped.
  if (!std::isfinite(v)) return J(nullptr);
  return J(v);
}
}  // namespace

OrderedJson to_json(const NodeMetrics& m) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order of the
  // members in the output.
  OrderedJson j = OrderedJson::object();
  j["cpu_usage"] = number<OrderedJson>(m.cpu_usage);
  j["memory_usage"] = number<OrderedJson>(m.memory_usage);
  j["bandwidth_mbps"] = number<OrderedJson>(m.bandwidth_mbps);
  j["stream_count"] = m.stream_count;
  j["subscriber_count"] = m.subscriber_count;
  j["latency_ms"] = m.latency_ms;
  return j;
}

OrderedJson to_json(const ServerSummary& s) {
  OrderedJson j = OrderedJson::object();
  j["server_id"] = s.server_id;
  j["address"] = s.address;
  j["grpc_addr"] = s.grpc_addr;
  j["quic_addr"] = s.quic_addr;
  j["streams"] = s.streams;
  j["metrics"] = to_json(s.metrics);
  j["status"] = std::string(to_string(s.status));
  j["last_heartbeat_ms"] = s.last_heartbeat_ms;
  j["timestamp"] = s.timestamp;
  return j;
}

OrderedJson to_json(const StreamSessionRecord& s) {
  OrderedJson j = OrderedJson::object();
  j["stream_path"] = s.stream_path;
  j["source_node_id"] = s.source_node_id;
  j["source_node_addr"] = s.source_node_addr;
  j["protocol"] = s.protocol;
  j["publish_type"] = s.publish_type;
  // Set to an empty object first so that an empty map is still written, as {}, instead of the
  // member being absent. The two maps below are treated the same way.
  j["subscribe_nodes"] = OrderedJson::object();
  for (const auto& [k, v] : s.subscribe_nodes) j["subscribe_nodes"][k] = v;
  j["relay_nodes"] = OrderedJson::object();
  for (const auto& [k, v] : s.relay_nodes) j["relay_nodes"][k] = v;
  j["metadata"] = OrderedJson::object();
  for (const auto& [k, v] : s.metadata) j["metadata"][k] = v;
  j["created_at"] = format_time(s.created_at);
  j["updated_at"] = format_time(s.updated_at);
  return j;
}

std::string heartbeat_body(const ServerSummary& s) {
  // A plain json object sorts its members by name.
  Json j = Json::object();
  // Dumping and parsing again rebuilds the ordered tree as a plain one at every level. The summary
  // then starts with "address" instead of "server_id", and its metrics with "bandwidth_mbps"
  // instead of "cpu_usage". Arrays such as streams keep their order.
  j["summary"] = Json::parse(to_json(s).dump());
  return j.dump();
}

// ---- Reading

ReadResult read_string(const Json& j, std::string& out) {
  // On a mismatch the error names the JSON type that was found, and out keeps its former value.
  if (!j.is_string()) return Err{fmt::format("invalid type: {}, expected a string", j.type_name())};
  out = j.get<std::string>();
  return {};
}

ReadResult read_strings(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return Err{fmt::format("invalid type: {}, expected a sequence", j.type_name())};
  // Collected in a local vector and moved out at the end, so a bad element halfway through leaves
  // out untouched. An empty array is valid and clears out.
  std::vector<std::string> v;
  for (const auto& e : j) {
    std::string s;
    auto r = read_string(e, s);
    if (!r) return r;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return {};
}

namespace {
constexpr std::string_view kStatusNames = "one of `Online`, `Suspect`, `Offline`";

// The match is exact, case included: "online" gives "unknown variant `online`, expected one of
// ...".
ostrivel::Result<NodeStatus, std::string> status_of(std::string_view s) {
  if (s == "Online") return NodeStatus::Online;
  if (s == "Suspect") return NodeStatus::Suspect;
  if (s == "Offline") return NodeStatus::Offline;
  return Err{fmt::format("unknown variant `{}`, expected {}", s, kStatusNames)};
}
}  // namespace

ostrivel::Result<NodeStatus, std::string> read_status(const Json& j) {
  if (j.is_string()) return status_of(j.get<std::string>());
  // An enum name may also come as an object with a single null member: {"Suspect": null} reads as
  // Suspect. With {"Suspect": 1}, or with two members, the type error below is returned.
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) return status_of(j.begin().key());
  return Err{fmt::format("invalid type: {}, expected enum NodeStatus", j.type_name())};
}

namespace {
namespace sh = ostrivel::sdk::http;
using K = sh::FieldKind;

// Every member is required and none may be null.
constexpr sh::FieldShape need(std::string_view name, K kind, const sh::BodyShape* shape = nullptr) {
  return sh::FieldShape{name, kind, true, false, shape, std::nullopt};
}

// The shapes point at one another by address, so they live at namespace scope and each is defined
// before the one that refers to it.
const sh::BodyShape kMetrics{"NodeMetrics",
                             {need("cpu_usage", K::F64), need("memory_usage", K::F64), need("bandwidth_mbps", K::F64),
                              need("stream_count", K::U32), need("subscriber_count", K::U32),
                              need("latency_ms", K::U64)}};
// streams and status are declared as Any because summary_of checks them itself, through
// read_strings and read_status, with their own error texts.
const sh::BodyShape kSummary{"ServerSummary",
                             {need("server_id", K::String), need("address", K::String), need("grpc_addr", K::String),
                              need("quic_addr", K::String), need("streams", K::Any), need("metrics", K::Record, &kMetrics),
                              need("status", K::Any),
                              // Dated by the sending node's clock: brought within this node's.
                              need("last_heartbeat_ms", K::ClockMillis), need("timestamp", K::ClockMillis)}};
const sh::BodyShape kHeartbeat{"HeartbeatRequest", {need("summary", K::Record, &kSummary)}};
const sh::BodyShape kSyncRequest{"SyncServersRequest", {need("summaries", K::RecordList, &kSummary)}};

// Expects a record that has passed kMetrics: at() throws on a missing member and get() on a wrong
// type, and neither is caught here.
NodeMetrics metrics_of(const Json& r) {
  NodeMetrics m;
  m.cpu_usage = r.at("cpu_usage").get<double>();
  m.memory_usage = r.at("memory_usage").get<double>();
  m.bandwidth_mbps = r.at("bandwidth_mbps").get<double>();
  m.stream_count = r.at("stream_count").get<std::uint32_t>();
  m.subscriber_count = r.at("subscriber_count").get<std::uint32_t>();
  m.latency_ms = r.at("latency_ms").get<std::uint64_t>();
  return m;
}

// A summary as the shared reader gave it back (kinds already checked).
ostrivel::Result<ServerSummary, std::string> summary_of(const Json& r) {
  ServerSummary s;
  s.server_id = r.at("server_id").get<std::string>();
  s.address = r.at("address").get<std::string>();
  s.grpc_addr = r.at("grpc_addr").get<std::string>();
  s.quic_addr = r.at("quic_addr").get<std::string>();
  if (auto st = read_strings(r.at("streams"), s.streams); !st) return Err{std::move(st).error()};
  s.metrics = metrics_of(r.at("metrics"));
  auto st = read_status(r.at("status"));
  if (!st) return Err{std::move(st).error()};
  s.status = *st;
  s.last_heartbeat_ms = r.at("last_heartbeat_ms").get<std::int64_t>();
  s.timestamp = r.at("timestamp").get<std::int64_t>();
  return s;
}

ostrivel::Result<Json, std::string> read_shape(const Json& j, const sh::BodyShape& shape) {
  auto read = sh::read_record(j, shape);
  // The reader answers with a variant, in which a string is the error and a Json the accepted
  // record. Later steps must use that returned record, not the input, since it holds the clock
  // fields as the reader adjusted them.
  if (auto* e = std::get_if<std::string>(&read)) return Err{std::move(*e)};
  return std::get<Json>(std::move(read));
}
}  // namespace

ostrivel::Result<NodeMetrics, std::string> read_metrics(const Json& j) {
  auto r = read_shape(j, kMetrics);
  if (!r) return Err{std::move(r).error()};
  return metrics_of(*r);
}

ostrivel::Result<ServerSummary, std::string> read_summary(const Json& j) {
  auto r = read_shape(j, kSummary);
  if (!r) return Err{std::move(r).error()};
  return summary_of(*r);
}

// Takes the same wrapping that heartbeat_body writes: one object whose "summary" member holds the
// record.
ostrivel::Result<ServerSummary, std::string> read_heartbeat(const Json& j) {
  auto r = read_shape(j, kHeartbeat);
  if (!r) return Err{std::move(r).error()};
  return summary_of(r->at("summary"));
}

ostrivel::Result<std::vector<ServerSummary>, std::string> read_sync_request(const Json& j) {
  auto r = read_shape(j, kSyncRequest);
  if (!r) return Err{std::move(r).error()};
  std::vector<ServerSummary> out;
  // All or nothing: the first summary that fails ends the read and drops those already converted.
  // An empty list gives an empty vector; order and duplicates are kept.
  for (const auto& e : r->at("summaries")) {
    auto s = summary_of(e);
    if (!s) return Err{std::move(s).error()};
    out.push_back(std::move(s).value());
  }
  return out;
}

}  // namespace plugin_cluster
