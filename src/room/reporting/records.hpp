#pragma once
// What the rooms report about their clients: one leave report per stay, one heartbeat per ping
// (up-stream and down-stream quality), and key-value counters; their stored JSON forms and the
// strict decoders that read them back.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrivel::room::reporting {

// Unix milliseconds of the wall clock; 0 before 1970.
std::uint64_t now_ms();
std::uint64_t to_ms(std::chrono::system_clock::time_point t);
// The UTC date of a time in ms as "%Y-%m-%d"; none when the date cannot be represented.
std::optional<std::string> date_key_of(std::int64_t ms);
// As above, today's date in place of an unrepresentable one.
std::string report_date_key(std::int64_t ms);

struct ClientJoinInfo {
  std::string str_sdk_version;
  std::uint32_t uint32_terminal_type = 0;
  std::string string_device_name;
  std::string string_os_version;
  std::uint32_t uint32_network_type = 0;
  friend bool operator==(const ClientJoinInfo&, const ClientJoinInfo&) = default;
};

// From the join payload (its "sdk_version"/"str_sdk_version", ... keys) over the User-Agent defaults.
ClientJoinInfo client_join_info_from_payload(const std::optional<nlohmann::json>& payload,
                                             const std::string& device_name, const std::string& os_version,
                                             std::uint32_t terminal_type, std::uint32_t network_type);

struct LeaveRoomReport {
  std::string room_id;
  std::string user_id;
  std::uint64_t uint64_start_time = 0;
  std::uint64_t uint64_send_request_exit_room_cmd_start_time = 0;
  std::uint64_t uint64_send_request_exit_room_cmd_end_time = 0;
  std::uint64_t uint64_end_time = 0;
  std::int32_t int32_send_request_exit_room_cmd_ret = 0;
  std::int32_t int32_end_ret = 0;
  std::uint32_t uint32_joining_duration = 0;
  ClientJoinInfo msg_client_join_info;

  static LeaveRoomReport make(std::string room_id, std::string user_id, ClientJoinInfo info);
  friend bool operator==(const LeaveRoomReport&, const LeaveRoomReport&) = default;
};

struct NetworkStatus {
  std::uint32_t uint32_rtt = 0;
  std::uint32_t uint32_bitrate = 0;
  std::uint32_t uint32_lost = 0;
};
struct AudioQuality {
  std::uint32_t bitrate = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::string codec;
  std::uint32_t volume_level = 0;
};
struct VideoQuality {
  std::uint32_t bitrate = 0;
  float frame_rate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string codec;
  std::uint32_t frames_processed = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t freeze_count = 0;
  std::uint32_t freeze_duration_ms = 0;
};
struct StreamInfo {
  NetworkStatus msg_network_status;
  bool bool_has_audio = false;
  bool bool_has_video = false;
  std::optional<AudioQuality> audio;
  std::optional<VideoQuality> video;
  std::optional<VideoQuality> sub_video;
};
using UpStreamInfo = StreamInfo;
struct DownStreamInfo {
  std::string str_user_id;
  StreamInfo stream;
};
struct EventMessage {
  std::string type;
  nlohmann::json data;
};
struct DeviceInfo {
  std::uint32_t uint32_terminal_type = 0;
  std::string string_device_name;
  std::string string_os_version;
  std::uint32_t uint32_network_type = 0;
};

struct HeartbeatReport {
  std::string room_id;
  std::string str_sdk_version;
  std::uint64_t uint64_datetime = 0;
  std::string user_id;  // msg_user_info.str_identifier
  DeviceInfo msg_device_info;
  UpStreamInfo msg_up_stream_info;
  std::vector<DownStreamInfo> vec_down_stream_info;
  std::vector<EventMessage> msg_event_msg;
  std::string str_acc_ip;
  std::string str_client_ip;
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_received;
};

struct KvReport {
  std::string room_id;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>> distributions;
};

using ReportEvent = std::variant<LeaveRoomReport, HeartbeatReport, KvReport>;

// One stored report_kv row.
struct KvReportRow {
  std::uint32_t key = 0;
  std::optional<std::uint32_t> sub_key;
  std::uint32_t value = 0;
  std::optional<std::uint64_t> cost_ms;
  std::int64_t timestamp_ms = 0;
};

// The stored text of a leave report: compact, all ten fields in record order.
std::string leave_report_stored_json(const LeaveRoomReport& r);
// The events of a heartbeat as stored: [{"type":..,"data":..},...].
std::string events_stored_json(const std::vector<EventMessage>& events);
// Strict readers of the stored texts: exact names, no repeated member, exact integer ranges.
std::optional<LeaveRoomReport> decode_leave_report(std::string_view text);
// Any fault gives an empty list.
std::vector<EventMessage> decode_events(std::string_view text);

// Reply forms (objects with sorted members).
nlohmann::json leave_report_value(const LeaveRoomReport& r);
nlohmann::json heartbeat_value(const HeartbeatReport& r);
nlohmann::json kv_row_value(const KvReportRow& r);


}  // namespace ostrivel::room::reporting
