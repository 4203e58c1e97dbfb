#pragma once
// The shared live state: live rooms, their members, link-mic requests, event histories, gifts,
// PK battles and robots, as the room callbacks and the HTTP routes see them. Every structure has
// its own lock, held only for one change; where two are needed, link_mics comes before
// room_users, and room_users before rooms.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/config.hpp"
#include "live/event.hpp"
#include "live/gift.hpp"
#include "live/pk.hpp"
#include "live/robot.hpp"
#include "live/util.hpp"
#include "sdk/services/room_api.hpp"

namespace plugin_live {

enum class LiveRoomStatus : std::uint8_t { Preparing = 0, Living = 1, Paused = 2, Ended = 3 };
std::string_view room_status_name(LiveRoomStatus s);
LiveRoomStatus room_status_from(std::string_view text);

struct LiveRoomState {
  std::string room_id;
  LiveRoomStatus status = LiveRoomStatus::Preparing;
  std::optional<std::string> host_id;
  std::optional<std::string> host_name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> cover_url;
  std::string stream_key;
  std::string stream_id;
  std::uint32_t total_viewers = 0;
  std::uint32_t like_count = 0;
  std::int64_t gift_value = 0;
  std::uint32_t max_link_mic = 9;
  SysNanos created_at;
  std::optional<SysNanos> started_at;
  std::optional<SysNanos> ended_at;
  // Made by the room service for a room nobody registered (any fresh room id): it leaves with
  // that room. A registered room (created over HTTP, restored, started by its host) stays.
  bool from_room_service = false;

  static LiveRoomState create(const std::string& room_id);
};

// "{room_id}_" and 16 hexadecimal digits of a fresh random UUID.
std::string generate_stream_key(const std::string& room_id);
// The room as the routes write it; `with_key` false writes the stream key as null.
json room_json(const LiveRoomState& r, bool with_key);

enum class LiveRole : std::uint8_t { Host = 0, CoHost = 1, Audience = 2, Admin = 3 };
std::string_view live_role_name(LiveRole r);   // "Host"
std::string_view live_role_text(LiveRole r);   // "host"

struct LiveUser {
  std::string name;
  std::optional<std::string> link_mic_id;
  SysNanos joined_at;
  bool is_muted = false;
  LiveRole role = LiveRole::Audience;
};

enum class LinkMicStatus : std::uint8_t { Pending = 0, Accepted = 1, Rejected = 2, Ended = 3 };
std::string_view link_mic_status_name(LinkMicStatus s);

struct LinkMicRequest {
  std::string id;
  std::string user_id;
  std::string user_name;
  LinkMicStatus status = LinkMicStatus::Pending;
  std::optional<std::string> stream_id;
  std::string message;
  SysNanos requested_at;
  std::optional<SysNanos> accepted_at;

  static LinkMicRequest create(std::string user_id, std::string user_name, std::string message);
};
ordered_json link_mic_json(const LinkMicRequest& r);

struct LiveEventRecord {
  std::string id;
  std::string type;
  std::string user_id;
  std::string user_name;
  std::string content;
  SysNanos timestamp;
};

inline constexpr std::size_t kMaxEventRecords = 200;

class LiveExtension : public std::enable_shared_from_this<LiveExtension> {
 public:
  explicit LiveExtension(LiveConfig config);

  const LiveConfig config;
  const std::shared_ptr<GiftManager> gift_manager;
  const std::shared_ptr<PkManager> pk_manager = std::make_shared<PkManager>();
  const std::shared_ptr<RobotManager> robot_manager = std::make_shared<RobotManager>();

  // ---- live rooms
  // True when the state was made here.
  bool get_or_create_live_room(const std::string& room_id);
  // The same for a room the room service opened: a state made here leaves with that room.
  bool get_or_create_service_room(const std::string& room_id);
  void set_room_entry_strings(const std::string& room_id, const std::string& host_id, const std::string& host_name);
  std::optional<LiveRoomState> get_live_room(const std::string& room_id) const;
  std::vector<LiveRoomState> all_rooms() const;
  // Applies `change` to the room under its lock; false when there is no such room.
  bool update_room(const std::string& room_id, const std::function<void(LiveRoomState&)>& change);
  void put_room(LiveRoomState r);
  bool remove_room(const std::string& room_id);

  // ---- members
  std::map<std::string, std::size_t> audience_counts() const;
  std::size_t audience_count(const std::string& room_id) const;
  std::vector<std::pair<std::string, LiveUser>> room_members(const std::string& room_id) const;

  // ---- event history
  void append_event(const std::string& room_id, LiveEventRecord rec);
  void record_gift_event(const std::string& room_id, const std::string& user_id, const std::string& user_name,
                         const std::string& gift_id, std::uint32_t count, std::int64_t value);
  std::vector<LiveEventRecord> events(const std::string& room_id) const;

  // ---- link mic
  struct LinkMicOutcome {
    enum class Kind { Created, Duplicate, Full } kind = Kind::Created;
    std::optional<LinkMicRequest> request;
    std::size_t active = 0;
  };
  // Duplicate and limit checks and the insertion as one step; the announcement goes out on success.
  LinkMicOutcome create_link_mic(const std::string& room_id, const std::string& user_id, const std::string& user_name,
                                 const std::string& message);
  std::vector<LinkMicRequest> link_mics_of(const std::string& room_id) const;
  std::optional<LinkMicRequest> link_mic(const std::string& room_id, const std::string& id) const;
  enum class AcceptOutcome { Accepted, NotPending, Full };
  AcceptOutcome accept_link_mic(const std::string& room_id, const std::string& id, LinkMicRequest& out, std::size_t& active);
  std::optional<LinkMicRequest> reject_link_mic(const std::string& room_id, const std::string& id);
  bool end_link_mic(const std::string& room_id, const std::string& user_id);

  // ---- services
  std::shared_ptr<ostrivel::sdk::RoomApi> room_api() const;
  void set_room_api(std::shared_ptr<ostrivel::sdk::RoomApi> api);
  void broadcast(const std::string& room_id, const json& message) const;

  // ---- room callbacks and messages
  void on_room_created(const std::string& room_id);
  void on_room_destroyed(const std::string& room_id);
  void on_user_joined(const std::string& room_id, const std::string& user_id, const std::string& user_name);
  void on_user_left(const std::string& room_id, const std::string& user_id);
  void handle_room_message(const std::string& room_id, const std::string& user_id, const std::string& user_name,
                           ostrivel::sdk::RoomMemberRole role, const std::string& text);
  void dispatch(const std::string& room_id, const std::string& user_id, const std::string& user_name,
                ostrivel::sdk::RoomMemberRole role, const LiveEvent& e);

  // The gift of a room message or of the HTTP route: priced from the catalogue; an unknown gift
  // changes nothing and is not announced.
  SendGiftResult send_gift_to_room(const std::string& room_id, const std::string& gift_id, const std::string& sender_id,
                                   const std::string& sender_name, std::uint32_t count);

 private:
  mutable std::mutex rooms_mu_;
  std::map<std::string, LiveRoomState> rooms_;
  mutable std::mutex users_mu_;
  std::map<std::string, std::map<std::string, LiveUser>> room_users_;
  mutable std::mutex link_mics_mu_;
  std::map<std::string, std::map<std::string, LinkMicRequest>> link_mics_;
  mutable std::mutex history_mu_;
  std::map<std::string, std::deque<LiveEventRecord>> history_;
  mutable std::mutex api_mu_;
  std::shared_ptr<ostrivel::sdk::RoomApi> room_api_;
};

// The callback set registered with the rooms core for live rooms. Rooms of other types handed to
// it are left alone: their moderation and members are their own plugin's.
std::shared_ptr<ostrivel::sdk::RoomCallbacks> make_live_callbacks(std::shared_ptr<LiveExtension> ext);

}  // namespace plugin_live
