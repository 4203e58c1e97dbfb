/*
 * Holds a lobby for each room, with its switches and the entry status of its users, in one map
 * under mu_. handle_message changes it: enabling, disabling, and admitting or rejecting users one
 * by one or all at once. Creating a room puts in a fresh lobby, destroying it erases the lobby,
 * and lobby() returns a copy.
 */
#include "meeting/features.hpp"

namespace plugin_meeting {
namespace {
using json = nlohmann::json;
using ostrivel::sdk::http::HttpMethod;
}  // namespace

LobbyFeature::LobbyFeature()
    : MeetingFeature({"lobby", "等待室", "1.0.0", "会议等待室和准入控制功能", {},
                      {"lobby_enable", "lobby_disable", "lobby_admit_user", "lobby_reject_user", "lobby_admit_all"},
                      true}) {}

boost::asio::awaitable<Handled> LobbyFeature::handle_message(std::string room, std::string, std::string type,
                                                             json payload) {
  if (type == "lobby_enable") {
    // Stays false unless the payload holds a real boolean true, so enabling again without the
    // field turns auto_admit off.
    bool auto_admit = false;
    if (payload.is_object())
      if (auto it = payload.find("auto_admit"); it != payload.end() && it->is_boolean()) auto_admit = it->get<bool>();
    std::lock_guard l(mu_);
    // Creates the lobby if the room has none; otherwise the users already listed in it are kept.
    auto& lobby = rooms_[room];
    lobby.enabled = true;
    lobby.auto_admit = auto_admit;
    co_return Handled{true};
  }
  if (type == "lobby_disable") {
    std::lock_guard l(mu_);
    // Only the switch changes; the waiting list and auto_admit survive until the lobby is enabled
    // again.
    if (auto it = rooms_.find(room); it != rooms_.end()) it->second.enabled = false;
    co_return Handled{true};
  }
  if (type == "lobby_admit_all") {
    std::lock_guard l(mu_);
    if (auto it = rooms_.find(room); it != rooms_.end())
      for (auto& [u, s] : it->second.waiting)
        if (s == EntryStatus::Waiting) s = EntryStatus::Admitted;
    co_return Handled{true};
  }
  if (type == "lobby_admit_user" || type == "lobby_reject_user") {
    std::string user_id;
    if (payload.is_object())
      if (auto it = payload.find("user_id"); it != payload.end() && it->is_string()) user_id = it->get<std::string>();
    // The order of the tests matters: operator[] with a key throws on an array or a string, and on
    // an object it would insert a missing key.
    if (!payload.is_object() || !payload.contains("user_id") || !payload["user_id"].is_string())
      co_return ostrivel::Err{FeatureError::invalid_configuration("Missing user_id")};
    std::lock_guard l(mu_);
    auto it = rooms_.find(room);
    if (it != rooms_.end()) {
      if (auto e = it->second.waiting.find(user_id); e != it->second.waiting.end()) {
        // The old status is not looked at, so a rejected user can still be admitted, and the
        // reverse.
        e->second = type == "lobby_admit_user" ? EntryStatus::Admitted : EntryStatus::Rejected;
        co_return Handled{true};
      }
    }
    co_return ostrivel::Err{FeatureError::operation_failed("User " + user_id + " not found in lobby")};
  }
  co_return Handled{false};
}

boost::asio::awaitable<Done> LobbyFeature::on_room_create(std::string room) {
  std::lock_guard l(mu_);
  rooms_[room] = RoomLobby{};
  co_return Done{};
}
boost::asio::awaitable<Done> LobbyFeature::on_room_destroy(std::string room) {
  std::lock_guard l(mu_);
  rooms_.erase(room);
  co_return Done{};
}
std::vector<FeatureRoute> LobbyFeature::routes() const {
  return {{"/meeting/{room_id}/lobby/status", "get_status", HttpMethod::Get},
          {"/meeting/{room_id}/lobby/enable", "enable", HttpMethod::Post},
          {"/meeting/{room_id}/lobby/disable", "disable", HttpMethod::Post}};
}
std::optional<LobbyFeature::RoomLobby> LobbyFeature::lobby(const std::string& room) const {
  std::lock_guard l(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

}  // namespace plugin_meeting
