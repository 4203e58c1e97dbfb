#pragma once
// Request bodies and reply records of /meeting/api, and the UTC time texts they carry. Bodies are
// read strictly: one JSON value (nothing after it), no member twice, exact kinds and integer
// widths, optionally as an array of every field in declared order.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin_meeting {

using ojson = nlohmann::ordered_json;

struct MeetingReservation {
  std::string id;
  std::string room_id;
  std::string room_name;
  std::string host_user_id;
  std::string host_user_name;
  std::string start_time;
  std::int32_t duration_minutes = 30;
  std::string timezone = "UTC+08:00";
  std::vector<std::string> participants;
  bool has_password = false;
  bool mute_all = false;
  bool mute_video_all = false;
  std::string created_at;
};

// The body of creating and of replacing a reservation: all eleven fields required.
struct MeetingReservationBody {
  std::string room_id;
  std::string room_name;
  std::string host_user_id;
  std::string host_user_name;
  std::string start_time;
  std::int32_t duration_minutes = 0;
  std::string timezone;
  std::vector<std::string> participants;
  bool has_password = false;
  bool mute_all = false;
  bool mute_video_all = false;
};

struct MeetingTemplate {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::uint32_t max_participants = 0;
  std::optional<std::string> default_password;
  bool auto_record = false;
  bool auto_lock = false;
  bool enabled = false;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

struct MeetingTemplateCreate {
  std::string name;
  std::optional<std::string> description;
  std::uint32_t max_participants = 0;
  std::optional<std::string> default_password;
  bool auto_record = false;
  bool auto_lock = false;
  bool enabled = false;
  std::int32_t sort_order = 0;
};

struct MeetingTemplatePatch {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::uint32_t> max_participants;
  std::optional<std::string> default_password;
  std::optional<bool> auto_record;
  std::optional<bool> auto_lock;
  std::optional<bool> enabled;
  std::optional<std::int32_t> sort_order;
};

struct MeetingControlPayload {
  std::string room_id;
  std::string user_id;
};

struct CreateMeetingRoomPayload {
  std::string room_id;
};

std::optional<MeetingReservationBody> decode_reservation(std::string_view body);
std::optional<MeetingTemplateCreate> decode_template_create(std::string_view body);
std::optional<MeetingTemplatePatch> decode_template_patch(std::string_view body);
std::optional<MeetingControlPayload> decode_control(std::string_view body);
std::optional<CreateMeetingRoomPayload> decode_create_room(std::string_view body);

// The text shown for a set password; a change that sends it back keeps the stored one.
inline constexpr std::string_view kPasswordMask = "****";

ojson to_json(const MeetingReservation& r);
ojson to_json(const MeetingTemplate& t);  // the password masked

// "2024-05-01T08:30:00+00:00", with ".250" (or 6 or 9 digits) when the second has a fraction.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
// The instant of an RFC 3339 date-time ("T", "t" or a space between date and time; "Z", "z" or
// "+hh:mm"/"-hh:mm"), or none.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Unicode white space removed from both ends.
std::string trim_white(std::string_view s);

}  // namespace plugin_meeting
