#include "meeting/records.hpp"

#include "base/text.hpp"
#include "base/time/rfc3339.hpp"
#include "sdk/config/json_record.hpp"
#include "sdk/http/json_reader.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;
using ostrivel::sdk::config::read_all_fields;

// One JSON value with nothing but white space after it, no member given twice, within the bounds
// of the server's body reader.
std::optional<json> read_value(std::string_view body) {
  ostrivel::sdk::http::JsonReadOptions opts;
  opts.duplicates = ostrivel::sdk::http::DuplicateKeys::Refused;
  auto j = ostrivel::sdk::http::read_json(body, opts);
  if (!j) return std::nullopt;
  return std::move(j).value();
}

// Object form: every key of `keys` that is not optional must be present (the kind readers refuse
// null for those).
template <std::size_t N>
bool has_keys(const json& j, const char* const (&keys)[N], std::initializer_list<std::size_t> optional) {
  if (!j.is_object()) return true;
  for (std::size_t i = 0; i < N; ++i) {
    bool opt = false;
    for (auto o : optional) opt = opt || o == i;
    if (!opt && !j.contains(keys[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<MeetingReservationBody> decode_reservation(std::string_view body) {
  auto j = read_value(body);
  if (!j) return std::nullopt;
  static constexpr const char* kKeys[] = {"room_id",    "room_name", "host_user_id", "host_user_name",
                                          "start_time", "duration_minutes", "timezone", "participants",
                                          "has_password", "mute_all", "mute_video_all"};
  MeetingReservationBody b;
  if (!read_all_fields(*j, kKeys, 11, b.room_id, b.room_name, b.host_user_id, b.host_user_name, b.start_time,
                       b.duration_minutes, b.timezone, b.participants, b.has_password, b.mute_all, b.mute_video_all))
    return std::nullopt;
  return b;
}

std::optional<MeetingTemplateCreate> decode_template_create(std::string_view body) {
  auto j = read_value(body);
  if (!j) return std::nullopt;
  static constexpr const char* kKeys[] = {"name",        "description", "max_participants", "default_password",
                                          "auto_record", "auto_lock",   "enabled",          "sort_order"};
  MeetingTemplateCreate t;
  if (!has_keys(*j, kKeys, {1, 3})) return std::nullopt;
  if (!read_all_fields(*j, kKeys, 0, t.name, t.description, t.max_participants, t.default_password, t.auto_record,
                       t.auto_lock, t.enabled, t.sort_order))
    return std::nullopt;
  return t;
}

std::optional<MeetingTemplatePatch> decode_template_patch(std::string_view body) {
  auto j = read_value(body);
  if (!j) return std::nullopt;
  static constexpr const char* kKeys[] = {"name",        "description", "max_participants", "default_password",
                                          "auto_record", "auto_lock",   "enabled",          "sort_order"};
  MeetingTemplatePatch p;
  if (!read_all_fields(*j, kKeys, 0, p.name, p.description, p.max_participants, p.default_password, p.auto_record,
                       p.auto_lock, p.enabled, p.sort_order))
    return std::nullopt;
  return p;
}

std::optional<MeetingControlPayload> decode_control(std::string_view body) {
  auto j = read_value(body);
  if (!j) return std::nullopt;
  static constexpr const char* kKeys[] = {"room_id", "user_id"};
  MeetingControlPayload c;
  if (!read_all_fields(*j, kKeys, 2, c.room_id, c.user_id)) return std::nullopt;
  return c;
}

std::optional<CreateMeetingRoomPayload> decode_create_room(std::string_view body) {
  auto j = read_value(body);
  if (!j) return std::nullopt;
  static constexpr const char* kKeys[] = {"room_id"};
  CreateMeetingRoomPayload c;
  if (!read_all_fields(*j, kKeys, 1, c.room_id)) return std::nullopt;
  return c;
}

ojson to_json(const MeetingReservation& r) {
  ojson o = ojson::object();
  o["id"] = r.id;
  o["room_id"] = r.room_id;
  o["room_name"] = r.room_name;
  o["host_user_id"] = r.host_user_id;
  o["host_user_name"] = r.host_user_name;
  o["start_time"] = r.start_time;
  o["duration_minutes"] = r.duration_minutes;
  o["timezone"] = r.timezone;
  o["participants"] = r.participants;
  o["has_password"] = r.has_password;
  o["mute_all"] = r.mute_all;
  o["mute_video_all"] = r.mute_video_all;
  o["created_at"] = r.created_at;
  return o;
}

ojson to_json(const MeetingTemplate& t) {
  ojson o = ojson::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["description"] = t.description ? ojson(*t.description) : ojson(nullptr);
  o["max_participants"] = t.max_participants;
  // The stored password never leaves the server; clients see only that one is set.
  o["default_password"] = t.default_password ? ojson(kPasswordMask) : ojson(nullptr);
  o["auto_record"] = t.auto_record;
  o["auto_lock"] = t.auto_lock;
  o["enabled"] = t.enabled;
  o["sort_order"] = t.sort_order;
  o["created_at"] = t.created_at;
  o["updated_at"] = t.updated_at;
  return o;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  return ostrivel::base::rfc3339_utc_offset(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  auto t = ostrivel::base::parse_rfc3339_time(s);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

std::string trim_white(std::string_view s) { return std::string(ostrivel::base::trim_unicode_space(s)); }

}  // namespace plugin_meeting
