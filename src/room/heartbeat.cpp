// The heartbeat checker of a room: silent members time out, an idle room leaves the service.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;
}  // namespace

asio::awaitable<bool> RoomService::heartbeat_pass(std::shared_ptr<Room> room, Clock::time_point& idle_since) {
  const auto now = now_();
  const auto limit = static_cast<std::uint64_t>(settings_.ping_timeout.count());
  std::vector<std::string> timed_out;
  for (const auto& u : room->user_list(now))
    if (u.last_activity_secs > limit) timed_out.push_back(u.id);
  if (!timed_out.empty()) log.info("Found {} timed out users in room {}", timed_out.size(), room->id());
  for (const auto& uid : timed_out)
    if (depart(room, uid, Departure::TimedOut)) log.info("User {} timed out and removed from room {}", uid, room->id());

  room->drop_expired_mutes(now);
  // Bans and mutes are kept by the stored rows when there is a database to keep them.
  const bool stored = moderation_pool_ != nullptr;
  // A room that holds nobody and nothing for anybody leaves the service once it has stayed so for
  // longer than the time-out; a client naming it later gets a fresh room.
  if (!room->is_idle(stored)) {
    idle_since = now;
    co_return true;
  }
  if (now - idle_since <= settings_.ping_timeout) co_return true;
  bool removed = false;
  {
    std::lock_guard l(rooms_mu_);
    if (!room->is_idle(stored)) {
      idle_since = now;
      co_return true;
    }
    auto it = rooms_.find(room->id());
    removed = it != rooms_.end() && it->second == room;
    if (removed) rooms_.erase(it);
    room->close();
    // Rooms also leave the service, so the active count is kept on the way out too.
    metrics_->record_active_rooms(rooms_.size(), now);
  }
  if (removed) retire(room);
  co_return false;
}

asio::awaitable<void> RoomService::run_heartbeat(std::shared_ptr<Room> room) {
  auto self = shared_from_this();
  asio::steady_timer timer(ex_);
  auto next = Clock::now();
  Clock::time_point idle_since = now_();
  while (true) {
    if (!room->open()) break;
    bool go_on = co_await heartbeat_pass(room, idle_since);
    if (!go_on) break;
    next += settings_.ping_interval;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  log.debug("Heartbeat checker stopping for closed room {}", room->id());
}

}  // namespace ostrivel::room
