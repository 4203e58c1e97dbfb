#pragma once
// The rooms of meetings, live shows, chats and customer-service conversations as plugins see them:
// detached snapshots of rooms and members, one callback set per room type, and the operations a
// plugin may apply to a room. Callbacks run on tasks of their own; a slow callback never holds up
// a join, a departure or a broadcast.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrivel::sdk {

enum class RoomKind : std::uint8_t { Basic = 0, Live = 1, Meeting = 2, Chat = 3, CustomerService = 4 };
enum class RoomMemberRole : std::uint8_t { Host = 0, CoHost = 1, Participant = 2, Audience = 3, Admin = 4 };

struct RoomMediaFlags {
  bool has_audio = false;
  bool has_video = false;
  bool has_aux_video = false;
  bool audio_muted = false;
  bool video_muted = false;
  bool aux_video_muted = false;
  bool small_stream = false;
};

struct RoomMemberInfo {
  std::string id;
  std::string user_name;
  std::string room_id;
  RoomMemberRole role = RoomMemberRole::Participant;
  std::optional<std::string> stream_path;
  std::optional<std::string> aux_stream_path;
  RoomMediaFlags media_state;
  bool connected = true;
  std::uint64_t join_time_secs = 0;
  std::uint64_t last_activity_secs = 0;
  bool raise_hand = false;
};

struct RoomModeration {
  bool allow_self_unmute = false;
  bool allow_screen_share = false;
  bool allow_private_chat = false;
  bool host_only_recording = false;
};

struct RoomSnapshot {
  std::string id;
  RoomKind room_type = RoomKind::Basic;
  std::optional<std::string> stream_path;
  std::uint64_t user_count = 0;
  std::uint64_t max_users = 0;  // 0: unlimited
  bool open = true;             // false once the room has left the service
  std::optional<std::string> host_id;
  bool locked = false;
  bool recording = false;
  bool lobby_enabled = false;
  std::uint64_t lobby_count = 0;  // lobby entries still waiting
  bool mute_all = false;
  RoomModeration moderation;
  std::uint64_t created_secs = 0;  // age of the room in whole seconds
  std::vector<RoomMemberInfo> users;
};

// One set per room type; a set hears only of rooms of its own type. Every member may stay empty.
class RoomCallbacks {
 public:
  virtual ~RoomCallbacks() = default;
  // Once per room, at its first member's join (a connection that never joins makes no room for
  // the plugins), before any other callback of that room.
  virtual boost::asio::awaitable<void> on_room_created(RoomSnapshot room) { co_return; }
  // Once, when a room that was created for the plugins leaves the service (empty and unheld past
  // the time-out); its state can go with it.
  virtual boost::asio::awaitable<void> on_room_destroyed(RoomSnapshot room) { co_return; }
  virtual boost::asio::awaitable<void> on_user_joined(RoomSnapshot room, RoomMemberInfo user) { co_return; }
  // Exactly once per stay, however the member goes: a leave message, the connection's end, the
  // time-out, a kick or a ban. The snapshot is the room after the departure.
  virtual boost::asio::awaitable<void> on_user_left(RoomSnapshot room, RoomMemberInfo user) { co_return; }
  // A message type the rooms core does not handle, as the client sent it.
  virtual boost::asio::awaitable<void> on_room_message(RoomSnapshot room, RoomMemberInfo user, std::string raw) {
    co_return;
  }
};

class RoomApi {
 public:
  virtual ~RoomApi() = default;
  // Replaces the set registered for the type. `max_participants` caps the members of every room of
  // the type created afterwards (0: no cap of the type's own; the server-wide room limit still holds).
  virtual boost::asio::awaitable<void> register_callbacks(RoomKind type, std::shared_ptr<RoomCallbacks> callbacks,
                                                          std::uint64_t max_participants) = 0;
  boost::asio::awaitable<void> register_callbacks(RoomKind type, std::shared_ptr<RoomCallbacks> callbacks) {
    return register_callbacks(type, std::move(callbacks), 0);
  }
  virtual boost::asio::awaitable<void> unregister_callbacks(RoomKind type) = 0;
  // Ends the room's open reporting session now; the next join starts a new one.
  virtual void force_end_session(const std::string& room_id) = 0;
  // The text to every member but `exclude_user_id`; false when the room is unknown.
  virtual bool broadcast(const std::string& room_id, const std::optional<std::string>& exclude_user_id,
                         const std::string& text) = 0;
  virtual std::optional<RoomSnapshot> room_info(const std::string& room_id) = 0;
  // The room's host id becomes `user_id`, member or not (none clears it); a member named gets the
  // role Host, and nobody else's role changes. False when the room is unknown.
  virtual bool set_host(const std::string& room_id, const std::optional<std::string>& user_id) = 0;
  virtual bool set_locked(const std::string& room_id, bool locked) = 0;
  virtual bool set_recording(const std::string& room_id, bool recording) = 0;
  // The member leaves as by any other way (user-left callbacks, sessions, the room told).
  virtual bool remove_user(const std::string& room_id, const std::string& user_id) = 0;
  virtual bool set_mute_all(const std::string& room_id, bool mute, bool allow_unmute_self) = 0;
  // duration_secs none: muted until lifted.
  virtual bool chat_mute(const std::string& room_id, const std::string& user_id,
                         std::optional<std::uint64_t> duration_secs) = 0;
  virtual bool chat_unmute(const std::string& room_id, const std::string& user_id) = 0;
  virtual bool ban_user(const std::string& room_id, const std::string& user_id) = 0;
  virtual bool unban_user(const std::string& room_id, const std::string& user_id) = 0;
  virtual bool set_lobby_enabled(const std::string& room_id, bool enabled) = 0;
  virtual bool admit_user(const std::string& room_id, const std::string& user_id) = 0;
  virtual bool reject_user(const std::string& room_id, const std::string& user_id) = 0;
};

}  // namespace ostrivel::sdk
