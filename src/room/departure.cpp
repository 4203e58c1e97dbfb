// The life of a room as the plugins see it: announced at its first join, one departure per
// member stay whichever way it ends, retired once when it leaves the service.
#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "room/service.hpp"
#include "room/signal.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;
using json = nlohmann::json;
}  // namespace

bool RoomService::depart(const std::shared_ptr<Room>& room, const std::string& user_id, Departure why) {
  if (!room || user_id.empty()) return false;
  // Removal is the one step only one caller can win: a kick racing the connection's end, or a
  // time-out racing a leave message, leaves the rest of the departure to the winner alone.
  auto member = room->remove_user(user_id);
  if (!member) return false;
  const auto now = now_();
  const auto info = member->info(now);
  clear_user_room(user_id, room->id());
  notify_user_left(room->type(), room->info_snapshot(now), info);
  on_user_leave_session(room->id(), user_id, room->user_count());
  if (why == Departure::TimedOut) {
    room->broadcast_except(std::nullopt, fmt::format(R"({{"room_id":{},"type":"user_timeout","user_id":{}}})",
                                                     json(room->id()).dump(-1, ' ', false, json::error_handler_t::replace), json(user_id).dump(-1, ' ', false, json::error_handler_t::replace)));
  } else {
    auto leave = SignalMessage::make("leave", room->id(), user_id,
                                     json{{"user_id", user_id}, {"user_name", member->name()}});
    room->broadcast_except(std::nullopt, leave.to_json());
  }
  log.info("User {} left room {}", user_id, room->id());
  return true;
}

void RoomService::announce(const std::string& room_id) {
  auto room = find_room(room_id);
  if (!room) return;
  std::shared_ptr<sdk::RoomCallbacks> cb;
  {
    // The gate is set up under the same lock the later callbacks of the room are queued under,
    // so none of them can overtake the room-created callback.
    std::lock_guard l(held_mu_);
    if (!room->mark_announced()) return;
    cb = extensions_.get(room->type());
    if (cb) held_[room_id];
  }
  if (!cb) return;
  spawn([](std::shared_ptr<RoomService> self, std::shared_ptr<sdk::RoomCallbacks> cb,
           RoomInfo info) -> asio::awaitable<void> {
    const std::string id = info.id;
    try {
      co_await cb->on_room_created(std::move(info));
    } catch (...) {
      self->open_callbacks(id);
      throw;
    }
    self->open_callbacks(id);
  }(shared_from_this(), cb, room->info_snapshot(now_())), "room created callback");
}

void RoomService::retire(const std::shared_ptr<Room>& room) {
  // Whoever is still in it leaves first, so that every stay ends with its own departure.
  for (const auto& u : room->user_list(now_())) depart(room, u.id, Departure::RoomClosed);
  room->close();
  if (!room->announced()) return;
  auto cb = extensions_.get(room->type());
  if (!cb) return;
  spawn_for_room(room->id(),
                 [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo info) -> asio::awaitable<void> {
                   co_await cb->on_room_destroyed(std::move(info));
                 }(cb, room->info_snapshot(now_())),
                 "room destroyed callback");
  log.debug("Room {} left the service", room->id());
}

}  // namespace ostrivel::room
