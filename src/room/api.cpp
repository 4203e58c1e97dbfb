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
    return true;
  }
  std::optional<sdk::RoomSnapshot> room_info(const std::string& room_id) override {
    auto r = s_->find_room(room_id);
    if (!r) return std::nullopt;
    return r->info_snapshot(s_->now());
  }
  bool set_host(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    auto u = r ? r->get_user(user_id) : nullptr;
    if (!u) return false;
    if (auto old = r->host_id(); old && *old != user_id)
      if (auto prev = r->get_user(*old)) prev->set_role(RoomRole::Participant);
    u->set_role(RoomRole::Host);
    r->set_host_id(user_id);
    log.info("Host of room {} is now {}", room_id, user_id);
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
    if (!r || !r->remove_user(user_id)) return false;
    s_->clear_user_room(user_id, room_id);
    return true;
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
    std::optional<Clock::time_point> until;
    if (secs) {
      // A duration past what the monotonic clock can hold mutes without expiry.
      const auto now = s_->now();
      const auto room_left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
      if (*secs < static_cast<std::uint64_t>(room_left)) until = now + std::chrono::seconds(*secs);
    }
    return r->chat_mute(user_id, until);
  }
  bool chat_unmute(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    return r && r->chat_unmute(user_id);
  }
  bool ban_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    return r && r->ban(user_id);
  }
  bool unban_user(const std::string& room_id, const std::string& user_id) override {
    auto r = s_->find_room(room_id);
    return r && r->unban(user_id);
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
  std::shared_ptr<RoomService> s_;
};

}  // namespace

std::shared_ptr<sdk::RoomApi> make_room_api(std::shared_ptr<RoomService> service) {
  return std::make_shared<RoomApiImpl>(std::move(service));
}

}  // namespace ostrivel::room
