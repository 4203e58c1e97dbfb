/*
 * Turns leave reports, heartbeats, events and key-value rows into JSON, and reads stored leave
 * reports and event lists back. The stored texts use ordered_json and keep the order in which
 * members are assigned, while the reply values use plain json, which sorts them. Reading is
 * strict: parse_noting_repeats checks the text and collects names given twice, then the decoders
 * refuse repeats of the names they know and read fields through typed readers. The name tables and
 * the field switches share one index order and must change together. The rest works out dates and
 * takes join info from a payload.
 */
#include "room/reporting/records.hpp"

#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrivel::room::reporting {
namespace {
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Notes every member name given twice in one object as the text goes by: one set of names per
// open container and nothing built, so that a stored text costs time linear in its bytes whatever
// its shape (the library's callback reader walks the enclosing container at every closing brace).
class RepeatNotes {
 public:
  explicit RepeatNotes(std::set<std::string>& repeated) : repeated_(repeated) {}
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Compares within the innermost object only: {"a":1,"b":{"a":2}} has no repeat, while
  // {"b":{"a":1,"a":2}} notes a. The parser reports a key only inside an open object, so open_ is
  // not empty here.
  bool key(json::string_t& name) {
    if (!open_.back().insert(name).second) repeated_.insert(name);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Arrays push a set as well, though it stays empty, so that each closing bracket pops its own.
  bool open() {
    open_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::set<std::string>& repeated_;
  std::vector<std::set<std::string>> open_;
};

// Parses and notes every member name that occurs twice in one object.
std::optional<json> parse_noting_repeats(std::string_view text, std::set<std::string>& repeated) {
  try {
    RepeatNotes notes(repeated);
    // Two passes over the text: the first checks it and notes repeats, the second builds the
    // value. The built value cannot show repeats, since an object holds one value per name.
    if (!json::sax_parse(text.begin(), text.end(), &notes)) return std::nullopt;
    return json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes whole numbers only, so 5.0, -1 and "5" are refused, and out is then left as it was.
bool read_u64(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}
bool read_u32(const json& v, std::uint32_t& out) {
  std::uint64_t u = 0;
  if (!read_u64(v, u) || u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}
bool read_i32(const json& v, std::int32_t& out) {
  if (!v.is_number_integer()) return false;
  // Unsigned values are compared before any conversion to signed. Read as int64,
  // 18446744073709551615 would come out as -1 and pass the range test.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(u);
    return true;
  }
  auto i = v.get<std::int64_t>();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(i);
  return true;
}
bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The position is the index used by read_info_field and the place of the field in the array form.
const char* const kInfoNames[] = {"str_sdk_version", "uint32_terminal_type", "string_device_name",
                                  "string_os_version", "uint32_network_type"};
// Same order as the cases of read_leave_field. Index 9, the join info, is the one that may be
// absent.
const char* const kLeaveNames[] = {"room_id",
                                   "user_id",
                                   "uint64_start_time",
                                   "uint64_send_request_exit_room_cmd_start_time",
                                   "uint64_send_request_exit_room_cmd_end_time",
                                   "uint64_end_time",
                                   "int32_send_request_exit_room_cmd_ret",
                                   "int32_end_ret",
                                   "uint32_joining_duration",
                                   "msg_client_join_info"};

bool read_info_field(std::size_t i, const json& v, ClientJoinInfo& c) {
  switch (i) {
    case 0: return read_text(v, c.str_sdk_version);
    case 1: return read_u32(v, c.uint32_terminal_type);
    case 2: return read_text(v, c.string_device_name);
    case 3: return read_text(v, c.string_os_version);
    default: return read_u32(v, c.uint32_network_type);
  }
}

// Takes an array by position or an object by name. Fields left out keep their defaults, so ["1.2",
// 3] sets only the SDK version and terminal type. A field of the wrong type or a sixth array
// element fails the whole record, while unknown names are ignored.
std::optional<ClientJoinInfo> decode_info(const json& v) {
  ClientJoinInfo c;
  if (v.is_array()) {
    if (v.size() > 5) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!read_info_field(i, v[i], c)) return std::nullopt;
    return c;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i)
    if (auto it = v.find(kInfoNames[i]); it != v.end() && !read_info_field(i, *it, c)) return std::nullopt;
  return c;
}

bool read_leave_field(std::size_t i, const json& v, LeaveRoomReport& r) {
  switch (i) {
    case 0: return read_text(v, r.room_id);
    case 1: return read_text(v, r.user_id);
    case 2: return read_u64(v, r.uint64_start_time);
    case 3: return read_u64(v, r.uint64_send_request_exit_room_cmd_start_time);
    case 4: return read_u64(v, r.uint64_send_request_exit_room_cmd_end_time);
    case 5: return read_u64(v, r.uint64_end_time);
    case 6: return read_i32(v, r.int32_send_request_exit_room_cmd_ret);
    case 7: return read_i32(v, r.int32_end_ret);
    case 8: return read_u32(v, r.uint32_joining_duration);
    // Index 9. Decodes into a separate value first, so r keeps its join info if that fails.
    default: {
      auto c = decode_info(v);
      if (!c) return false;
      r.msg_client_join_info = std::move(*c);
      return true;
    }
  }
}

json audio_value(const std::optional<AudioQuality>& a) {
  if (!a) return nullptr;
  return json{{"bitrate", a->bitrate}, {"channels", a->channels}, {"codec", a->codec},
              {"sample_rate", a->sample_rate}, {"volume_level", a->volume_level}};
}
json video_value(const std::optional<VideoQuality>& v) {
  if (!v) return nullptr;
  // JSON has no NaN or infinity, so such a rate becomes null. Widening to double shows the float's
  // own value: 29.97f comes out as 29.969999313354492.
  json fr = std::isfinite(v->frame_rate) ? json(static_cast<double>(v->frame_rate)) : json(nullptr);
  return json{{"bitrate", v->bitrate},
              {"codec", v->codec},
              {"frame_rate", fr},
              {"frames_dropped", v->frames_dropped},
              {"frames_processed", v->frames_processed},
              {"freeze_count", v->freeze_count},
              {"freeze_duration_ms", v->freeze_duration_ms},
              {"height", v->height},
              {"width", v->width}};
}
// Writes into the caller's object so that heartbeat_value can put str_user_id beside these
// members.
void stream_members(json& o, const StreamInfo& s) {
  o["audio"] = audio_value(s.audio);
  o["bool_has_audio"] = s.bool_has_audio;
  o["bool_has_video"] = s.bool_has_video;
  o["msg_network_status"] = json{{"uint32_bitrate", s.msg_network_status.uint32_bitrate},
                                 {"uint32_lost", s.msg_network_status.uint32_lost},
                                 {"uint32_rtt", s.msg_network_status.uint32_rtt}};
  o["sub_video"] = video_value(s.sub_video);
  o["video"] = video_value(s.video);
}
json info_value(const ClientJoinInfo& c) {
  return json{{"str_sdk_version", c.str_sdk_version},
              {"string_device_name", c.string_device_name},
              {"string_os_version", c.string_os_version},
              {"uint32_network_type", c.uint32_network_type},
              {"uint32_terminal_type", c.uint32_terminal_type}};
}

// Integers keep their low 32 bits, so 4294967297 gives 1, but floating-point values are clamped:
// 4294967297.0 gives 4294967295. Negatives and NaN give 0, and 2.9 gives 2.
std::uint32_t join_u32(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > 0)) return 0;
    if (d >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(d);
  }
  return 0;
}
}  // namespace

std::uint64_t to_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
std::uint64_t now_ms() { return to_ms(std::chrono::system_clock::now()); }

std::optional<std::string> date_key_of(std::int64_t ms) {
  // Days before/after 1970, floor division; years past 9999 do not fit "%Y-%m-%d".
  std::int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  // C++ division rounds toward zero, so a negative remainder takes one off. For ms = -1, secs is 0
  // - 1 = -1 and days is 0 - 1 = -1, which is 1969-12-31; without the correction the result would
  // be 1970-01-01.
  std::int64_t days = secs / 86400 - ((secs % 86400) < 0 ? 1 : 0);
  // Keeps the year at four digits, so that the keys sort as text in date order.
  if (days < -719162 || days > 2932896) return std::nullopt;  // 0001-01-01 .. 9999-12-31
  std::chrono::sys_days d{std::chrono::days{days}};
  std::chrono::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string report_date_key(std::int64_t ms) {
  if (auto k = date_key_of(ms)) return *k;
  // Dereferenced without a test: now_ms is never negative, so this holds for a clock before the
  // year 10000.
  return *date_key_of(static_cast<std::int64_t>(now_ms()));
}

ClientJoinInfo client_join_info_from_payload(const std::optional<json>& payload, const std::string& device_name,
                                             const std::string& os_version, std::uint32_t terminal_type,
                                             std::uint32_t network_type) {
  // Positional, so it depends on the field order of ClientJoinInfo; swapping the two neighbouring
  // strings there would still compile.
  ClientJoinInfo c{"", terminal_type, device_name, os_version, network_type};
  if (!payload || !payload->is_object()) return c;
  const json& p = *payload;
  // The first key that holds a non-empty string wins. An empty or non-string value falls through
  // to the second key and then to the default.
  auto text = [&](const char* a, const char* b) -> std::optional<std::string> {
    for (const char* k : {a, b})
      if (auto it = p.find(k); it != p.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return std::nullopt;
  };
  // Unlike text, this lets 0 replace the default, and a negative number does so as 0. The calls
  // below also try the prefixed name first, whereas the strings try the plain one first.
  auto number = [&](const char* a, const char* b) -> std::optional<std::uint32_t> {
    for (const char* k : {a, b})
      if (auto it = p.find(k); it != p.end() && it->is_number()) return join_u32(*it);
    return std::nullopt;
  };
  if (auto v = text("sdk_version", "str_sdk_version")) c.str_sdk_version = *v;
  if (auto v = text("device_name", "string_device_name")) c.string_device_name = *v;
  if (auto v = text("os_version", "string_os_version")) c.string_os_version = *v;
  if (auto v = number("uint32_network_type", "network_type")) c.uint32_network_type = *v;
  if (auto v = number("uint32_terminal_type", "terminal_type")) c.uint32_terminal_type = *v;
  return c;
}

LeaveRoomReport LeaveRoomReport::make(std::string room_id, std::string user_id, ClientJoinInfo info) {
  LeaveRoomReport r;
  r.room_id = std::move(room_id);
  r.user_id = std::move(user_id);
  // Stamped when the report is made; the other times and the result codes stay 0 until a caller
  // fills them in.
  r.uint64_start_time = now_ms();
  r.msg_client_join_info = std::move(info);
  return r;
}

std::string leave_report_stored_json(const LeaveRoomReport& r) {
  // ordered_json writes members in the order of assignment, so these lines fix the stored layout.
  // It matches kInfoNames and kLeaveNames.
  ordered info;
  info["str_sdk_version"] = r.msg_client_join_info.str_sdk_version;
  info["uint32_terminal_type"] = r.msg_client_join_info.uint32_terminal_type;
  info["string_device_name"] = r.msg_client_join_info.string_device_name;
  info["string_os_version"] = r.msg_client_join_info.string_os_version;
  info["uint32_network_type"] = r.msg_client_join_info.uint32_network_type;
  ordered o;
  o["room_id"] = r.room_id;
  o["user_id"] = r.user_id;
  o["uint64_start_time"] = r.uint64_start_time;
  o["uint64_send_request_exit_room_cmd_start_time"] = r.uint64_send_request_exit_room_cmd_start_time;
  o["uint64_send_request_exit_room_cmd_end_time"] = r.uint64_send_request_exit_room_cmd_end_time;
  o["uint64_end_time"] = r.uint64_end_time;
  o["int32_send_request_exit_room_cmd_ret"] = r.int32_send_request_exit_room_cmd_ret;
  o["int32_end_ret"] = r.int32_end_ret;
  o["uint32_joining_duration"] = r.uint32_joining_duration;
  o["msg_client_join_info"] = std::move(info);
  // Indent -1 gives one line. The replace handler puts U+FFFD for invalid UTF-8, where the default
  // handler would throw.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// No events give []. A failure in one event gives up the whole list instead of throwing.
std::string events_stored_json(const std::vector<EventMessage>& events) {
  try {
    ordered a = ordered::array();
    for (const auto& e : events) {
      ordered o;
      o["type"] = e.type;
      // Goes through text to turn the sorted json into an ordered value. Invalid UTF-8 is replaced
      // in the dump, so the parse does not meet it.
      o["data"] = ordered::parse(e.data.dump(-1, ' ', false, json::error_handler_t::replace));
      a.push_back(std::move(o));
    }
    return a.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<LeaveRoomReport> decode_leave_report(std::string_view text) {
  std::set<std::string> repeated;
  auto v = parse_noting_repeats(text, repeated);
  if (!v) return std::nullopt;
  // Has to look at the noted names, as *v holds one value for each. The notes cover all depths, so
  // user_id given twice inside an otherwise ignored member also refuses the report; repeats of
  // names outside the two tables do not matter.
  for (const char* n : kLeaveNames)
    if (repeated.count(n)) return std::nullopt;
  for (const char* n : kInfoNames)
    if (repeated.count(n)) return std::nullopt;
  LeaveRoomReport r;
  if (v->is_array()) {
    // Nine elements leave out the join info, which then keeps its defaults; the other fields are
    // required.
    if (v->size() < 9 || v->size() > 10) return std::nullopt;
    for (std::size_t i = 0; i < v->size(); ++i)
      if (!read_leave_field(i, (*v)[i], r)) return std::nullopt;
    return r;
  }
  if (!v->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    auto it = v->find(kLeaveNames[i]);
    if (it == v->end()) {
      if (i == 9) continue;
      return std::nullopt;
    }
    if (!read_leave_field(i, *it, r)) return std::nullopt;
  }
  return r;
}

std::vector<EventMessage> decode_events(std::string_view text) {
  std::set<std::string> repeated;
  auto v = parse_noting_repeats(text, repeated);
  // An event's own data is covered by the notes too: a type or data member repeated deep inside it
  // empties the result.
  if (!v || !v->is_array() || repeated.count("type") || repeated.count("data")) return {};
  std::vector<EventMessage> out;
  for (const auto& e : *v) {
    EventMessage m;
    if (e.is_array()) {
      if (e.size() != 2 || !e[0].is_string()) return {};
      m.type = e[0].get<std::string>();
      m.data = e[1];
    } else if (e.is_object()) {
      auto t = e.find("type");
      auto d = e.find("data");
      // data must be present but may be anything, null included. One bad event discards those
      // already read.
      if (t == e.end() || d == e.end() || !t->is_string()) return {};
      m.type = t->get<std::string>();
      m.data = *d;
    } else {
      return {};
    }
    out.push_back(std::move(m));
  }
  return out;
}

json leave_report_value(const LeaveRoomReport& r) {
  return json{{"int32_end_ret", r.int32_end_ret},
              {"int32_send_request_exit_room_cmd_ret", r.int32_send_request_exit_room_cmd_ret},
              {"msg_client_join_info", info_value(r.msg_client_join_info)},
              {"room_id", r.room_id},
              {"uint32_joining_duration", r.uint32_joining_duration},
              {"uint64_end_time", r.uint64_end_time},
              {"uint64_send_request_exit_room_cmd_end_time", r.uint64_send_request_exit_room_cmd_end_time},
              {"uint64_send_request_exit_room_cmd_start_time", r.uint64_send_request_exit_room_cmd_start_time},
              {"uint64_start_time", r.uint64_start_time},
              {"user_id", r.user_id}};
}

json heartbeat_value(const HeartbeatReport& r) {
  json up = json::object();
  stream_members(up, r.msg_up_stream_info);
  // Made an array up front so that no entries give [] and not null; events does the same.
  json down = json::array();
  for (const auto& d : r.vec_down_stream_info) {
    json o = json::object();
    stream_members(o, d.stream);
    o["str_user_id"] = d.str_user_id;
    down.push_back(std::move(o));
  }
  json events = json::array();
  for (const auto& e : r.msg_event_msg) events.push_back(json{{"data", e.data}, {"type", e.type}});
  json o = json::object();
  // An unset count is written as null, which keeps it apart from 0. Both arms are wrapped in json
  // to give the conditional one type.
  o["bytes_received"] = r.bytes_received ? json(*r.bytes_received) : json(nullptr);
  o["bytes_sent"] = r.bytes_sent ? json(*r.bytes_sent) : json(nullptr);
  o["msg_device_info"] = json{{"string_device_name", r.msg_device_info.string_device_name},
                              {"string_os_version", r.msg_device_info.string_os_version},
                              {"uint32_network_type", r.msg_device_info.uint32_network_type},
                              {"uint32_terminal_type", r.msg_device_info.uint32_terminal_type}};
  o["msg_event_msg"] = std::move(events);
  o["msg_up_stream_info"] = std::move(up);
  o["msg_user_info"] = json{{"str_identifier", r.user_id}};
  o["room_id"] = r.room_id;
  o["str_acc_ip"] = r.str_acc_ip;
  o["str_client_ip"] = r.str_client_ip;
  o["str_sdk_version"] = r.str_sdk_version;
  o["uint64_datetime"] = r.uint64_datetime;
  o["vec_down_stream_info"] = std::move(down);
  return o;
}

// sub_key and cost_ms are present as null when unset, so a row has the same five members in either
// case.
json kv_row_value(const KvReportRow& r) {
  return json{{"cost_ms", r.cost_ms ? json(*r.cost_ms) : json(nullptr)},
              {"key", r.key},
              {"sub_key", r.sub_key ? json(*r.sub_key) : json(nullptr)},
              {"timestamp_ms", r.timestamp_ms},
              {"value", r.value}};
}

}  // namespace ostrivel::room::reporting
