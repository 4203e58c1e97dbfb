// The extension callbacks of the room types, and the gate that holds a room's callbacks until its
// room-created callback has finished.
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
}  // namespace

// ---- ExtensionRegistry

void ExtensionRegistry::set(RoomType t, std::shared_ptr<sdk::RoomCallbacks> cb, std::uint64_t max_participants) {
  std::lock_guard l(mu_);
  // Callbacks and limit are replaced together under the lock, so a reader never finds one without
  // the other in the entry.
  sets_[t] = Entry{std::move(cb), max_participants};
}
void ExtensionRegistry::remove(RoomType t) {
  std::lock_guard l(mu_);
  sets_.erase(t);
}
std::shared_ptr<sdk::RoomCallbacks> ExtensionRegistry::get(RoomType t) const {
  std::lock_guard l(mu_);
  auto it = sets_.find(t);
  // Hands out a shared pointer, so callbacks already fetched stay alive if remove() runs
  // meanwhile.
  return it == sets_.end() ? nullptr : it->second.callbacks;
}
std::uint64_t ExtensionRegistry::max_participants(RoomType t) const {
  std::lock_guard l(mu_);
  auto it = sets_.find(t);
  // 0 stands for a type with nothing registered.
  return it == sets_.end() ? 0 : it->second.max_participants;
}

// An entry in held_ means the room's gate is closed, even if its list is still empty. Tasks then
// queue in arrival order; without an entry they start at once.
void RoomService::spawn_for_room(const std::string& room_id, asio::awaitable<void> task, const char* what) {
  {
    std::lock_guard l(held_mu_);
    if (auto it = held_.find(room_id); it != held_.end()) {
      it->second.emplace_back(std::move(task), what);
      return;
    }
  }
  spawn(std::move(task), what);
}

void RoomService::open_callbacks(const std::string& room_id) {
  std::vector<std::pair<asio::awaitable<void>, const char*>> tasks;
  {
    std::lock_guard l(held_mu_);
    auto it = held_.find(room_id);
    if (it == held_.end()) return;
    // Taking the list and erasing the entry under one lock means a concurrent task is either in
    // this list or finds the gate open; none is left behind. Spawning waits until the lock is
    // released.
    tasks = std::move(it->second);
    held_.erase(it);
  }
  for (auto& [task, what] : tasks) spawn(std::move(task), what);
}

void RoomService::notify_user_joined(RoomType t, RoomInfo room, RoomUserInfo user) {
  if (t != room.room_type) return;
  // Comes before the callback lookup, so the room is announced even when its type has no
  // callbacks.
  announce(room.id);
  auto cb = extensions_.get(t);
  if (!cb) return;
  // Copied first, because room is moved from within the same call that takes the id.
  const std::string id = room.id;
  // The lambda captures nothing: its arguments are copied into the coroutine frame, whereas
  // captures would die with the temporary lambda before a held task ran.
  spawn_for_room(id, [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo r, RoomUserInfo u) -> asio::awaitable<void> {
    co_await cb->on_user_joined(std::move(r), std::move(u));
  }(cb, std::move(room), std::move(user)), "room user joined callback");
}
void RoomService::notify_user_left(RoomType t, RoomInfo room, RoomUserInfo user) {
  if (t != room.room_type) return;
  auto cb = extensions_.get(t);
  if (!cb) return;
  // The id is needed after room has been handed over, as for joins.
  const std::string id = room.id;
  spawn_for_room(id, [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo r, RoomUserInfo u) -> asio::awaitable<void> {
    co_await cb->on_user_left(std::move(r), std::move(u));
  }(cb, std::move(room), std::move(user)), "room user left callback");
}
void RoomService::notify_message(RoomType t, RoomInfo room, RoomUserInfo user, std::string raw) {
  // A type that differs from the room's own drops the message before any lookup.
  if (t != room.room_type) return;
  auto cb = extensions_.get(t);
  if (!cb) return;
  const std::string id = room.id;
  spawn_for_room(id,
                 [](std::shared_ptr<sdk::RoomCallbacks> cb, RoomInfo r, RoomUserInfo u, std::string raw)
                     -> asio::awaitable<void> { co_await cb->on_room_message(std::move(r), std::move(u), std::move(raw)); }(
                     cb, std::move(room), std::move(user), std::move(raw)),
                 "room message callback");
}

}  // namespace ostrivel::room
