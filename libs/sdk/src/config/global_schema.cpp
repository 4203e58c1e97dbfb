/*
 * Builds the catalogue of configuration fields that can be overridden, with their types, bounds,
 * defaults and display hints. The small helpers in the unnamed namespace assemble one field
 * record, and the section functions list such records under dotted keys like "tcp.listen_addr".
 * global_config_schema joins chosen sections into one flat list, while common_override_sections
 * produces groups that refer to the same fields by name. Both walk the sections through
 * section_fields, so they should be given the same selection for the group names to match the
 * fields. Nothing is cached: a call builds its lists afresh.
 */
#include "sdk/config/global_schema.hpp"

#include <array>

namespace ostrivel::sdk::config {

// Equality is member by member and reaches nested types through `item` and `fields`. The chain is
// written by hand, so a member added to FieldType has to be added here too, otherwise two types
// that differ in that member alone compare equal.
bool operator==(const FieldType& a, const FieldType& b) {
  return a.kind == b.kind && a.pattern == b.pattern && a.max_length == b.max_length && a.min_length == b.min_length &&
         a.min == b.min && a.max == b.max && a.step == b.step && a.options == b.options && a.item == b.item &&
         a.fields == b.fields && a.unit == b.unit && a.rows == b.rows;
}

// The tag that write_type puts under "type" in the serialized schema, so changing a string here
// changes what readers of that JSON see. The results are string literals and stay valid for the
// life of the program.
const char* kind_tag(FieldType::Kind k) {
  using K = FieldType::Kind;
  // There is no default label, which lets a compiler that checks enum switches point out a kind
  // without a case. Such a value would leave the switch and be tagged "string".
  switch (k) {
    case K::String: return "string";
    case K::Number: return "number";
    case K::Integer: return "integer";
    case K::Boolean: return "boolean";
    case K::Select: return "select";
    case K::MultiSelect: return "multi_select";
    case K::Array: return "array";
    case K::Object: return "object";
    case K::Map: return "map";
    case K::TextArea: return "text_area";
    case K::Password: return "password";
    case K::FilePath: return "file_path";
    case K::Color: return "color";
    case K::Duration: return "duration";
    case K::Size: return "size";
    case K::Port: return "port";
    case K::IpAddress: return "ip_address";
    case K::Url: return "url";
    case K::Email: return "email";
  }
  return "string";
}

namespace {

// Optional display texts, filled by position at the call sites: {nullptr, " ms"} sets the suffix
// alone, and {"help", nullptr, "e.g., :1935", 2} skips it. The first three members share one type,
// so reordering them would still compile and would put texts under the wrong hint.
struct Hints {
  const char* help = nullptr;
  const char* suffix = nullptr;
  const char* placeholder = nullptr;
  std::uint32_t span = 1;
};

// The JSON type of the default follows from the C++ literal passed: "" gives a string, 0 a number,
// false a boolean. It is not compared with `type` here, so whoever adds a field keeps them in
// step, as with 256 inside the range 1 to 10240 for the ring size. Label and description are
// expected to be non-null, unlike the hint texts.
ConfigFieldSchema field(const char* key, FieldType type, const char* label, const char* description, nlohmann::json def,
                        Hints h = {}) {
  ConfigFieldSchema f;
  f.name = key;
  f.type = std::move(type);
  f.label = label;
  f.description = description;
  f.default_value = std::move(def);
  // A null hint leaves its member unset, and the serializer then omits the key instead of writing
  // an empty text.
  if (h.help) f.ui.help_text = h.help;
  if (h.suffix) f.ui.suffix = h.suffix;
  if (h.placeholder) f.ui.placeholder = h.placeholder;
  // The span is set without a condition, so a field built here carries at least one hint and is
  // serialized with a "ui_hints" object.
  f.ui.column_span = h.span;
  return f;
}

// The bounds are kept as doubles, which hold whole numbers exactly up to 2^53; the largest one
// used in this catalogue is 1073741824.
FieldType integer(double lo, double hi) {
  FieldType t = FieldType::integer();
  t.min = lo;
  t.max = hi;
  return t;
}
// Without arguments the type has neither pattern nor length limit, and both keys stay out of the
// serialized schema.
FieldType text(const char* pattern = nullptr, std::optional<std::uint64_t> max_length = std::nullopt) {
  FieldType t = FieldType::string();
  if (pattern) t.pattern = pattern;
  t.max_length = max_length;
  return t;
}
FieldType flag() { return FieldType::boolean(); }

constexpr const char* kAddr = "^(.*:\\d+)?$";

// Maps a section to its field list. The vector is returned by value, so a caller may move records
// out of it without affecting later calls.
std::vector<ConfigFieldSchema> section_fields(ConfigSection s) {
  switch (s) {
    case ConfigSection::Publish: return publish_section_fields();
    case ConfigSection::Subscribe: return subscribe_section_fields();
    case ConfigSection::Tcp: return tcp_section_fields();
    case ConfigSection::Udp: return udp_section_fields();
    case ConfigSection::Http: return http_section_fields();
    case ConfigSection::Quic: return quic_section_fields();
    case ConfigSection::Db: return db_section_fields();
  }
  // A value without a case above adds no fields rather than failing.
  return {};
}

// The group's name and its label for display. The name equals the prefix of the section's keys, as
// "tcp" does for "tcp.no_delay", so a section renamed in one place needs the other changed as
// well.
std::pair<const char*, const char*> group_name(ConfigSection s) {
  switch (s) {
    case ConfigSection::Publish: return {"publish", "Publish"};
    case ConfigSection::Subscribe: return {"subscribe", "Subscribe"};
    case ConfigSection::Tcp: return {"tcp", "TCP"};
    case ConfigSection::Udp: return {"udp", "UDP"};
    case ConfigSection::Http: return {"http", "HTTP"};
    case ConfigSection::Quic: return {"quic", "QUIC"};
    case ConfigSection::Db: return {"db", "Database"};
  }
  return {"", ""};
}

constexpr const char* kGroupDescription = "Common override configuration";

}  // namespace

// The caller supplies the help text because its meaning depends on where the fields are shown; a
// null `help` leaves it unset. The two keys are repeated by hand in the "network" group of
// common_override_sections and must stay the same there.
std::vector<ConfigFieldSchema> public_address_fields(const char* help) {
  return {field("public_ip", text(kPublicIpPattern), "Public IP", "Public IP address for NAT traversal", "", {help}),
          field("public_ipv6", text(kPublicIpv6Pattern), "Public IPv6", "Public IPv6 address for NAT traversal", "", {help})};
}

// The DSN has no pattern because one field takes either a file path or a connection string,
// depending on "db.type". The pool limits have separate ranges, and no rule here relates the idle
// limit to the open one; the defaults are 25 and 100.
std::vector<ConfigFieldSchema> db_section_fields() {
  return {
      field("db.type",
            FieldType::select({{"sqlite", "SQLite", "Embedded SQLite database"},
                               {"mysql", "MySQL", "MySQL database server"},
                               {"postgres", "PostgreSQL", "PostgreSQL database server"}}),
            "Database Type", "Database type for persistent storage", "sqlite"),
      field("db.dsn", text(), "Database DSN", "Database connection string", "vx9.db",
            {"File path for SQLite or connection string for MySQL/PostgreSQL"}),
      field("db.max_open_conns", integer(1, 1000), "Max Open Connections", "Maximum number of open database connections", 100,
            {nullptr, " connections"}),
      field("db.max_idle_conns", integer(1, 100), "Max Idle Connections", "Maximum number of idle database connections", 25,
            {nullptr, " connections"}),
      field("db.conn_max_lifetime", integer(0, 3600), "Connection Max Lifetime",
            "Maximum lifetime of a database connection in seconds", 300, {nullptr, " seconds"}),
  };
}

// Units differ between neighbours: timeouts are in seconds, the buffer time in milliseconds and
// the speed limit in bytes per second. Zero also varies in meaning: unlimited for the count and
// the speed, no timeout for "publish.publish_timeout", and the 60 second default for
// "publish.idle_timeout". The ring size starts at 1 and so has no zero case.
std::vector<ConfigFieldSchema> publish_section_fields() {
  return {
      field("publish.max_count", integer(0, 10000), "Max Publishers", "Maximum concurrent publishers (0 = unlimited)", 0,
            {"Set to 0 for unlimited connections"}),
      field("publish.kick_exist", flag(), "Kick Existing", "Kick existing publisher when new one connects", false,
            {"Replace existing publisher with new connection"}),
      field("publish.publish_timeout", integer(0, 3600), "Publish Timeout",
            "Publish connection timeout in seconds (0 = no timeout)", 10, {"0 to disable timeout", " seconds"}),
      field("publish.wait_close_timeout", integer(0, 3600), "Wait Close Timeout", "Wait for close timeout in seconds", 0,
            {nullptr, " seconds"}),
      field("publish.delay_close_time", integer(0, 3600), "Delay Close Time",
            "Delay close when no subscribers (seconds, 0 = disabled)", 0, {nullptr, " seconds"}),
      field("publish.idle_timeout", integer(0, 3600), "Idle Timeout",
            "Idle timeout when no subscribers (seconds, 0 = use default 60s)", 0, {nullptr, " seconds"}),
      field("publish.buffer_time", integer(0, 60000), "Buffer Time", "Buffer time in milliseconds", 0, {nullptr, " ms"}),
      field("publish.key", text(), "Stream Key", "Stream key for authentication", "",
            {"Leave empty to disable stream key validation"}),
      field("publish.secret_arg_name", text("^[a-zA-Z0-9_-]*$"), "Secret Arg Name",
            "Secret key parameter name for HMAC authentication", "secret"),
      field("publish.expire_arg_name", text("^[a-zA-Z0-9_-]*$"), "Expire Arg Name", "Expire time parameter name", "expire"),
      field("publish.ring_size", integer(1, 10240), "Ring Buffer Size", "Ring buffer size for frame storage", 256,
            {"Number of frames stored in ring buffer"}),
      field("publish.speed_limit", integer(0, 1073741824), "Speed Limit", "Speed limit in bytes per second (0 = unlimited)", 0,
            {"0 for unlimited speed", " B/s"}),
  };
}

// "subscribe.sub_timeout" starts at 1 while "subscribe.wait_timeout" admits 0, which turns waiting
// off. The three track switches default to true, so a subscriber gets video, audio and data unless
// one is switched off.
std::vector<ConfigFieldSchema> subscribe_section_fields() {
  return {
      field("subscribe.max_count", integer(0, 100000), "Max Subscribers", "Maximum concurrent subscribers (0 = unlimited)", 0,
            {"Set to 0 for unlimited connections"}),
      field("subscribe.sub_timeout", integer(1, 3600), "Subscribe Timeout", "Subscribe connection timeout in seconds", 10,
            {nullptr, " seconds"}),
      field("subscribe.wait_timeout", integer(0, 3600), "Wait Timeout", "Wait timeout for publisher in seconds", 10,
            {"0 to disable waiting", " seconds"}),
      field("subscribe.buffer_time", integer(0, 60000), "Subscribe Buffer Time", "Buffer time in milliseconds", 0,
            {nullptr, " ms"}),
      field("subscribe.iframe_only", flag(), "I-Frame Only", "Only deliver I-frames (keyframes)", false,
            {"Reduces bandwidth by skipping non-keyframes"}),
      field("subscribe.sub_video", flag(), "Receive Video", "Subscribe to video track", true),
      field("subscribe.sub_audio", flag(), "Receive Audio", "Subscribe to audio track", true),
      field("subscribe.sub_data", flag(), "Receive Data", "Subscribe to data track", true),
      field("subscribe.speed_limit", integer(0, 1073741824), "Subscribe Speed Limit",
            "Speed limit in bytes per second (0 = unlimited)", 0, {"0 for unlimited speed", " B/s"}),
  };
}

// Both listen addresses default to empty, so neither listener is on by default. The buffers range
// from 1 KiB to 10 MiB with 64 KiB as default, the same figures as in the UDP section.
std::vector<ConfigFieldSchema> tcp_section_fields() {
  return {
      field("tcp.listen_addr", text(kAddr), "TCP Listen Address", "TCP server listen address", "",
            {"Leave empty to disable TCP listener", nullptr, "e.g., :1935", 2}),
      field("tcp.listen_addr_tls", text(kAddr), "TCP TLS Listen Address", "TCP TLS server listen address", "",
            {"Leave empty to disable TLS listener", nullptr, "e.g., :1936", 2}),
      field("tcp.no_delay", flag(), "TCP No Delay", "Enable TCP_NODELAY option", true,
            {"Disable Nagle's algorithm for lower latency"}),
      field("tcp.read_buffer_size", integer(1024, 10485760), "TCP Read Buffer", "TCP read buffer size", 65536,
            {nullptr, " bytes"}),
      field("tcp.write_buffer_size", integer(1024, 10485760), "TCP Write Buffer", "TCP write buffer size", 65536,
            {nullptr, " bytes"}),
  };
}

std::vector<ConfigFieldSchema> udp_section_fields() {
  return {
      field("udp.listen_addr", text(kAddr), "UDP Listen Address", "UDP server listen address", "",
            {"Leave empty to disable UDP listener", nullptr, "e.g., :1935", 2}),
      field("udp.read_buffer_size", integer(1024, 10485760), "UDP Read Buffer", "UDP read buffer size", 65536,
            {nullptr, " bytes"}),
      field("udp.write_buffer_size", integer(1024, 10485760), "UDP Write Buffer", "UDP write buffer size", 65536,
            {nullptr, " bytes"}),
  };
}

// Both timeouts start at 1 second, so the schema offers no zero value that would mean "no
// timeout".
std::vector<ConfigFieldSchema> http_section_fields() {
  return {
      field("http.listen_addr", text(kAddr), "HTTP Listen Address", "HTTP server listen address", "",
            {"Leave empty to disable HTTP listener", nullptr, "e.g., :8080", 2}),
      field("http.cors", flag(), "Enable CORS", "Enable CORS headers", true, {"Allow cross-origin requests"}),
      field("http.read_timeout", integer(1, 300), "HTTP Read Timeout", "HTTP read timeout in seconds", 30,
            {nullptr, " seconds"}),
      field("http.write_timeout", integer(1, 300), "HTTP Write Timeout", "HTTP write timeout in seconds", 30,
            {nullptr, " seconds"}),
  };
}

// A keep-alive holds a quiet connection open when it comes before the idle timeout; the defaults
// of 10 and 30 seconds leave room for that. The two ranges are independent, so the relation is not
// expressed in the schema.
std::vector<ConfigFieldSchema> quic_section_fields() {
  return {
      field("quic.listen_addr", text(kAddr), "QUIC Listen Address", "QUIC server listen address", "",
            {"Leave empty to disable QUIC listener", nullptr, "e.g., :4433", 2}),
      field("quic.auto_listen", flag(), "Auto Listen", "Auto listen on startup", true, {"Automatically start QUIC listener"}),
      field("quic.enable_datagrams", flag(), "Enable Datagrams", "Enable QUIC datagrams", true,
            {"Enable unreliable datagram transmission"}),
      field("quic.keep_alive_period", integer(1, 300), "Keep Alive Period", "Keep alive period in seconds", 10,
            {nullptr, " seconds"}),
      field("quic.max_idle_timeout", integer(1, 600), "Max Idle Timeout", "Maximum idle timeout in seconds", 30,
            {nullptr, " seconds"}),
  };
}

// The address fields come first, then the sections in the order given. For example, {Tcp} yields 2
// + 5 = 7 fields. A section listed twice would appear twice, since names are not compared.
std::vector<ConfigFieldSchema> global_config_schema(const std::vector<ConfigSection>& sections) {
  // The same records as the global sections, with their bounds, patterns and hints; a plugin's
  // override fields carry no description of their own.
  std::vector<ConfigFieldSchema> out = public_address_fields("Leave empty to inherit from global");
  for (ConfigSection s : sections) {
    // The loop keeps the temporary vector alive until it ends, and nothing else refers to it, so
    // its records can be moved out.
    for (auto& f : section_fields(s)) out.push_back(std::move(f));
  }
  // This runs after the sections are joined so that the address fields lose their descriptions
  // too. The help texts live in the hints and remain.
  for (auto& f : out) f.description.reset();
  return out;
}

// The groups hold field names and not the records, and follow the order of `sections` after the
// fixed "network" group.
std::vector<SchemaGroup> common_override_sections(const std::vector<ConfigSection>& sections) {
  std::vector<SchemaGroup> out{{"network", "Network", kGroupDescription, {"public_ip", "public_ipv6"}}};
  for (ConfigSection s : sections) {
    auto [name, label] = group_name(s);
    SchemaGroup g{name, label, kGroupDescription, {}};
    // Names are read from the section's own list, so a field added there joins its group without a
    // change here.
    for (const auto& f : section_fields(s)) g.fields.push_back(f.name);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace ostrivel::sdk::config
