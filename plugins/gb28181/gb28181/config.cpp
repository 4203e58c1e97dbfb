/*
 * Converts the plugin's JSON configuration to typed structs and back, checks it, and describes it
 * as a schema with labels and defaults. Reading has two steps: collect() finds the JSON value of
 * each field by key spelling or by position, then typed readers convert the values that were
 * found, and fields not given keep the struct's defaults. Fields are known by index, so the name
 * list, the key table and the read calls of a struct must keep the same order. The first error
 * stops the reading and comes back as text. Serializing uses the main key names, which reading
 * accepts again, and the schema takes its defaults from a serialized default configuration.
 */
#include "gb28181/config.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/time/bounds.hpp"

namespace plugin_gb28181 {
namespace {

using nlohmann::json;
using Error = std::string;

// Names the JSON type that was found and not its value, so a password given with the wrong type is
// not echoed in the message.
Error invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

// Reads a non-negative integer no larger than max, which defaults to the largest value of T. A
// caller's own max must fit in T, or the final cast would cut the value. For an 8-bit field 255
// passes and 256 is refused. A number with a fraction part, even 5.0, is a float to the JSON
// library and is refused as a wrong type.
template <typename T>
Result<T, Error> read_unsigned(const json& v, std::string_view field, std::uint64_t max = std::numeric_limits<T>::max()) {
  if (!v.is_number_integer()) return Err(invalid_type(v, fmt::format("an integer for `{}`", field)));
  // The JSON library stores integers as signed or unsigned: parsed non-negative numbers are
  // unsigned, while values built in code from an int are signed even when positive. Both forms
  // have to be handled.
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) return Err(fmt::format("invalid value: integer `{}`, out of range for `{}`", x, field));
    return static_cast<T>(x);
  }
  auto x = v.get<std::int64_t>();
  // The sign is tested before the cast, since -1 cast to 64-bit unsigned becomes the largest value
  // and would pass when max is that large.
  if (x < 0 || static_cast<std::uint64_t>(x) > max)
    return Err(fmt::format("invalid value: integer `{}`, out of range for `{}`", x, field));
  return static_cast<T>(x);
}

// Negative numbers are accepted here, so a field with a lower limit needs a check of its own.
Result<std::int64_t, Error> read_signed(const json& v, std::string_view field) {
  if (!v.is_number_integer()) return Err(invalid_type(v, fmt::format("an i64 for `{}`", field)));
  // An unsigned value above 9223372036854775807 would turn negative when read as signed, so it is
  // refused first.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Err(fmt::format("invalid value: out of range for `{}`", field));
  return v.get<std::int64_t>();
}

Result<std::string, Error> read_string(const json& v, std::string_view field) {
  if (!v.is_string()) return Err(invalid_type(v, fmt::format("a string for `{}`", field)));
  return v.get<std::string>();
}

// Null means no value, while an empty string stays a value that is present. The two are kept apart
// in the result and again when serialized.
Result<std::optional<std::string>, Error> read_opt_string(const json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v, field);
  if (!s) return Err(s.error());
  return std::optional<std::string>(*s);
}

// Takes true and false only; 0, 1 and "true" are wrong types.
Result<bool, Error> read_bool(const json& v, std::string_view field) {
  if (!v.is_boolean()) return Err(invalid_type(v, fmt::format("a boolean for `{}`", field)));
  return v.get<bool>();
}

// An enumeration given as its name, or as a map with the name as its only key and a null value.
template <std::size_t N>
Result<std::size_t, Error> read_variant(const json& v, const std::array<std::string_view, N>& names) {
  // The result is the index of the name in the table, which callers cast to their enum. Matching
  // is exact, including case.
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // {"tcp": null} reads the same as "tcp". An empty map, a second key or a value other than null
    // is an error.
    if (v.size() != 1) return Err(invalid_type(v, "map with a single key"));
    name = v.begin().key();
    if (!v.begin().value().is_null()) return Err(invalid_type(v.begin().value(), "unit variant"));
  } else {
    return Err(invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  // Lists the accepted names for the message, as in `udp`, `tcp`.
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return Err(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

// The position of a name is the numeric value of its MediaTransport enumerator, used in both
// directions, so a new name must be added here and in the enum at the same place.
constexpr std::array<std::string_view, 3> kTransportNames{"udp", "tcp_passive", "tcp_active"};
// Tied to SipNetwork by position in the same way.
constexpr std::array<std::string_view, 2> kNetworkNames{"udp", "tcp"};

// The value of each field, found by one of its keys (or by position), checked for duplicates.
template <std::size_t N>
Result<std::array<const json*, N>, Error> collect(const json& j, const std::array<std::string_view, N>& fields,
                                                  const std::array<std::vector<std::string_view>, N>& keys,
                                                  std::string_view type_name) {
  // A null pointer marks a field that was not given. The others point into j, so j must outlive
  // the result.
  std::array<const json*, N> out{};
  // In the array form, values are matched by the order of the fields. A shorter array leaves the
  // remaining fields not given; a longer one is refused.
  if (j.is_array()) {
    if (j.size() > N) return Err(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
    for (std::size_t i = 0; i < j.size(); ++i) out[i] = &j[i];
    return out;
  }
  if (!j.is_object()) return Err(invalid_type(j, fmt::format("struct {}", type_name)));
  // A key that matches no spelling is passed over without an error, so a misspelt key leaves its
  // field at the default.
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (std::size_t i = 0; i < N; ++i) {
      bool hit = false;
      for (auto k : keys[i]) hit = hit || it.key() == k;
      if (!hit) continue;
      // Catches two spellings of one field, such as "port" together with "sip_port", which is
      // reported under the main name `port`. The same key written twice is not seen here, as a
      // JSON object holds each key once.
      if (out[i]) return Err(fmt::format("duplicate field `{}`", fields[i]));
      out[i] = &it.value();
    }
  }
  return out;
}

// Accepted spellings, one row per field, in the order of the name list in sip_from(). The first
// spelling of a row is the main name, from which Gb28181Config::keys() builds the path.
const std::array<std::vector<std::string_view>, 10>& sip_keys() {
  static const std::array<std::vector<std::string_view>, 10> keys{{{"domain", "sip_domain", "sipdomain"},
                                                                    {"domain_id", "sip_domain_id", "sipdomainid"},
                                                                    {"username", "user"},
                                                                    {"password", "passwd"},
                                                                    {"digest_retry_limit", "digestretrylimit"},
                                                                    {"digest_stale_retry_limit", "digeststaleretrylimit"},
                                                                    {"lan_ip", "lanip"},
                                                                    {"wan_ip", "wanip"},
                                                                    {"port", "sip_port", "sipport"},
                                                                    {"network"}}};
  return keys;
}

// Builds one SIP entry from an object or a positional array. Text is taken as it stands: the
// patterns in the schema are not applied here.
Result<SipConfig, Error> sip_from(const json& j) {
  static constexpr std::array<std::string_view, 10> fields{"domain", "domain_id", "username", "password",
                                                            "digest_retry_limit", "digest_stale_retry_limit",
                                                            "lan_ip", "wan_ip", "port", "network"};
  const auto& keys = sip_keys();
  auto v = collect(j, fields, keys, "SipConfig");
  if (!v) return Err(v.error());
  SipConfig c;
  auto& f = *v;
  // A number left empty (null) or a choice left empty ("") is a field not given: its default
  // holds, as for a field left out.
  for (std::size_t i : {std::size_t{4}, std::size_t{5}, std::size_t{8}})
    if (f[i] && f[i]->is_null()) f[i] = nullptr;
  // Without this an empty choice would fail in read_variant() as an unknown name.
  if (f[9] && f[9]->is_string() && f[9]->get_ref<const std::string&>().empty()) f[9] = nullptr;
// Evaluates expr only when the field was given, so the dereference of f[idx] inside it never meets
// a null pointer. On failure it returns from the enclosing function, and on success it overwrites
// the default in target. It relies on a local array named f and stays defined until the second
// user below is done with it.
#define GB_READ(idx, expr, target)     \
  if (f[idx]) {                        \
    auto r = expr;                     \
    if (!r) return Err(r.error());     \
    target = *r;                       \
  }
  GB_READ(0, read_string(*f[0], fields[0]), c.domain)
  GB_READ(1, read_string(*f[1], fields[1]), c.domain_id)
  GB_READ(2, read_opt_string(*f[2], fields[2]), c.username)
  GB_READ(3, read_opt_string(*f[3], fields[3]), c.password)
  GB_READ(4, read_unsigned<std::uint8_t>(*f[4], fields[4]), c.digest_retry_limit)
  GB_READ(5, read_unsigned<std::uint8_t>(*f[5], fields[5]), c.digest_stale_retry_limit)
  GB_READ(6, read_string(*f[6], fields[6]), c.lan_ip)
  GB_READ(7, read_string(*f[7], fields[7]), c.wan_ip)
  GB_READ(8, read_unsigned<std::uint16_t>(*f[8], fields[8]), c.port)
  if (f[9]) {
    // Read outside the macro because the index has to be cast to the enum.
    auto r = read_variant(*f[9], kNetworkNames);
    if (!r) return Err(r.error());
    c.network = static_cast<SipNetwork>(*r);
  }
  return c;
}

// The same kind of table for the top-level section; its rows follow the name list in
// Gb28181Config::deserialize().
const std::array<std::vector<std::string_view>, 15>& section_keys() {
  static const std::array<std::vector<std::string_view>, 15> keys{{{"enable"},
                                                                   {"sip"},
                                                                   {"rtp_port_min", "rtpportmin"},
                                                                   {"rtp_port_max", "rtpportmax"},
                                                                   {"heartbeat_timeout", "heartbeattimeout"},
                                                                   {"register_timeout", "registertimeout"},
                                                                   {"download_storage_path", "downloadstoragepath"},
                                                                   {"download_retention_days", "downloadretentiondays"},
                                                                   {"media_transport", "mediatransport"},
                                                                   {"max_new_devices_per_ip", "maxnewdevicesperip"},
                                                                   {"max_sessions_per_device", "maxsessionsperdevice"},
                                                                   {"max_sessions_per_ip", "maxsessionsperip"},
                                                                   {"max_channels_per_device", "maxchannelsperdevice"},
                                                                   {"max_device_media_bytes", "maxdevicemediabytes"},
                                                                   {"max_device_media_bytes_per_ip",
                                                                    "maxdevicemediabytesperip"}}};
  return keys;
}

}  // namespace

// The value indexes the table directly, so it must be one of the named enumerators.
std::string_view media_transport_text(MediaTransport t) { return kTransportNames[static_cast<std::size_t>(t)]; }

// Lists each field's path with its accepted spellings, built once on first use and then shared.
// The port of a SIP entry, for example, has the path "sip[].port" and the keys "port", "sip_port"
// and "sipport".
const ostrivel::sdk::config::KeyTable& Gb28181Config::keys() {
  static const ostrivel::sdk::config::KeyTable table = [] {
    ostrivel::sdk::config::KeyTable t;
    auto add = [&t](std::string_view prefix, const auto& keys) {
      for (const auto& spellings : keys) {
        ostrivel::sdk::config::FieldKeys f;
        // The path uses the first spelling, so reordering a row in a key table changes the path as
        // well.
        f.path = std::string(prefix) + std::string(spellings.front());
        for (auto k : spellings) f.keys.emplace_back(k);
        t.push_back(std::move(f));
      }
    };
    add("", section_keys());
    // The prefix places these fields inside the elements of the sip array.
    add("sip[].", sip_keys());
    return t;
  }();
  return table;
}

// Takes a list only; a single entry without the surrounding array is refused. One bad entry fails
// the whole list, and the message does not say which entry it was. An empty list is valid and
// gives no entries.
Result<std::vector<SipConfig>, std::string> SipConfig::deserialize(const json& j) {
  if (!j.is_array()) return Err(invalid_type(j, "a sequence"));
  std::vector<SipConfig> out;
  for (const auto& e : j) {
    auto c = sip_from(e);
    if (!c) return Err(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Writes the entries with their keys in the order set here, which is also the order that the
// positional form expects.
nlohmann::ordered_json SipConfig::serialize(const std::vector<SipConfig>& list) {
  auto out = nlohmann::ordered_json::array();
  // An absent value is written as null, which read_opt_string() turns back into absent.
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(); };
  for (const auto& c : list) {
    nlohmann::ordered_json o;
    o["domain"] = c.domain;
    o["domain_id"] = c.domain_id;
    o["username"] = opt(c.username);
    o["password"] = opt(c.password);
    o["digest_retry_limit"] = c.digest_retry_limit;
    o["digest_stale_retry_limit"] = c.digest_stale_retry_limit;
    o["lan_ip"] = c.lan_ip;
    o["wan_ip"] = c.wan_ip;
    o["port"] = c.port;
    // The reverse of the lookup in read_variant(), through the same table.
    o["network"] = kNetworkNames[static_cast<std::size_t>(c.network)];
    out.push_back(std::move(o));
  }
  return out;
}

// Checks each field by itself. Rules that span fields, such as the port range, are left to
// check(), which is not called from here.
Result<Gb28181Config, std::string> Gb28181Config::deserialize(const json& j) {
  static constexpr std::array<std::string_view, 15> fields{"enable", "sip", "rtp_port_min", "rtp_port_max",
                                                            "heartbeat_timeout", "register_timeout",
                                                            "download_storage_path", "download_retention_days",
                                                            "media_transport", "max_new_devices_per_ip",
                                                            "max_sessions_per_device", "max_sessions_per_ip",
                                                            "max_channels_per_device", "max_device_media_bytes",
                                                            "max_device_media_bytes_per_ip"};
  const auto& spellings = section_keys();
  // The pointers refer into j, which stays alive for the whole call.
  auto v = collect(j, fields, spellings, "Gb28181Config");
  if (!v) return Err(v.error());
  Gb28181Config c;
  auto& f = *v;
  // A sip list that is given replaces the default list as a whole; entries are not merged. Unlike
  // in a SIP entry, a null number at this level is an error and does not mean the default. The two
  // timeouts, the channel count and the two byte limits have upper bounds tighter than or separate
  // from their types. Index 8 is missing from this run because the transport is an enum and is
  // read after it.
  GB_READ(0, read_bool(*f[0], fields[0]), c.enable)
  GB_READ(1, SipConfig::deserialize(*f[1]), c.sip)
  GB_READ(2, read_unsigned<std::uint16_t>(*f[2], fields[2]), c.rtp_port_min)
  GB_READ(3, read_unsigned<std::uint16_t>(*f[3], fields[3]), c.rtp_port_max)
  GB_READ(4, read_unsigned<std::uint64_t>(*f[4], fields[4], ostrivel::base::kMaxDurationSecs), c.heartbeat_timeout)
  GB_READ(5, read_unsigned<std::uint64_t>(*f[5], fields[5], ostrivel::base::kMaxDurationSecs), c.register_timeout)
  GB_READ(6, read_opt_string(*f[6], fields[6]), c.download_storage_path)
  GB_READ(7, read_signed(*f[7], fields[7]), c.download_retention_days)
  GB_READ(9, read_unsigned<std::uint32_t>(*f[9], fields[9]), c.max_new_devices_per_ip)
  GB_READ(10, read_unsigned<std::uint32_t>(*f[10], fields[10]), c.max_sessions_per_device)
  GB_READ(11, read_unsigned<std::uint32_t>(*f[11], fields[11]), c.max_sessions_per_ip)
  GB_READ(12, read_unsigned<std::uint32_t>(*f[12], fields[12], kMaxChannelsBound), c.max_channels_per_device)
  GB_READ(13, read_unsigned<std::uint64_t>(*f[13], fields[13], kMaxDeviceMediaBytes), c.max_device_media_bytes)
  GB_READ(14, read_unsigned<std::uint64_t>(*f[14], fields[14], kMaxDeviceMediaBytes), c.max_device_media_bytes_per_ip)
#undef GB_READ
  if (f[8]) {
    auto r = read_variant(*f[8], kTransportNames);
    if (!r) return Err(r.error());
    c.media_transport = static_cast<MediaTransport>(*r);
  }
  return c;
}

// Tests the rule that the two ports must meet together. 30000-30000 is a valid range of one port,
// while 0-30000 and 30001-30000 are refused. A maximum of 0 needs no test of its own, since it
// lies below any minimum that passes.
Result<void, std::string> Gb28181Config::check() const {
  if (rtp_port_min == 0 || rtp_port_min > rtp_port_max)
    return Err{fmt::format("invalid value for `rtp_port_min`: the RTP port range {}-{} is empty (rtp_port_min is 0 "
                           "or above rtp_port_max)",
                           rtp_port_min, rtp_port_max)};
  return {};
}

// Writes each field under its main name, including those that hold defaults, so deserialize() can
// read the result back. The keys follow the positional order too.
nlohmann::ordered_json Gb28181Config::serialize() const {
  nlohmann::ordered_json o;
  o["enable"] = enable;
  o["sip"] = SipConfig::serialize(sip);
  o["rtp_port_min"] = rtp_port_min;
  o["rtp_port_max"] = rtp_port_max;
  o["heartbeat_timeout"] = heartbeat_timeout;
  o["register_timeout"] = register_timeout;
  o["download_storage_path"] = download_storage_path ? nlohmann::ordered_json(*download_storage_path) : nlohmann::ordered_json();
  o["download_retention_days"] = download_retention_days;
  // Written as text and not as a number, because read_variant() accepts names only.
  o["media_transport"] = media_transport_text(media_transport);
  o["max_new_devices_per_ip"] = max_new_devices_per_ip;
  o["max_sessions_per_device"] = max_sessions_per_device;
  o["max_sessions_per_ip"] = max_sessions_per_ip;
  o["max_channels_per_device"] = max_channels_per_device;
  o["max_device_media_bytes"] = max_device_media_bytes;
  o["max_device_media_bytes_per_ip"] = max_device_media_bytes_per_ip;
  return o;
}

// Describes the configuration for whoever presents or edits it: type, label, description and
// default of each field. A new setting needs an entry here as well as in the key table, the name
// list, the reader and serialize().
ostrivel::sdk::config::PluginSchemaRecord gb28181_config_schema() {
  using ostrivel::sdk::config::FieldType;
  ostrivel::sdk::config::PluginSchemaRecord r;
  r.version = "1.0.0";
  r.title = "GB28181 Plugin Configuration";
  r.description = "Configure GB28181 devices and media";
  // Defaults come from a default-constructed config, so they cannot drift from the struct. Going
  // through text turns the ordered JSON into the plain JSON type that the schema holds.
  r.defaults = json::parse(Gb28181Config{}.serialize().dump());
  // Looking up a missing key in a const JSON object is undefined behaviour, so each name used with
  // d or s below must be one that serialize() writes.
  const json& d = r.defaults;
  auto field = [](std::string name, FieldType type, const char* label, const char* description, json def) {
    return ostrivel::sdk::config::labelled_field(name, std::move(type), label, description, std::move(def));
  };
  auto pattern = [](const char* p) {
    FieldType t = FieldType::string();
    t.pattern = p;
    return t;
  };
  // The first default SIP entry supplies the defaults of the item fields, so the default
  // configuration must contain at least one entry.
  const json& s = d["sip"][0];
  FieldType item{FieldType::Kind::Object};
  item.fields = {
      field("domain", pattern("^\\d{1,20}$"), "SIP Domain", "SIP domain name (e.g., 3402000000)", s["domain"]),
      field("domain_id", pattern("^\\d{20}$"), "SIP Domain ID", "SIP domain ID (20 digits)", s["domain_id"]),
      field("username", FieldType::string(), "Auth Username", "SIP digest auth username", s["username"]),
      field("password", FieldType{FieldType::Kind::Password}, "Auth Password", "SIP digest auth password", s["password"]),
      field("digest_retry_limit", FieldType::integer(), "Digest Retry Limit",
            "Max retries for REGISTER digest auth challenge", s["digest_retry_limit"]),
      field("digest_stale_retry_limit", FieldType::integer(), "Digest Stale Retry Limit",
            "Max retries for stale digest challenge", s["digest_stale_retry_limit"]),
      field("lan_ip", pattern("^(\\d{1,3}\\.){3}\\d{1,3}$"), "SIP LAN IP", "SIP LAN IP address for signaling", s["lan_ip"]),
      field("wan_ip", pattern("^(\\d{1,3}\\.){3}\\d{1,3}$"), "SIP WAN IP", "SIP WAN IP address for NAT traversal",
            s["wan_ip"]),
      field("port", FieldType::integer(), "SIP Port", "SIP signaling port", s["port"]),
      field("network", FieldType::string(), "SIP Network", "SIP network protocol (udp/tcp)", s["network"]),
  };
  // One item description stands for every element of the SIP list.
  FieldType array{FieldType::Kind::Array};
  array.item = {item};
  // The descriptions carry the meaning of special values, such as 0 for no limit, so they have to
  // change together with the behaviour they describe.
  r.fields = {
      field("enable", FieldType::boolean(), "Enable", "Enable plugin", d["enable"]),
      field("sip", array, "SIP Servers", "SIP server configurations", d["sip"]),
      field("rtp_port_min", FieldType::integer(), "RTP Port Min", "RTP media port range start", d["rtp_port_min"]),
      field("rtp_port_max", FieldType::integer(), "RTP Port Max", "RTP media port range end", d["rtp_port_max"]),
      field("heartbeat_timeout", FieldType::integer(), "Heartbeat Timeout", "Device heartbeat timeout (seconds)",
            d["heartbeat_timeout"]),
      field("register_timeout", FieldType::integer(), "Register Timeout", "Device registration timeout (seconds)",
            d["register_timeout"]),
      field("download_storage_path", FieldType::string(), "Download Storage Path", "Download storage path",
            d["download_storage_path"]),
      field("download_retention_days", FieldType::integer(), "Download Retention Days", "Download task retention days",
            d["download_retention_days"]),
      field("media_transport", FieldType::string(), "Media Transport",
            "RTP transport: udp (default) or tcp_passive (RFC4571 length + RTP, platform listens)", d["media_transport"]),
      field("max_new_devices_per_ip", FieldType::integer(), "New Devices per IP",
            "New device IDs one address may register per second without a SIP password (0: no limit)",
            d["max_new_devices_per_ip"]),
      field("max_sessions_per_device", FieldType::integer(), "Sessions per Device",
            "Media sessions one device's own INVITEs may hold at once; past it an INVITE gets 486 (0: no limit)",
            d["max_sessions_per_device"]),
      field("max_sessions_per_ip", FieldType::integer(), "Sessions per IP",
            "Media sessions the INVITEs of devices at one address may hold at once; past it an INVITE gets 486 "
            "(0: no limit)",
            d["max_sessions_per_ip"]),
      field("max_channels_per_device", FieldType::integer(), "Channels per Device",
            "Channels kept of one device's catalog, and the most a catalog may announce; the rest are refused",
            d["max_channels_per_device"]),
      field("max_device_media_bytes", FieldType::integer(), "Device Media Bytes",
            "Bytes the media sessions of devices' own INVITEs may hold at once for frames in assembly; an access "
            "unit past it is dropped (0: no limit)",
            d["max_device_media_bytes"]),
      field("max_device_media_bytes_per_ip", FieldType::integer(), "Device Media Bytes per IP",
            "Of those bytes, what the sessions of devices at one address may hold (0: a tenth)",
            d["max_device_media_bytes_per_ip"]),
  };
  return r;
}

}  // namespace plugin_gb28181
