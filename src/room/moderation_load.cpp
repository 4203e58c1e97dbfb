// Stored bans and chat mutes taken in by a room before its first join is decided.
#include "base/log.hpp"
#include "db/database.hpp"
#include "db/repos/room_moderation.hpp"
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;
}  // namespace

asio::awaitable<void> RoomService::load_moderation(std::shared_ptr<Room> room) {
  if (!moderation_pool_ || room->moderation_loaded()) co_return;
  auto self = shared_from_this();
  db::RoomModerationRepo repo(moderation_pool_);
  const auto utc = db::utc_now();
  auto op = repo.active_for_room(room->id(), utc);
  auto r = co_await std::move(op);
  if (!r) {
    // Left unloaded: the next join tries again.
    log.warn("Failed to load stored bans and mutes of room {}: {}", room->id(), r.error());
    co_return;
  }
  if (room->moderation_loaded()) co_return;
  const auto steady = now_();
  for (const auto& id : r.value().banned) room->ban(id);
  for (const auto& [id, end] : r.value().muted) {
    std::optional<Clock::time_point> until;
    if (end) until = steady + std::chrono::duration_cast<Clock::duration>(*end - utc);
    room->chat_mute(id, until);
  }
  room->set_moderation_loaded();
  if (!r.value().banned.empty() || !r.value().muted.empty())
    log.info("Room {} took in {} stored bans and {} chat mutes", room->id(), r.value().banned.size(),
             r.value().muted.size());
}

}  // namespace ostrivel::room
