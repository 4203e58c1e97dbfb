// Room sessions: one continuous stretch of a room with members, one row of the reports each.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/database.hpp"
#include "room/reporting/api_session.hpp"
#include "room/service.hpp"
#include "sdk/plugin/stopping.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
}  // namespace

// ---- SessionStore

std::shared_ptr<db::DbPool> SessionStore::pool() const { return pool_ ? pool_ : db::global_db_pool(); }

asio::awaitable<void> SessionStore::start(std::string session_id, std::string room_id, std::string type,
                                          std::int64_t started_ms, reporting::StayProbe stay) {
  auto op = reporting::start_room_session(pool(), reports_, std::move(session_id), std::move(room_id),
                                          std::move(type), started_ms > 0 ? static_cast<std::uint64_t>(started_ms) : 0,
                                          std::move(stay));
  co_await std::move(op);
}

asio::awaitable<void> SessionStore::update_peak(std::string session_id, std::uint32_t peak, std::uint32_t total) {
  auto op = reporting::update_session_peak(pool(), reports_, std::move(session_id), peak, total);
  co_await std::move(op);
}

asio::awaitable<void> SessionStore::end(std::string session_id, std::uint64_t ended_ms) {
  auto op = reporting::end_room_session(pool(), reports_, std::move(session_id), ended_ms);
  co_await std::move(op);
}

asio::awaitable<std::vector<std::string>> SessionStore::open_sessions(std::string room_id,
                                                                      std::uint64_t started_by_ms) {
  auto op = reporting::open_room_sessions(pool(), reports_, std::move(room_id), started_by_ms);
  co_return co_await std::move(op);
}

void SessionStore::end_now(const std::string& session_id, std::uint64_t ended_ms) {
  reporting::end_room_session_sync(pool(), *reports_, session_id, ended_ms);
}

std::uint64_t RoomService::wall_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void RoomService::spawn_write(asio::awaitable<void> task, const char* what) {
  spawn([](std::shared_ptr<RoomService> self, asio::awaitable<void> task) -> asio::awaitable<void> {
    struct Done {
      RoomService* s;
      ~Done() {
        std::lock_guard l(s->sessions_mu_);
        if (--s->writes_in_flight_ == 0) s->writes_done_.notify_all();
      }
    } done{self.get()};
    co_await std::move(task);
  }(shared_from_this(), std::move(task)), what);
}

bool RoomService::on_user_join_session(const std::string& room_id, const std::string& user_id,
                                       std::uint64_t user_count) {
  auto room = find_room(room_id);
  if (!room) return true;
  std::string type(room_type_text(room->type()));
  std::optional<std::pair<std::string, std::size_t>> update;
  bool start = false, delayed = false;
  std::uint64_t stay = 0;
  {
    std::lock_guard l(sessions_mu_);
    // Under the sweep's lock: a join decided here either comes before the sweep, which then ends
    // its stay, or is refused.
    if (swept_ || sdk::server_stopping()) return false;
    auto it = sessions_.find(room_id);
    if (it == sessions_.end()) {
      stay = ++next_stay_;
      sessions_.emplace(room_id, Session{"", {user_id}, stay, "", std::max<std::size_t>(1, user_count)});
      start = true;
    } else {
      it->second.users.insert(user_id);
      it->second.peak = std::max({it->second.peak, it->second.users.size(), static_cast<std::size_t>(user_count)});
      if (it->second.session_id.empty()) delayed = true;
      else update.emplace(it->second.session_id, std::max<std::size_t>(it->second.users.size(), user_count));
    }
    if (start || update || delayed) ++writes_in_flight_;
  }
  auto self = shared_from_this();
  if (start) {
    spawn_write(start_session(room_id, user_id, std::move(type), user_count, stay), "room session start");
  } else if (update) {
    spawn_write(store_->update_peak(update->first, low32(user_count), low32(update->second)), "room session update");
  } else if (delayed) {
    spawn_write([](std::shared_ptr<RoomService> self, std::string room_id) -> asio::awaitable<void> {
      asio::steady_timer t(self->ex_, std::chrono::milliseconds(120));
      co_await t.async_wait(asio::use_awaitable);
      std::optional<std::pair<std::string, std::size_t>> upd;
      {
        std::lock_guard l(self->sessions_mu_);
        auto it = self->sessions_.find(room_id);
        if (it == self->sessions_.end() || it->second.session_id.empty()) co_return;
        upd.emplace(it->second.session_id, it->second.users.size());
      }
      co_await self->store_->update_peak(upd->first, low32(upd->second), low32(upd->second));
    }(self, room_id), "room session update");
  }
  return true;
}

asio::awaitable<void> RoomService::start_session(std::string room_id, std::string user_id, std::string type,
                                                 std::uint64_t user_count, std::uint64_t stay) {
  auto self = shared_from_this();
  const auto ms = wall_ms();
  // Unique per room even for two starts within one millisecond; started_at keeps the real time.
  std::string sid = store_->reports() ? store_->reports()->next_session_id(room_id, ms)
                                      : fmt::format("{}-{}", room_id, ms);
  {
    // Known before the row exists, so that a sweep which finds the row open leaves it alone.
    std::lock_guard l(sessions_mu_);
    if (auto it = sessions_.find(room_id); it != sessions_.end() && it->second.stay == stay)
      it->second.starting_id = sid;
    else if (auto e = ended_starts_.find(stay); e != ended_starts_.end())
      e->second.session_id = sid;
  }
  // The row is written with what the stay is at that moment, under the sessions' lock: a stay that
  // has ended by then is stored ended, with its peak, in the start's own write; one still going on
  // gets its id there, so that its later joins and its end are queued behind the row. Nothing is
  // left to write once the start is stored, which matters when a stop closes the writer as soon as
  // its queue is drained (the start may have waited for a locked database until then).
  auto told = std::make_shared<std::optional<reporting::StayAtStart>>();
  auto probe = [self, room_id, user_id, user_count, stay, sid, told]() -> reporting::StayAtStart {
    std::lock_guard l(self->sessions_mu_);
    reporting::StayAtStart now;
    if (auto e = self->ended_starts_.find(stay); e != self->ended_starts_.end()) {
      now = {low32(std::max(e->second.peak, static_cast<std::size_t>(user_count))), low32(e->second.total),
             e->second.departed_ms};
    } else if (auto it = self->sessions_.find(room_id); it != self->sessions_.end() && it->second.stay == stay) {
      auto& s = it->second;
      s.session_id = sid;
      s.starting_id.clear();
      s.users.insert(user_id);
      s.peak = std::max({s.peak, s.users.size(), static_cast<std::size_t>(user_count)});
      now = {low32(s.peak), low32(std::max<std::size_t>(s.users.size(), user_count)), 0};
    } else if (*told) {
      // An earlier attempt gave the stay its id and the stay has ended since: that end is queued
      // behind this row.
      now = **told;
    } else {
      const auto n = low32(std::max<std::uint64_t>(user_count, 1));
      now = {n, n, self->wall_ms()};
    }
    *told = now;
    return now;
  };
  co_await store_->start(sid, room_id, type, static_cast<std::int64_t>(ms), std::move(probe));
  std::optional<std::pair<std::size_t, std::size_t>> counts;  // peak, total
  std::optional<EndedStart> ended;
  bool written_whole = false;  // the row holds the stay as it was when written
  {
    std::lock_guard l(sessions_mu_);
    if (*told) {
      written_whole = true;
      if ((*told)->ended_ms != 0) ended_starts_.erase(stay);
    } else if (auto e = ended_starts_.find(stay); e != ended_starts_.end()) {
      ended = std::move(e->second);
      ended_starts_.erase(e);
    }
    auto it = sessions_.find(room_id);
    if (!written_whole && it != sessions_.end() && it->second.stay == stay) {
      auto& s = it->second;
      s.session_id = sid;
      s.starting_id.clear();
      s.users.insert(user_id);
      // The members who joined while the row was being written count in its peak.
      s.peak = std::max({s.peak, s.users.size(), static_cast<std::size_t>(user_count)});
      counts.emplace(s.peak, std::max<std::size_t>(s.users.size(), user_count));
    }
  }
  if (written_whole) co_return;
  if (!counts) {
    // A store that does not ask the stay as it writes the row. The stay was over before its row
    // was stored (the room emptied, and may have filled again): no departure will end this row,
    // and left open it would stand beside the next stay's. It ends as the stay did, with the
    // stay's peak, however long the start waited for the database.
    if (ended) {
      co_await store_->update_peak(sid, low32(std::max(ended->peak, user_count)), low32(ended->total));
      co_await store_->end(sid, ended->departed_ms);
    } else {
      co_await store_->end(sid, wall_ms());
    }
    co_return;
  }
  co_await store_->update_peak(sid, low32(counts->first), low32(counts->second));
}

void RoomService::on_user_leave_session(const std::string& room_id, const std::string& user_id,
                                        std::uint64_t user_count) {
  const auto room = find_room(room_id);
  const bool room_exists = room != nullptr;
  log.info("on_user_leave_session: room={}, user={}, room_exists={}, current_user_count={}, session_in_map={}",
           room_id, user_id, room_exists, user_count,
           [&] {
             auto s = session_id(room_id);
             return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
           }());
  const auto departed_ms = wall_ms();
  std::uint64_t count = user_count;
  bool last = false, found = false;
  std::optional<std::pair<std::string, std::size_t>> upd;
  std::optional<std::string> ended;
  {
    std::lock_guard l(sessions_mu_);
    // The stop's sweep has ended every stay at the stop: a departure after it has nothing to end.
    if (swept_) return;
    // A member who joined after the count was read either found this stay's entry already, and
    // then the stay goes on, or comes after this decision and starts a stay of its own.
    if (count == 0 && room) count = room->user_count();
    auto it = sessions_.find(room_id);
    if (count != 0) {
      if (it != sessions_.end()) {
        found = true;
        it->second.users.erase(user_id);
        if (!it->second.session_id.empty()) upd.emplace(it->second.session_id, it->second.users.size());
      }
    } else {
      last = true;
      if (it != sessions_.end()) {
        ended = it->second.session_id;
        if (ended->empty()) {
          // Its start is still being written: the start ends the row, with this stay's figures.
          const auto& s = it->second;
          ended_starts_[s.stay] = EndedStart{s.starting_id, std::max<std::size_t>(s.peak, 1),
                                             std::max<std::size_t>(s.users.size(), 1), departed_ms};
        }
        sessions_.erase(it);
      }
    }
    if (last || upd) ++writes_in_flight_;
  }
  if (!last) {
    if (upd) spawn_write(store_->update_peak(upd->first, low32(count), low32(upd->second)), "room session update");
    else if (!found && room_exists)
      log.warn("User left but no active session: room={}, user={}, user_count={}", room_id, user_id, count);
    if (!room_exists) log.warn("on_user_leave_session: room not found in rooms map: room={}", room_id);
    return;
  }
  // A stay whose start is still being written has no id yet: the start ends its row. No entry at
  // all: another of the last members, leaving at the same moment, has ended the stay already.
  if (!ended) log.debug("No active session found to end: room={}", room_id);
  else log.info("Ending room session: room={}, session={}", room_id, *ended);
  spawn_write(end_last_session(room_id, ended, departed_ms), "room session end");
}

asio::awaitable<void> RoomService::end_last_session(std::string room_id, std::optional<std::string> session,
                                                    std::uint64_t departed_ms) {
  auto self = shared_from_this();
  if (session && !session->empty()) co_await store_->end(*session, departed_ms);
  if (room_id.empty()) co_return;
  // Rows of earlier stays whose start was still in flight when their room emptied stay open: close
  // them. A row that started after this departure, that belongs to the stay now under way (the
  // room may have filled again at once), or whose start is still to end it with its own stay's
  // figures, is not this departure's to end.
  auto open = co_await store_->open_sessions(room_id, departed_ms);
  for (auto& sid : open) {
    bool current = false;
    {
      std::lock_guard l(sessions_mu_);
      auto it = sessions_.find(room_id);
      current = it != sessions_.end() && (it->second.session_id == sid || it->second.starting_id == sid);
      for (const auto& [stay, e] : ended_starts_) current = current || e.session_id == sid;
    }
    if (!current) co_await store_->end(sid, departed_ms);
  }
}

void RoomService::force_end_session(const std::string& room_id) {
  std::optional<Session> removed;
  {
    std::lock_guard l(sessions_mu_);
    auto it = sessions_.find(room_id);
    if (it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
      // A start still being written ends its row itself, at this moment.
      if (removed->session_id.empty())
        ended_starts_[removed->stay] = EndedStart{removed->starting_id, std::max<std::size_t>(removed->peak, 1),
                                                  std::max<std::size_t>(removed->users.size(), 1), wall_ms()};
      ++writes_in_flight_;
    }
  }
  log.info("force_end_session: room={}, session_in_map={}", room_id,
           removed ? fmt::format("Some((\"{}\", {}))", removed->session_id, removed->users.size())
                   : std::string("None"));
  if (!removed) {
    // The last departure ends a room's session itself, so a plugin ending it after everybody
    // left finds nothing, and that is no fault.
    auto room = find_room(room_id);
    if (room && room->user_count() != 0) log.warn("force_end_session: no active session for room={}", room_id);
    else log.debug("force_end_session: room={} has no members and no open session", room_id);
    return;
  }
  spawn_write([](std::shared_ptr<RoomService> self, std::string room_id, std::string sid,
                 std::uint64_t ended_ms) -> asio::awaitable<void> {
    log.info("Force-ending room session: room={}, session={}", room_id, sid);
    co_await self->store_->end(sid, ended_ms);
  }(shared_from_this(), room_id, removed->session_id, wall_ms()), "room session force end");
}

std::optional<std::string> RoomService::session_id(const std::string& room_id) const {
  std::lock_guard l(sessions_mu_);
  auto it = sessions_.find(room_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session_id;
}

void RoomService::end_stays_still_starting_locked(const std::map<std::string, Session>& all, std::uint64_t ended_ms) {
  for (const auto& [room_id, s] : all)
    if (s.session_id.empty())
      ended_starts_[s.stay] = EndedStart{s.starting_id, std::max<std::size_t>(s.peak, 1),
                                         std::max<std::size_t>(s.users.size(), 1), ended_ms};
}

void RoomService::end_all_sessions() {
  std::map<std::string, Session> all;
  const auto ended = wall_ms();
  {
    std::lock_guard l(sessions_mu_);
    all.swap(sessions_);
    // A start still being written stores its row ended, at this moment.
    end_stays_still_starting_locked(all, ended);
    for (auto& [room_id, s] : all)
      if (!s.session_id.empty()) ++writes_in_flight_;
  }
  for (auto& [room_id, s] : all)
    if (!s.session_id.empty()) spawn_write(store_->end(s.session_id, ended), "room session end");
}

void RoomService::end_all_sessions_now(std::chrono::steady_clock::time_point until) {
  // The stays end at the stop, however long the reports queued before them take to be stored.
  const auto stopped = wall_ms();
  // What is still queued is stored before the sessions end.
  if (reporter_) reporter_->shutdown();
  std::map<std::string, Session> all;
  {
    std::lock_guard l(sessions_mu_);
    // From here on a join is refused: its stay would open after the stays have ended.
    swept_ = true;
    all.swap(sessions_);
    // A start still queued (the database held by another program) stores its row ended, at the
    // stop, within the stop's deadline.
    end_stays_still_starting_locked(all, stopped);
  }
  for (auto& [room_id, s] : all) {
    if (s.session_id.empty()) continue;
    log.info("Ending room session at shutdown: room={}, session={}", room_id, s.session_id);
    store_->end_now(s.session_id, stopped);
  }
  // A start or a peak spawned before the sweep may not have reached the database's queue yet:
  // the caller closes the database once this returns.
  std::unique_lock l(sessions_mu_);
  if (!writes_done_.wait_until(l, until, [this] { return writes_in_flight_ == 0; }))
    log.warn("{} room session writes still under way at the stop's deadline", writes_in_flight_);
}

}  // namespace ostrivel::room
