/*
 * Builds the record that describes the plugin's settings: their types, limits, defaults and
 * grouping. Defaults come from a default-constructed WebTransportConfig, so they follow the struct
 * without being written twice. The plugin's own fields go first, then those of the shared sections
 * whose names are not already taken.
 */
#include "webtransport/schema.hpp"

#include <set>

#include "sdk/config/global_schema.hpp"
#include "webtransport/config.hpp"

namespace plugin_webtransport {

ostrivel::sdk::config::PluginSchemaRecord webtransport_config_schema() {
  using ostrivel::sdk::config::ConfigFieldSchema;
  using ostrivel::sdk::config::ConfigSection;
  using ostrivel::sdk::config::FieldType;
  using ostrivel::sdk::config::labelled_field;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "0.2.0";
  r.title = "WebTransport Plugin Configuration";
  r.description = "WebTransport streaming protocol plugin";
  r.defaults = WebTransportConfig{}.to_json();
  // Refers into `r`, so the defaults must be complete before the fields below look up their
  // values.
  const auto& d = r.defaults;
  FieldType address = FieldType::string();
  // Takes any text, even none, before a last colon and digits: ":4433" and "[::1]:4433" match,
  // "localhost" does not.
  address.pattern = "^.*:\\d+$";
  // The limits given through this are stated again in the configuration reader, which does the
  // refusing; change both together.
  auto bounded = [](double min, double max) {
    FieldType t = FieldType::integer();
    t.min = min;
    t.max = max;
    return t;
  };
  FieldType texts{FieldType::Kind::Array};
  texts.item.push_back(FieldType::string());
  const std::vector<ConfigFieldSchema> own = {
      labelled_field("enable", FieldType::boolean(), "Enable", "Enable the plugin", d.at("enable")),
      labelled_field("listen_addr", address, "Listen Address", "Listen address", d.at("listen_addr")),
      labelled_field("cert_file", FieldType::string(), "Cert File", "TLS certificate file path", d.at("cert_file")),
      labelled_field("key_file", FieldType::string(), "Key File", "TLS key file path", d.at("key_file")),
      labelled_field("allowed_origins", texts, "Allowed Origins", "Allowed origins for CORS", d.at("allowed_origins")),
      labelled_field("max_streams", FieldType::integer(), "Max Streams", "Maximum concurrent streams per connection",
                     d.at("max_streams")),
      labelled_field("enable_datagrams", FieldType::boolean(), "Enable Datagrams", "Enable datagram support",
                     d.at("enable_datagrams")),
      labelled_field("max_datagram_size", FieldType::integer(), "Max Datagram Size", "Maximum datagram size",
                     d.at("max_datagram_size")),
      labelled_field("idle_timeout", FieldType::integer(), "Idle Timeout", "Idle timeout in seconds",
                     d.at("idle_timeout")),
      labelled_field("max_connections", bounded(1, 1000000), "Max Connections",
                     "Connections held at once, handshaking or not; the one past it is refused",
                     d.at("max_connections")),
      labelled_field("max_connections_per_address", bounded(1, 1000000), "Max Connections Per Address",
                     "Connections held at once from one IP address; the one past it is refused",
                     d.at("max_connections_per_address")),
      labelled_field("session_timeout", bounded(1, 3600), "Session Timeout",
                     "Seconds a connection may stay open without opening a stream", d.at("session_timeout")),
  };
  // One list serves both calls below, so the shared fields and the shared groups are drawn from
  // the same sections.
  const std::vector<ConfigSection> sections = {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Quic};
  // The set answers whether a name is taken; the vector keeps the declared order for the group,
  // which the set would sort.
  std::set<std::string> names;
  std::vector<std::string> own_names;
  for (const auto& f : own) {
    names.insert(f.name);
    own_names.push_back(f.name);
  }
  r.fields = own;
  // On a clash the plugin's own field wins: a shared `max_connections` would be left out, keeping
  // the entry limited to 1 to 1000000.
  for (auto& g : ostrivel::sdk::config::global_config_schema(sections))
    if (!names.count(g.name)) r.fields.push_back(std::move(g));
  auto groups = ostrivel::sdk::config::common_override_sections(sections);
  // Groups refer to fields by name. Building this list from `own` puts a newly added field in the
  // plugin's group without another edit.
  groups.push_back({"specific", "专属配置", std::nullopt, own_names});
  r.groups = std::move(groups);
  return r;
}

}  // namespace plugin_webtransport
