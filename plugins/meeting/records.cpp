#include "meeting/records.hpp"

#include <cstdint>
#include <limits>
#include <variant>

#include "base/text.hpp"
#include "base/time/rfc3339.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/http/record.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;

// One JSON value with nothing but white space after it, no member given twice, within the bounds
// of the server's body reader.
std::optional<json> read_value(std::string_view body) {
  ostrivel::sdk::http::JsonReadOptions opts;
  opts.duplicates = ostrivel::sdk::http::DuplicateKeys::Refused;
  auto j = ostrivel::sdk::http::read_json(body, opts);
  if (!j) return std::nullopt;
  return std::move(j).value();
}

namespace http = ostrivel::sdk::http;
using K = http::FieldKind;

// The bodies in the one record reader's terms. Given as arrays they hold every member; null
// stands for absent only where the member is optional. The 32-bit signed members are read as
// i64 and narrowed below, the participants as a list checked below.
const http::BodyShape kReservationShape{"MeetingReservationBody",
                                        {{"room_id", K::String, true, false},
                                         {"room_name", K::String, true, false},
                                         {"host_user_id", K::String, true, false},
                                         {"host_user_name", K::String, true, false},
                                         {"start_time", K::String, true, false},
                                         {"duration_minutes", K::I64, true, false},
                                         {"timezone", K::String, true, false},
                                         {"participants", K::Any, true, false},
                                         {"has_password", K::Bool, true, false},
                                         {"mute_all", K::Bool, true, false},
                                         {"mute_video_all", K::Bool, true, false}},
                                        true};
const http::BodyShape kTemplateCreateShape{"MeetingTemplateCreate",
                                           {{"name", K::String, true, false},
                                            {"description", K::String},
                                            {"max_participants", K::U32, true, false},
                                            {"default_password", K::String},
                                            {"auto_record", K::Bool, true, false},
                                            {"auto_lock", K::Bool, true, false},
                                            {"enabled", K::Bool, true, false},
                                            {"sort_order", K::I64, true, false}},
                                           true};
const http::BodyShape kTemplatePatchShape{"MeetingTemplatePatch",
                                          {{"name", K::String},
                                           {"description", K::String},
                                           {"max_participants", K::U32},
                                           {"default_password", K::String},
                                           {"auto_record", K::Bool},
                                           {"auto_lock", K::Bool},
                                           {"enabled", K::Bool},
                                           {"sort_order", K::I64}},
                                          true};
const http::BodyShape kControlShape{
    "MeetingControlPayload", {{"room_id", K::String, true, false}, {"user_id", K::String, true, false}}, true};
const http::BodyShape kCreateRoomShape{"CreateMeetingRoomPayload", {{"room_id", K::String, true, false}}, true};

std::optional<json> read_as(std::string_view body, const http::BodyShape& shape) {
  auto j = read_value(body);
  if (!j) return std::nullopt;
  auto r = http::read_record(*j, shape);
  if (auto* e = std::get_if<json>(&r)) return std::move(*e);
  return std::nullopt;
}

using http::narrow_i32;

template <typename T>
void take(const json& r, const char* key, T& out) {
  if (auto it = r.find(key); it != r.end()) out = it->get<typename T::value_type>();
}

}  // namespace

std::optional<MeetingReservationBody> decode_reservation(std::string_view body) {
  auto r = read_as(body, kReservationShape);
  if (!r) return std::nullopt;
  MeetingReservationBody b;
  const auto& people = r->at("participants");
  if (!people.is_array()) return std::nullopt;
  for (const auto& p : people) {
    if (!p.is_string()) return std::nullopt;
    b.participants.push_back(p.get<std::string>());
  }
  b.room_id = r->at("room_id").get<std::string>();
  b.room_name = r->at("room_name").get<std::string>();
  b.host_user_id = r->at("host_user_id").get<std::string>();
  b.host_user_name = r->at("host_user_name").get<std::string>();
  b.start_time = r->at("start_time").get<std::string>();
  b.timezone = r->at("timezone").get<std::string>();
  b.has_password = r->at("has_password").get<bool>();
  b.mute_all = r->at("mute_all").get<bool>();
  b.mute_video_all = r->at("mute_video_all").get<bool>();
  if (!narrow_i32(*r, "duration_minutes", b.duration_minutes)) return std::nullopt;
  return b;
}

std::optional<MeetingTemplateCreate> decode_template_create(std::string_view body) {
  auto r = read_as(body, kTemplateCreateShape);
  if (!r) return std::nullopt;
  MeetingTemplateCreate t;
  t.name = r->at("name").get<std::string>();
  take(*r, "description", t.description);
  t.max_participants = r->at("max_participants").get<std::uint32_t>();
  take(*r, "default_password", t.default_password);
  t.auto_record = r->at("auto_record").get<bool>();
  t.auto_lock = r->at("auto_lock").get<bool>();
  t.enabled = r->at("enabled").get<bool>();
  if (!narrow_i32(*r, "sort_order", t.sort_order)) return std::nullopt;
  return t;
}

std::optional<MeetingTemplatePatch> decode_template_patch(std::string_view body) {
  auto r = read_as(body, kTemplatePatchShape);
  if (!r) return std::nullopt;
  MeetingTemplatePatch p;
  take(*r, "name", p.name);
  take(*r, "description", p.description);
  take(*r, "max_participants", p.max_participants);
  take(*r, "default_password", p.default_password);
  take(*r, "auto_record", p.auto_record);
  take(*r, "auto_lock", p.auto_lock);
  take(*r, "enabled", p.enabled);
  if (!narrow_i32(*r, "sort_order", p.sort_order)) return std::nullopt;
  return p;
}

std::optional<MeetingControlPayload> decode_control(std::string_view body) {
  auto r = read_as(body, kControlShape);
  if (!r) return std::nullopt;
  MeetingControlPayload c;
  c.room_id = r->at("room_id").get<std::string>();
  c.user_id = r->at("user_id").get<std::string>();
  return c;
}

std::optional<CreateMeetingRoomPayload> decode_create_room(std::string_view body) {
  auto r = read_as(body, kCreateRoomShape);
  if (!r) return std::nullopt;
  CreateMeetingRoomPayload c;
  c.room_id = r->at("room_id").get<std::string>();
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
