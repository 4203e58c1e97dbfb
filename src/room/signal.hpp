#pragma once
// The envelope of every room WebSocket message, and what a connection learns from its request.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/time/rfc3339.hpp"
#include "room/room.hpp"

namespace ostrivel::room {

// The largest room message read: the socket refuses a longer one (close 1009) and the reader
// refuses it as well, so no message is ever held whole beyond this.
inline constexpr std::size_t kMaxSignalMessageBytes = 64 * 1024;

struct SignalMessage {
  std::string type;
  std::string room_id;
  std::optional<std::string> user_id;
  std::optional<nlohmann::json> payload;
  std::string timestamp;

  // Timestamp: now, RFC 3339 in UTC ending "+00:00".
  static SignalMessage make(std::string type, std::string room_id, std::optional<std::string> user_id,
                            std::optional<nlohmann::json> payload);
  std::string to_json() const;
  // Reads one frame: an object (type, room_id and timestamp texts required) or a five-element array.
  static Result<SignalMessage, std::string> parse(std::string_view text);
};

// "2025-03-01T08:15:30.500+00:00"; a fraction only when it is not zero (3, 6 or 9 digits).
inline std::string rfc3339_utc(std::chrono::system_clock::time_point t) { return base::rfc3339_utc_offset(t); }

struct ClientDeviceInfo {
  std::string device_name = "Unknown";
  std::string os_version = "Unknown";
  std::uint32_t terminal_type = 15;
  std::uint32_t network_type = 1;
};
ClientDeviceInfo parse_user_agent(std::string_view ua);
ClientDeviceInfo device_info_from_headers(const std::unordered_map<std::string, std::string>& headers);
// Path below "/room" to room id: leading "/" removed, "default" when nothing is left.
std::string room_id_from_path(std::string_view path);
// The first "type" parameter of the query; raw first, then decoded.
RoomType parse_room_type(std::string_view query);

}  // namespace ostrivel::room
