/*
 * Keeps the robots of live rooms in memory and gives a robot its JSON form, with secrets in the
 * URL masked. RobotManager holds two maps under one mutex: robots by id, and for each room the ids
 * of its robots, so that a room's robots can be taken out without scanning the rest. Lookups
 * return copies and removals return the robots taken out, so a caller holds no reference into the
 * maps once the lock is released.
 */
#include "live/robot.hpp"

#include <algorithm>

#include "sdk/util/mask.hpp"
#include "sdk/util/url_target.hpp"

namespace plugin_live {

// status_of() in the store compares stored text with these names exactly, so changing one makes
// robots saved under the old name unreadable.
std::string_view robot_status_name(RobotStatus s) {
  switch (s) {
    case RobotStatus::Running: return "Running";
    case RobotStatus::Stopped: return "Stopped";
    case RobotStatus::Error: return "Error";
  }
  return "Stopped";
}

bool robot_url_usable(std::string_view url) { return ostrivel::sdk::is_pull_url(url); }

ordered_json robot_json(const Robot& r) {
  ordered_json o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["room_id"] = r.room_id;
  o["room_title"] = r.room_title ? ordered_json(*r.room_title) : ordered_json(nullptr);
  o["remote_url"] = ostrivel::sdk::mask_url_secrets(r.remote_url);
  o["proxy_type"] = r.proxy_type;
  o["status"] = robot_status_name(r.status);
  o["pull_on_start"] = r.pull_on_start;
  o["audio_enabled"] = r.audio_enabled;
  o["stop_on_idle"] = r.stop_on_idle;
  o["description"] = r.description;
  o["proxy_id"] = r.proxy_id ? ordered_json(*r.proxy_id) : ordered_json(nullptr);
  o["created_at"] = time_z(r.created_at);
  o["updated_at"] = time_z(r.updated_at);
  return o;
}

void RobotManager::put(Robot r) {
  std::lock_guard l(mu_);
  auto& ids = room_robots_[r.room_id];
  // Putting a known id again replaces the robot without listing it twice in its room.
  if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) ids.push_back(r.id);
  robots_[r.id] = std::move(r);
}

std::optional<Robot> RobotManager::get(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = robots_.find(id);
  if (it == robots_.end()) return std::nullopt;
  return it->second;
}

std::vector<Robot> RobotManager::list() const {
  std::lock_guard l(mu_);
  std::vector<Robot> out;
  for (const auto& [id, r] : robots_) out.push_back(r);
  return out;
}

std::optional<Robot> RobotManager::remove(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = robots_.find(id);
  if (it == robots_.end()) return std::nullopt;
  Robot r = std::move(it->second);
  robots_.erase(it);
  if (auto rr = room_robots_.find(r.room_id); rr != room_robots_.end()) {
    std::erase(rr->second, id);
    // An emptied list is dropped, so remove_room() then answers nullopt for that room.
    if (rr->second.empty()) room_robots_.erase(rr);
  }
  return r;
}

std::optional<std::vector<Robot>> RobotManager::remove_room(const std::string& room_id) {
  std::lock_guard l(mu_);
  auto rr = room_robots_.find(room_id);
  if (rr == room_robots_.end()) return std::nullopt;
  std::vector<Robot> out;
  for (const auto& id : rr->second)
    if (auto it = robots_.find(id); it != robots_.end()) {
      out.push_back(std::move(it->second));
      robots_.erase(it);
    }
  room_robots_.erase(rr);
  return out;
}

void RobotManager::replace_all(std::vector<Robot> robots) {
  std::lock_guard l(mu_);
  robots_.clear();
  room_robots_.clear();
  for (auto& r : robots) {
    room_robots_[r.room_id].push_back(r.id);
    // Copied because the key would otherwise refer into the robot being moved from. If two robots
    // share an id, the later one stays in robots_.
    const std::string id = r.id;
    robots_.insert_or_assign(id, std::move(r));
  }
}

}  // namespace plugin_live
