#pragma once
// Robots: a remote stream fed into a live room through a pull proxy.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/util.hpp"

namespace plugin_live {

enum class RobotStatus : std::uint8_t { Running = 0, Stopped = 1, Error = 2 };
std::string_view robot_status_name(RobotStatus s);

struct Robot {
  std::string id;
  std::string name;
  std::string room_id;
  std::optional<std::string> room_title;
  std::string remote_url;
  std::string proxy_type;
  RobotStatus status = RobotStatus::Stopped;
  bool pull_on_start = false;
  bool audio_enabled = true;
  bool stop_on_idle = false;
  std::string description;
  std::optional<std::int64_t> proxy_id;
  SysNanos created_at;
  SysNanos updated_at;
};
// The robot as replies show it: the password of `remote_url` masked.
ordered_json robot_json(const Robot& r);

inline constexpr std::string_view kRobotUrlRefused =
    "remote_url must be an rtmp, rtmps, rtsp, rtsps, srt, http or https URL with a host";
// Whether a puller can take the robot's source; another URL is refused when the robot is
// created or changed, since its pull could only fail.
bool robot_url_usable(std::string_view url);

class RobotManager {
 public:
  void put(Robot r);
  std::optional<Robot> get(const std::string& id) const;
  std::vector<Robot> list() const;
  std::optional<Robot> remove(const std::string& id);
  // Takes the room's robots out of both maps; none when the room had no list.
  std::optional<std::vector<Robot>> remove_room(const std::string& room_id);
  // Both maps emptied, then filled from the list in order (a later robot of an id replaces the
  // earlier one, while the room's list names the id each time).
  void replace_all(std::vector<Robot> robots);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Robot> robots_;
  std::map<std::string, std::vector<std::string>> room_robots_;
};

}  // namespace plugin_live
