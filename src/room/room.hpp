#pragma once
// One room and its members. Membership, roles, capacity and the host are decided under the room's
// one mutex, so two first joiners cannot both become host and a full room cannot be overfilled.
// Each member has a bounded outbound queue (256 messages); a broadcast builds its text once and
// every queue shares it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "room/events.hpp"
#include "sdk/http/websocket.hpp"
#include "sdk/services/room_api.hpp"

namespace ostrivel::room {

using Clock = std::chrono::steady_clock;
using RoomType = sdk::RoomKind;
using RoomRole = sdk::RoomMemberRole;
using MediaState = sdk::RoomMediaFlags;
using ModerationSettings = sdk::RoomModeration;
using RoomUserInfo = sdk::RoomMemberInfo;
using RoomInfo = sdk::RoomSnapshot;

inline constexpr std::size_t kMemberQueueCapacity = 256;

std::string_view room_type_text(RoomType t);   // "basic" ... "customer_service"
std::string_view room_type_name(RoomType t);   // "Basic" ... "CustomerService"
RoomType room_type_from_text(std::string_view s);  // exact; anything else is Basic
std::string_view role_json(RoomRole r);        // "host", "co_host", ...
std::string_view role_log(RoomRole r);         // "Host", "CoHost", ...
std::string_view role_wire(RoomRole r);        // member list of "room_update": "host", "cohost", ...
std::optional<RoomRole> role_from_text(std::string_view s);
inline bool is_privileged(RoomRole r) { return r == RoomRole::Host || r == RoomRole::CoHost || r == RoomRole::Admin; }

// A member's outbound queue: text (shared bytes) and close requests, read by the member's forwarder.
using MemberQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, sdk::http::WsMessage)>;

class RoomUser {
 public:
  RoomUser(std::string id, std::string name, std::string room_id, std::string token, RoomRole role,
           std::shared_ptr<MemberQueue> queue);
  ~RoomUser();
  RoomUser(const RoomUser&) = delete;
  RoomUser& operator=(const RoomUser&) = delete;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& room_id() const { return room_id_; }
  const std::string& token() const { return token_; }
  RoomRole role() const;
  void set_role(RoomRole r);
  std::optional<std::string> stream_path() const;
  void set_stream_path(std::optional<std::string> p);
  std::optional<std::string> aux_stream_path() const;
  void set_aux_stream_path(std::optional<std::string> p);
  MediaState media() const;
  void set_media(const MediaState& m);
  void set_audio_muted(bool muted);
  void set_raise_hand(bool raised) { raise_hand_ = raised; }
  void touch(Clock::time_point now = Clock::now());
  Clock::time_point last_activity() const;
  bool connected() const { return connected_.load(); }
  RoomUserInfo info(Clock::time_point now = Clock::now()) const;

  // Without waiting; false when the queue is full or closed.
  bool push(sdk::http::WsMessage msg);
  // Clears `connected`; the first caller queues the close request. True for that first caller.
  bool disconnect();

 private:
  std::string id_, name_, room_id_, token_;
  Clock::time_point joined_at_;
  std::shared_ptr<MemberQueue> queue_;
  mutable std::mutex mu_;
  RoomRole role_;
  std::optional<std::string> stream_path_, aux_stream_path_;
  MediaState media_;
  Clock::time_point last_activity_;
  std::atomic<bool> connected_{true};
  std::atomic<bool> raise_hand_{false};
};

// How `Room::add_user` picks the role: a fixed one, or host for the first member of an empty room.
struct RoleChoice {
  std::optional<RoomRole> fixed;
  static RoleChoice host_if_empty() { return {}; }
  static RoleChoice exactly(RoomRole r) { return {r}; }
};

struct LobbyEntry {
  std::string user_id;
  std::string user_name;
  LobbyStatus status = LobbyStatus::Waiting;
  std::uint64_t request_time_secs = 0;  // wall clock, Unix seconds
};

struct Added {
  std::shared_ptr<RoomUser> user;
  std::shared_ptr<MemberQueue> queue;
};

// Why `Room::add_user` refused, for the reply the joiner gets.
enum class JoinRefusal : std::uint8_t { Closed, Full, Locked, AlreadyIn };

// What a room shares with its service: the service-wide events and the counters.
struct RoomLinks {
  std::optional<ServiceEvents> service_events;
  std::shared_ptr<RoomMetrics> metrics;
};

class Room {
 public:
  Room(std::string id, RoomType type, std::uint64_t max_users, boost::asio::any_io_executor ex,
       Clock::time_point now = Clock::now(), RoomLinks links = {});
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::string& id() const { return id_; }
  RoomType type() const { return type_; }
  // The room's own events (joins, departures, lobby decisions, broadcasts) from now on. The channel
  // ends when the room is released.
  EventReceiver<RoomEvent> subscribe() const { return events_.subscribe(); }
  std::uint64_t user_count() const { return user_count_.load(); }

  // Refused (none) when the room is closed, full, locked or already holds the id, the reason in
  // `why` when given. The role is chosen, the checks made and the member inserted in one step.
  std::optional<Added> add_user(const std::string& id, const std::string& name, const std::string& token,
                                RoleChoice choice, JoinRefusal* why = nullptr);
  // The most members the room admits; 0 is no limit.
  std::uint64_t max_users() const { return max_users_; }
  std::shared_ptr<RoomUser> remove_user(const std::string& id);
  std::shared_ptr<RoomUser> get_user(const std::string& id) const;
  std::vector<RoomUserInfo> user_list(Clock::time_point now = Clock::now()) const;
  // Sends to every connected member but `exclude`; one shared text for all.
  void broadcast_except(const std::optional<std::string>& exclude, const std::string& text);
  // Served from a cache while it is less than a whole second old; the changes that alter what it
  // shows (joins, departures, host, lock, recording, lobby switch, settings, media) clear it.
  RoomInfo info_snapshot(Clock::time_point now = Clock::now()) const;
  void invalidate_caches();

  std::optional<std::string> host_id() const;
  void set_host_id(std::optional<std::string> id);
  bool set_locked(bool locked);          // true when the flag changed
  bool set_recording(bool recording);    // true when the flag changed
  bool locked() const { return locked_.load(); }
  // With `mute` on, every member's audio is muted as well.
  void set_mute_all(bool mute, bool allow_unmute_self);
  bool mute_all() const { return mute_all_.load(); }
  bool mute_all_allows_unmute_self() const { return allow_unmute_self_.load(); }
  ModerationSettings moderation() const;
  void set_moderation(const ModerationSettings& m);
  void set_lobby_enabled(bool on);
  bool lobby_enabled() const { return lobby_enabled_.load(); }
  // Admits or rejects a waiting user (the entry stays until removed); false without a lobby entry.
  bool admit_user(const std::string& id);
  bool reject_user(const std::string& id);
  std::optional<LobbyStatus> lobby_status(const std::string& id) const;
  // A new waiting entry and the connection that reaches the user; a second request replaces both.
  void enter_lobby(LobbyEntry entry, std::shared_ptr<sdk::http::WsSender> sender);
  // Removes the entry and the waiting connection; false when there was no entry.
  bool remove_from_lobby(const std::string& id);
  std::vector<LobbyEntry> lobby_users() const;  // the waiting ones
  std::vector<LobbyEntry> lobby_entries() const;  // every status
  std::shared_ptr<sdk::http::WsSender> lobby_sender(const std::string& id) const;
  bool ban(const std::string& id);      // true when newly banned
  bool unban(const std::string& id);
  bool is_banned(const std::string& id) const;
  // until none: muted until lifted.
  bool chat_mute(const std::string& id, std::optional<Clock::time_point> until);
  bool chat_unmute(const std::string& id);
  bool is_chat_muted(const std::string& id, Clock::time_point now = Clock::now()) const;
  // The entry of a chat mute: none without one, an empty end for a mute until lifted.
  std::optional<std::optional<Clock::time_point>> chat_mute_entry(const std::string& id) const;

  // The stored bans and chat mutes are taken in once per room, before its first join is decided.
  bool moderation_loaded() const { return moderation_loaded_.load(); }
  void set_moderation_loaded() { moderation_loaded_ = true; }

  // Connections that hold the room (counted apart from members: one may wait before its join).
  void attach() { ++connections_; }
  void detach() { --connections_; }
  // Nobody in it and nothing kept for anybody: no member, lobby entry, lock, ban or chat mute, and
  // no connection holds it. With `moderation_stored`, bans and chat mutes are kept by the stored
  // rows (the room takes them in again when it comes back) and do not hold the room.
  bool is_idle(bool moderation_stored = false) const;
  // Chat mutes that ran out by `now` are dropped (their end has no effect left).
  void drop_expired_mutes(Clock::time_point now);
  // Closes the room: members get a close request, the room accepts nobody after.
  void close();
  bool open() const { return open_.load(); }
  // The plugins heard of the room (its first member joined); true only for the first caller.
  bool mark_announced() { return !announced_.exchange(true); }
  bool announced() const { return announced_.load(); }

 private:
  // The room and service events and the counters of a join (true) or a departure.
  void publish_member(bool joined, const std::string& user_id);
  RoomInfo build_info(Clock::time_point now) const;

  const std::string id_;
  const RoomType type_;
  const std::uint64_t max_users_;
  const Clock::time_point created_at_;
  boost::asio::any_io_executor ex_;
  RoomEvents events_;
  RoomLinks links_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RoomUser>> users_;
  std::map<std::string, LobbyEntry> lobby_;
  std::map<std::string, std::shared_ptr<sdk::http::WsSender>> lobby_senders_;
  std::set<std::string> bans_;
  std::map<std::string, std::optional<Clock::time_point>> chat_mutes_;
  std::optional<std::string> host_id_;
  ModerationSettings moderation_;
  std::optional<std::string> stream_path_;
  std::atomic<std::uint64_t> user_count_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> open_{true};
  std::atomic<bool> lobby_enabled_{false};
  std::atomic<bool> locked_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> mute_all_{false};
  std::atomic<bool> allow_unmute_self_{true};
  std::atomic<bool> moderation_loaded_{false};
  std::atomic<bool> announced_{false};

  struct CachedInfo {
    RoomInfo info;
    Clock::time_point built_at;
  };
  mutable std::mutex cache_mu_;
  mutable std::optional<CachedInfo> info_cache_;
  // Bumped by every invalidation: a snapshot built before one is not stored after it.
  mutable std::uint64_t cache_generation_ = 0;
};

}  // namespace ostrivel::room
