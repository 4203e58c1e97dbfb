/*
 * Adapts the room service to the interface that plugins call. Methods that act on a room look it
 * up by id first and report false, or an empty snapshot, when there is none; force_end_session
 * passes the id straight on. Bans, mutes and their reversals change the live room first, and are
 * handed to the moderation store only if the room accepted them. Callback registration goes to the
 * service's extension registry, keyed by room type.
 */
#include "room/api.hpp"

#include "base/log.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
const Logger log{"ostrivel::room"};

class RoomApiImpl final : public sdk::RoomApi {
 public:
  explicit RoomApiImpl(std::shared_ptr<RoomService> s) : s_(std::move(s)) {}

  asio::awaitable<void> register_callbacks(sdk::RoomKind type, std::shared_ptr<sdk::RoomCallbacks> cb,
                                           std::uint64_t max_participants) override {
    // Registering a type again replaces its earlier callbacks and participant limit. As this is a
    // coroutine, nothing is registered until the awaitable is awaited or spawned.
    s_->extensions().set(type, std::move(cb), max_participants);
    log.info("Registered room callbacks for type {}", room_type_name(type));
    co_return;
  }
  asio::awaitable<void> unregister_callbacks(sdk::RoomKind type) override {
    s_->extensions().remove(type);
    co_return;
  }
  void force_end_session(const std::string& room_id) override { s_->force_end_session(room_id); }
  bool broadcast(const std::string& room_id, const std::optional<std::string>& exclude,
                 const std::string& text) override {
    auto r = s_->find_room(room_id);
    if (!r) return false;
    r->broadcast_except(exclude, text);
    // True says that the room exists, not that anyone received the text.
    return true;
  }
  std::optional<sdk::RoomSnapshot> room_info(const std::string& room_id) override {
    auto r = s_->find_room(room_id);
    if (!r) return std::nullopt;
    return r->info_snapshot(s_->now());
  }
  bool set_host(const std::string& room_id, const std::optional<std::string>& user_id) override {
    auto r = s_->find_room(room_id);
    if (!r) return false;
    // A member named gets the role its moderation rights hang on; the previous host keeps its
    // role: who else is demoted is the plugin's decision.
    if (user_id)
      if (auto u = r->get_user(*user_id)) u->set_role(RoomRole::Host);
    // Runs even when the named user is not in the room or no user is given, so the host id can be
    // set ahead of a join or passed on as empty.
    r->set_host_id(user_id);
    return true;
  }
  bool set_locked(const std::string& room_id, bool v) override {
    auto r = s_->find_room(room_id);
    return r && r->set_locked(v);
  }
  bool set_recording(const std::string& room_id, bool v) override {
    auto r = s_->find_room(room_id);
    return r && r->set_recording(v);
  }
  bool remove_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    return r && s_->depart(r, user_id, Departure::Kicked);
  }
  bool set_mute_all(const std::string& room_id, bool mute, bool allow) override {
    auto r = s_->find_room(room_id);
    if (!r) return false;
    r->set_mute_all(mute, allow);
    return true;
  }
  bool chat_mute(const std::string& room_id, const std::string& user_id, std::optional<std::uint64_t> secs) override {
    auto r = s_->find_room(room_id);
    if (!r) return false;
    // Left empty, this means a mute without expiry.
    std::optional<Clock::time_point> until;
    if (secs) {
      // A duration past what the monotonic clock can hold mutes without expiry.
      const auto now = s_->now();
      // Whole seconds left before the clock's maximum. Comparing before adding keeps now + secs
      // from overflowing.
      const auto room_left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
      if (*secs < static_cast<std::uint64_t>(room_left)) until = now + std::chrono::seconds(*secs);
    }
    const bool done = r->chat_mute(user_id, until);
    std::uint32_t stored_secs = 0;  // until lifted, as in memory, when the end cannot be held
    // The stored field has 32 bits, and 0 there means until lifted. A mute of 600 seconds ends at
    // now + 600 and stores 600; one of 2^64 - 1 seconds leaves until empty and stores 0.
    if (until && secs && *secs <= 0xFFFFFFFFull) stored_secs = static_cast<std::uint32_t>(*secs);
    // Stored only after the room took the mute, so a refused call leaves no record.
    if (done) remember(StoredModeration::Kind::Mute, *r, user_id, stored_secs);
    return done;
  }
  bool chat_unmute(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    // A false from the room ends the call here, before anything is stored.
    if (!r || !r->chat_unmute(user_id)) return false;
    remember(StoredModeration::Kind::Unmute, *r, user_id);
    return true;
  }
  bool ban_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    if (!r || !r->ban(user_id)) return false;
    remember(StoredModeration::Kind::Ban, *r, user_id);
    return true;
  }
  bool unban_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    if (!r || !r->unban(user_id)) return false;
    remember(StoredModeration::Kind::Unban, *r, user_id);
    return true;
  }
  bool set_lobby_enabled(const std::string& room_id, bool on) override {
    auto r = s_->find_room(room_id);
    if (!r) return false;
    r->set_lobby_enabled(on);
    return true;
  }
  bool admit_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    return r && r->admit_user(user_id);
  }
  bool reject_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    return r && r->reject_user(user_id);
  }

 private:
  // A plugin's ban or mute outlives the room in memory as the others do.
  void remember(StoredModeration::Kind kind, const Room& room, const std::string& user_id, std::uint32_t secs = 0) {
    // Filled by position, so the order must follow the fields of StoredModeration. The sixth value
    // marks the action as a plugin's, where no moderating user is known.
    StoredModeration m{kind, room.id(), user_id, {}, {}, "plugin", secs};
    // The name is known only while the user is in the room; otherwise it stays empty and the
    // record rests on the id.
    if (auto u = room.get_user(user_id)) m.user_name = u->name();
    s_->store_moderation(std::move(m));
  }

  // Shared ownership keeps the service alive for as long as a plugin holds the API object.
  std::shared_ptr<RoomService> s_;
};

}  // namespace

// Returns the interface, since the implementing class is local to this source.
std::shared_ptr<sdk::RoomApi> make_room_api(std::shared_ptr<RoomService> service) {
  return std::make_shared<RoomApiImpl>(std::move(service));
}

}  // namespace ostrivel::room
