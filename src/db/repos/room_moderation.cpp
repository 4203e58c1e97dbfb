/*
 * Records bans and mutes of users in rooms, lifts them and lists them. Lifting stamps `revoked_at`
 * instead of deleting, so the tables keep a history in which a NULL `revoked_at` marks the active
 * rows. The repository methods each run a lambda on the pool through async_run and pass its result
 * to outward, which reduces a DbError to a message. Bans and mutes share record, revoke and page,
 * which receive the table name, the step names for errors and, where needed, the SQL or a row
 * decoder. A mute's expiry is weighed only in active_for_room; the lists and their totals go by
 * `revoked_at` alone.
 */
#include "db/repos/room_moderation.hpp"

#include <fmt/format.h>

#include "db/async.hpp"
#include "db/pool.hpp"

namespace ostrivel::db {
namespace {

// Names the failed step in front of the database's own message. The leading text must stay the
// same as the one outward tests for.
DbError fail(std::string_view step, const DbError& e) {
  return DbError{fmt::format("configuration error: {}: {}", step, e.to_string())};
}

// The pool's own failure (no connection) carries no step's prefix yet.
template <typename T>
Result<T, std::string> outward(Result<T, DbError> r) {
  if (!r) {
    // Errors built by fail already begin with the prefix and pass unchanged; adding it blindly
    // would double it.
    auto& m = r.error().message;
    return Err(m.starts_with("configuration error: ") ? m : "configuration error: " + m);
  }
  // A void result has no value to move out, so the two cases must be separated at compile time.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(r).value();
}

// Stored times that do not read back are shown as the time of reading, never as an error.
UtcTime read_time(const Value& v) {
  auto r = parse_timestamp(as_text(v));
  return r ? r.value() : utc_now();
}
std::optional<UtcTime> read_optional_time(const Value& v) {
  // NULL means that no time was set and stays nullopt. Only a value that is present goes to
  // read_time, with its fallback to the current time.
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  return read_time(v);
}

// A text column; NULL fails the page.
bool text_at(const Row& row, std::size_t i, std::string& out) {
  // Also false for a missing column or a number; `out` is then left untouched.
  if (i >= row.size() || !std::holds_alternative<std::string>(row[i])) return false;
  out = std::get<std::string>(row[i]);
  return true;
}

// Revoke the active row of the pair, then insert the new one, as one transaction.
Result<void, DbError> record(Connection& c, std::string_view table, std::string_view revoke_step,
                                 std::string_view insert_step, const std::string& room_id,
                                 const std::string& user_id, std::string_view insert_sql,
                                 const std::vector<Value>& insert_params) {
  // IMMEDIATE takes SQLite's write lock up front, so waiting for another writer happens here and
  // not between the two statements. The transaction matters because a failed insert must bring the
  // old row back; otherwise the user would end up with no active ban or mute at all.
  if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return Err(fail(insert_step, b.error()));
  // The worker's connection goes on to serve other jobs, so no failure may leave the transaction
  // open: the next BEGIN on it would fail. The rollback's own result is dropped in favour of the
  // error that led to it.
  auto rollback = [&c] { (void)c.execute("ROLLBACK"); };
  // Changing no row is normal here: it means that the user had no active entry.
  auto up = c.execute(fmt::format("UPDATE {} SET revoked_at = ? WHERE room_id = ? AND user_id = ? AND revoked_at IS NULL",
                                  table),
                      {format_timestamp(utc_now()), room_id, user_id});
  if (!up) {
    rollback();
    return Err(fail(revoke_step, up.error()));
  }
  auto ins = c.execute(insert_sql, insert_params);
  if (!ins) {
    rollback();
    return Err(fail(insert_step, ins.error()));
  }
  // SQLite can leave the transaction open when COMMIT fails, for instance while the database is
  // busy, hence the rollback here too.
  if (auto done = c.execute("COMMIT"); !done) {
    rollback();
    return Err(fail(insert_step, done.error()));
  }
  return {};
}

// True when an active row was stamped. A user without one, or a second call for the same user,
// gives false and not an error. A single statement is atomic by itself, so no transaction is
// opened.
Result<bool, DbError> revoke(Connection& c, std::string_view table, std::string_view step,
                                 const std::string& room_id, const std::string& user_id) {
  // A table name cannot be a bound parameter, so it is formatted into the SQL. The callers pass
  // literals; text from outside must go through the placeholders.
  auto n = c.execute(fmt::format("UPDATE {} SET revoked_at = ? WHERE room_id = ? AND user_id = ? AND revoked_at IS NULL",
                                 table),
                     {format_timestamp(utc_now()), room_id, user_id});
  if (!n) return Err(fail(step, n.error()));
  return n.value() > 0;
}

// Reads one page of active rows, newest first, with the total of all active rows. Without a
// room_id both statements cover every room. `decode` fills one RowT from a row whose order is that
// of `columns`, and returns false to refuse it.
template <typename RowT, typename Decode>
Result<ModerationPage<RowT>, DbError> page(Connection& c, std::string_view table, std::string_view columns,
                                               std::string_view count_step, std::string_view query_step,
                                               const std::optional<std::string>& room_id, std::int64_t limit,
                                               std::int64_t offset, Decode decode) {
  ModerationPage<RowT> out;
  // The conditions here must stay equal to those of the row query below, or the total would not
  // fit the pages.
  auto total = room_id ? c.query_int(fmt::format("SELECT COUNT(*) as cnt FROM {} WHERE room_id = ? AND revoked_at IS NULL", table),
                                     {*room_id})
                       : c.query_int(fmt::format("SELECT COUNT(*) as cnt FROM {} WHERE revoked_at IS NULL", table));
  if (!total) return Err(fail(count_step, total.error()));
  out.total = total.value();
  auto rows = room_id
                  ? c.query(fmt::format("SELECT {} FROM {} WHERE room_id = ? AND revoked_at IS NULL ORDER BY created_at DESC "
                                        "LIMIT ? OFFSET ?",
                                        columns, table),
                            {*room_id, limit, offset})
                  : c.query(fmt::format("SELECT {} FROM {} WHERE revoked_at IS NULL ORDER BY created_at DESC LIMIT ? OFFSET ?",
                                        columns, table),
                            {limit, offset});
  if (!rows) return Err(fail(query_step, rows.error()));
  for (const auto& r : rows.value()) {
    RowT v;
    // One refused row fails the whole page, so a caller never gets a page with rows silently left
    // out.
    if (!decode(r, v)) return Err(fail(query_step, DbError{"a text column holds NULL"}));
    out.rows.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Replaces the last 6 characters when they are "+00:00", so an ending "10:00:00+00:00" becomes
// "10:00:00Z". Any other ending is kept.
std::string timestamp_z(UtcTime t) {
  auto s = format_timestamp(t);
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

boost::asio::awaitable<Result<void, std::string>> RoomModerationRepo::ban_user(std::string room_id, std::string user_id,
                                                                               std::string user_name, std::string reason,
                                                                               std::string banned_by) {
  // The captures are copies, so the job on the worker thread does not refer to this coroutine's
  // frame.
  auto op = async_run(pool_, [=](Connection& c) {
    // The values are built before record starts its transaction, so created_at can be slightly
    // earlier than the revoked_at it stamps on the row being replaced.
    return record(c, "room_bans", "Failed to revoke existing ban", "Failed to insert ban", room_id, user_id,
                  "INSERT INTO room_bans (room_id, user_id, user_name, reason, banned_by, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  {room_id, user_id, user_name, reason, banned_by, format_timestamp(utc_now())});
  });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

boost::asio::awaitable<Result<bool, std::string>> RoomModerationRepo::unban_user(std::string room_id,
                                                                                 std::string user_id) {
  // The result is false when the user had no active ban in the room.
  auto op = async_run(pool_, [=](Connection& c) { return revoke(c, "room_bans", "Failed to unban user", room_id, user_id); });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

boost::asio::awaitable<Result<ModerationPage<RoomBan>, std::string>> RoomModerationRepo::list_bans(
    std::optional<std::string> room_id, std::int64_t limit, std::int64_t offset) {
  auto op = async_run(pool_, [=](Connection& c) {
    return page<RoomBan>(c, "room_bans", "id, room_id, user_id, user_name, reason, banned_by, created_at, revoked_at",
                         "Failed to count bans", "Failed to query bans", room_id, limit, offset,
                         [](const Row& r, RoomBan& b) {
                           // The indexes below follow the column list above, so a change to one
                           // needs the other, along with this size.
                           if (r.size() < 8) return false;
                           b.id = as_int(r[0]);
                           if (!text_at(r, 1, b.room_id) || !text_at(r, 2, b.user_id) || !text_at(r, 3, b.user_name) ||
                               !text_at(r, 4, b.reason) || !text_at(r, 5, b.banned_by))
                             return false;
                           b.created_at = read_time(r[6]);
                           // Since page selects only rows whose revoked_at is NULL, this comes out
                           // as nullopt.
                           b.revoked_at = read_optional_time(r[7]);
                           return true;
                         });
  });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

boost::asio::awaitable<Result<void, std::string>> RoomModerationRepo::mute_user(
    std::string room_id, std::string user_id, std::string user_name, std::string reason, std::string muted_by,
    std::uint32_t duration_secs, std::optional<UtcTime> expires_at) {
  auto op = async_run(pool_, [=](Connection& c) {
    // A mute without an end is stored as NULL, which active_for_room takes as lasting until it is
    // revoked. The expiry is not worked out from duration_secs; both are stored as the caller
    // gives them.
    Value expiry = expires_at ? Value(format_timestamp(*expires_at)) : Value(Null{});
    return record(c, "room_mutes", "Failed to revoke existing mute", "Failed to insert mute", room_id, user_id,
                  "INSERT INTO room_mutes (room_id, user_id, user_name, reason, muted_by, duration_secs, expires_at, "
                  "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {room_id, user_id, user_name, reason, muted_by, static_cast<std::int64_t>(duration_secs), expiry,
                   format_timestamp(utc_now())});
  });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

boost::asio::awaitable<Result<bool, std::string>> RoomModerationRepo::unmute_user(std::string room_id,
                                                                                  std::string user_id) {
  auto op = async_run(pool_, [=](Connection& c) { return revoke(c, "room_mutes", "Failed to unmute user", room_id, user_id); });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

boost::asio::awaitable<Result<ModerationPage<RoomMute>, std::string>> RoomModerationRepo::list_mutes(
    std::optional<std::string> room_id, std::int64_t limit, std::int64_t offset) {
  auto op = async_run(pool_, [=](Connection& c) {
    return page<RoomMute>(
        c, "room_mutes", "id, room_id, user_id, user_name, reason, muted_by, duration_secs, expires_at, created_at, revoked_at",
        "Failed to count mutes", "Failed to query mutes", room_id, limit, offset, [](const Row& r, RoomMute& m) {
          if (r.size() < 10) return false;
          m.id = as_int(r[0]);
          // A NULL duration refuses the row just as a missing text does.
          if (!text_at(r, 1, m.room_id) || !text_at(r, 2, m.user_id) || !text_at(r, 3, m.user_name) ||
              !text_at(r, 4, m.reason) || !text_at(r, 5, m.muted_by) || std::holds_alternative<Null>(r[6]))
            return false;
          m.duration_secs = as_int(r[6]);
          // Mutes that have run out are still listed until they are revoked, so a reader of the
          // page has to compare this time itself.
          m.expires_at = read_optional_time(r[7]);
          m.created_at = read_time(r[8]);
          m.revoked_at = read_optional_time(r[9]);
          return true;
        });
  });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

boost::asio::awaitable<Result<ActiveModeration, std::string>> RoomModerationRepo::active_for_room(std::string room_id,
                                                                                                  UtcTime now) {
  // The return type is spelled out because the lambda returns both Err values and a plain
  // ActiveModeration, from which no single type could be deduced.
  auto op = async_run(pool_, [=](Connection& c) -> Result<ActiveModeration, DbError> {
    ActiveModeration out;
    // Bans carry no expiry, so an unrevoked row is enough.
    auto bans = c.query("SELECT user_id FROM room_bans WHERE room_id = ? AND revoked_at IS NULL", {room_id});
    if (!bans) return Err(fail("Failed to query bans", bans.error()));
    for (const auto& r : bans.value())
      if (!r.empty()) out.banned.push_back(as_text(r[0]));
    auto mutes = c.query("SELECT user_id, expires_at FROM room_mutes WHERE room_id = ? AND revoked_at IS NULL", {room_id});
    if (!mutes) return Err(fail("Failed to query mutes", mutes.error()));
    for (const auto& r : mutes.value()) {
      if (r.size() < 2) continue;
      auto end = read_optional_time(r[1]);
      // An end equal to `now` is already over: with now at 100, an end of 100 is skipped and one
      // of 101 is kept. No end means the mute stays. All rows are judged by the caller's one
      // instant, not by the clock at the time of reading.
      if (end && *end <= now) continue;
      // The end goes along with the user, nullopt for a mute that has none.
      out.muted.emplace_back(as_text(r[0]), end);
    }
    return out;
  });
  auto r = co_await std::move(op);
  co_return outward(std::move(r));
}

}  // namespace ostrivel::db
