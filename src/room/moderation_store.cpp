// Bans and chat mutes given inside a room (room actions, plugins) are stored as the moderation
// API's are: a room that left memory takes them in again at its next join, so keeping the room
// for their sake is not needed.
#include <boost/asio/co_spawn.hpp>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "db/repos/room_moderation.hpp"
#include "db/timestamp.hpp"
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;

asio::awaitable<void> write(std::shared_ptr<db::DbPool> pool, StoredModeration change) {
  db::RoomModerationRepo repo(std::move(pool));
  Result<bool, std::string> r = true;
  switch (change.kind) {
    case StoredModeration::Kind::Ban: {
      auto op = repo.ban_user(change.room_id, change.user_id, change.user_name, change.reason, change.by);
      auto w = co_await std::move(op);
      if (!w) r = Err(w.error());
      break;
    }
    case StoredModeration::Kind::Unban: {
      auto op = repo.unban_user(change.room_id, change.user_id);
      r = co_await std::move(op);
      break;
    }
    case StoredModeration::Kind::Mute: {
      std::optional<db::UtcTime> expires;
      if (change.duration_secs != 0) expires = db::utc_now() + std::chrono::seconds(change.duration_secs);
      auto op = repo.mute_user(change.room_id, change.user_id, change.user_name, change.reason, change.by,
                               change.duration_secs, expires);
      auto w = co_await std::move(op);
      if (!w) r = Err(w.error());
      break;
    }
    case StoredModeration::Kind::Unmute: {
      auto op = repo.unmute_user(change.room_id, change.user_id);
      r = co_await std::move(op);
      break;
    }
  }
  if (!r) log.warn("Failed to store the moderation change of user {} in room {}: {}", change.user_id, change.room_id, r.error());
}
}  // namespace

void RoomService::store_moderation(StoredModeration change) {
  if (!moderation_pool_) return;
  asio::co_spawn(ex_, write(moderation_pool_, std::move(change)), async::report_faults("room moderation store"));
}

}  // namespace ostrivel::room
