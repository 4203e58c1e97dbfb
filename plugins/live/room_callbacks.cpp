// The room service's callbacks for live rooms: members, hosts, the end of a show and of a room.
#include "base/log.hpp"
#include "live/extension.hpp"

namespace plugin_live {
namespace {

const ostrivel::Logger ext_log{"plugin_live::extension"};
const ostrivel::Logger robot_log{"plugin_live::robot"};

}  // namespace

// ---- callbacks

void LiveExtension::on_room_created(const std::string& room_id) {
  {
    std::lock_guard l(link_mics_mu_);
    link_mics_[room_id].clear();
  }
  {
    std::lock_guard l(history_mu_);
    history_[room_id].clear();
  }
  {
    // Joins that ran before this callback have already listed their users, the first as the host:
    // the member map stays, and a live state made here learns its host and counts the viewers
    // those joins could not count without a state.
    std::lock_guard l(users_mu_);
    auto& users = room_users_[room_id];
    const bool created = get_or_create_service_room(room_id);
    std::uint32_t viewers = 0;
    const std::pair<const std::string, LiveUser>* host = nullptr;
    for (const auto& entry : users) {
      if (entry.second.role == LiveRole::Host && !host) host = &entry;
      if (entry.second.role == LiveRole::Audience) viewers = sat_add_u32(viewers, 1);
    }
    update_room(room_id, [&](LiveRoomState& r) {
      if (host && !r.host_id) {
        r.host_id = host->first;
        r.host_name = host->second.name;
      }
      if (created) r.total_viewers = sat_add_u32(r.total_viewers, viewers);
    });
  }
  ext_log.info("Live room created room={}", room_id);
}

void LiveExtension::on_user_joined(const std::string& room_id, const std::string& user_id, const std::string& user_name) {
  std::lock_guard l(users_mu_);
  auto& users = room_users_[room_id];
  LiveRole role;
  if (users.empty()) {
    set_room_entry_strings(room_id, user_id, user_name);
    role = LiveRole::Host;
  } else {
    update_room(room_id, [](LiveRoomState& r) { r.total_viewers = sat_add_u32(r.total_viewers, 1); });
    role = LiveRole::Audience;
  }
  users.insert_or_assign(user_id, LiveUser{user_name, std::nullopt, now_utc(), false, role});
  ext_log.info("User joined live room room={} user={} role={}", room_id, user_id, live_role_name(role));
}

void LiveExtension::on_user_left(const std::string& room_id, const std::string& user_id) {
  {
    std::lock_guard l(link_mics_mu_);
    if (auto it = link_mics_.find(room_id); it != link_mics_.end())
      for (auto& [id, r] : it->second)
        if (r.user_id == user_id && r.status == LinkMicStatus::Accepted) {
          r.status = LinkMicStatus::Ended;
          break;
        }
    std::lock_guard u(users_mu_);
    if (auto ru = room_users_.find(room_id); ru != room_users_.end())
      if (auto m = ru->second.find(user_id); m != ru->second.end()) {
        m->second.role = LiveRole::Audience;
        m->second.link_mic_id.reset();
      }
    ext_log.info("Link mic ended room={} user_id={}", room_id, user_id);
  }
  std::lock_guard u(users_mu_);
  auto ru = room_users_.find(room_id);
  bool ended = true;
  if (ru != room_users_.end()) {
    ru->second.erase(user_id);
    ended = ru->second.empty();
  }
  if (ended) {
    update_room(room_id, [](LiveRoomState& r) {
      r.status = LiveRoomStatus::Ended;
      r.ended_at = now_utc();
    });
    if (auto api = room_api()) api->force_end_session(room_id);
    ext_log.info("All users left, live session ended room={}", room_id);
  }
  ext_log.info("User left live room room={} user={}", room_id, user_id);
}

void LiveExtension::on_room_destroyed(const std::string& room_id) {
  if (auto api = room_api()) api->force_end_session(room_id);
  {
    std::lock_guard l(users_mu_);
    room_users_.erase(room_id);
  }
  {
    std::lock_guard l(link_mics_mu_);
    link_mics_.erase(room_id);
  }
  {
    std::lock_guard l(history_mu_);
    history_.erase(room_id);
  }
  pk_manager->end_room_pk_session(room_id);
  // An invitation of a room that is gone can never be answered; left pending it would keep the
  // other room out of every battle.
  pk_manager->cancel_pending_of(room_id);
  if (robot_manager->remove_room(room_id)) robot_log.info("All robots removed room={}", room_id);
  // A registered room keeps its state (stream key, counters) for its next show.
  {
    std::lock_guard l(rooms_mu_);
    if (auto it = rooms_.find(room_id); it != rooms_.end() && it->second.from_room_service) rooms_.erase(it);
  }
  ext_log.info("Live room destroyed room={}", room_id);
}

// ---- the callback set

namespace {

// A meeting's chat mute or kick follows the meeting's own rules (durations, a required reason);
// taken here as well it would apply a second, different rule to the same member.
bool live_room(const ostrivel::sdk::RoomSnapshot& room) { return room.room_type == ostrivel::sdk::RoomKind::Live; }

class LiveCallbacks final : public ostrivel::sdk::RoomCallbacks {
 public:
  explicit LiveCallbacks(std::shared_ptr<LiveExtension> ext) : ext_(std::move(ext)) {}
  boost::asio::awaitable<void> on_room_created(ostrivel::sdk::RoomSnapshot room) override {
    if (live_room(room)) ext_->on_room_created(room.id);
    co_return;
  }
  boost::asio::awaitable<void> on_room_destroyed(ostrivel::sdk::RoomSnapshot room) override {
    if (live_room(room)) ext_->on_room_destroyed(room.id);
    co_return;
  }
  boost::asio::awaitable<void> on_user_joined(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) override {
    if (live_room(room)) ext_->on_user_joined(room.id, user.id, user.user_name);
    co_return;
  }
  boost::asio::awaitable<void> on_user_left(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) override {
    if (live_room(room)) ext_->on_user_left(room.id, user.id);
    co_return;
  }
  boost::asio::awaitable<void> on_room_message(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user,
                                               std::string raw) override {
    if (live_room(room)) ext_->handle_room_message(room.id, user.id, user.user_name, user.role, raw);
    co_return;
  }

 private:
  std::shared_ptr<LiveExtension> ext_;
};

}  // namespace

std::shared_ptr<ostrivel::sdk::RoomCallbacks> make_live_callbacks(std::shared_ptr<LiveExtension> ext) {
  return std::make_shared<LiveCallbacks>(std::move(ext));
}

}  // namespace plugin_live
