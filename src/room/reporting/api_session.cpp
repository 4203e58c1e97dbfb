/*
 * Follows a room session's row from its start through peak updates to its end, and deletes expired
 * report data. An open row has ended_at 0, and ending, listing and the stale close key on that
 * value. With a pool, session changes run as jobs of the database writer, and single ends meet in
 * end_in_sql, which also folds the session into its day; without one, start, peak and end change
 * the ReportStore. Database failures are logged here, not handed to the caller.
 */
#include "room/reporting/api_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "db/async.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/writer.hpp"

#include <fmt/format.h>

namespace ostrivel::room::reporting {
namespace {
const Logger log{"ostrivel::room::reporting::api_session"};
const Logger service_log{"ostrivel::room::service"};
namespace asio = boost::asio;
using db::Value;

Value i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::int64_t int_at(const db::Row& r, std::size_t i) {
  return i < r.size() && std::holds_alternative<std::int64_t>(r[i]) ? std::get<std::int64_t>(r[i]) : 0;
}
std::string text_at(const db::Row& r, std::size_t i) {
  return i < r.size() && std::holds_alternative<std::string>(r[i]) ? std::get<std::string>(r[i]) : std::string();
}

// A busy database ends the attempt (the writer rolls it back and runs it again); another failure of
// one step is logged and the fold goes on, as each step stands on its own.
Result<void, db::DbError> record_live_daily_stats(db::Connection& c, const std::string& room_id,
                                                  std::int64_t started_at, std::int64_t peak, std::int64_t total,
                                                  std::int64_t ended_at) {
  // The session belongs wholly to the day of its start: one that runs past midnight adds its full
  // duration to the day it began.
  const std::string key = report_date_key(started_at);
  // An end before the start counts as 0, so the day's total cannot shrink: 1000 to 400 adds 0, not
  // -600.
  const std::int64_t duration = ended_at - started_at > 0 ? ended_at - started_at : 0;
  if (auto r = c.execute("INSERT OR IGNORE INTO report_live_daily_room_seen (date_key, room_id) VALUES (?, ?)",
                         {key, room_id});
      !r) {
    if (r.error().busy()) return Err(std::move(r).error());
    log.warn("Failed to persist daily room seen marker: {}", r.error().to_string());
  }
  // The first session of a day inserts the row, a later one merges into it. A day at peak 5 and
  // total 8 that receives a session with peak 3 and total 4 becomes peak 5 and total 12.
  auto up = c.execute(
      "INSERT INTO report_live_daily_stats (date_key, live_sessions, unique_rooms, total_users, peak_users, "
      "total_live_duration_ms, created_at, updated_at) VALUES (?, 1, 0, ?, ?, ?, datetime('now'), datetime('now')) "
      "ON CONFLICT(date_key) DO UPDATE SET live_sessions = live_sessions + 1, total_users = total_users + "
      "excluded.total_users, peak_users = MAX(peak_users, excluded.peak_users), total_live_duration_ms = "
      "total_live_duration_ms + excluded.total_live_duration_ms, updated_at = datetime('now')",
      {key, total, peak, duration});
  if (!up) {
    if (up.error().busy()) return Err(std::move(up).error());
    log.warn("Failed to upsert daily aggregate stats: {}", up.error().to_string());
    // Without the upsert there may be no day row to refresh, so the fold stops; returning success
    // lets the session's end be stored all the same.
    return {};
  }
  // Counted afresh from the markers, which must be written first, so a room's second session of
  // the day leaves the number unchanged. This also replaces the 0 from the insert.
  if (auto r = c.execute(
          "UPDATE report_live_daily_stats SET unique_rooms = (SELECT COUNT(*) FROM report_live_daily_room_seen s "
          "WHERE s.date_key = report_live_daily_stats.date_key) WHERE date_key = ?",
          {key});
      !r) {
    if (r.error().busy()) return Err(std::move(r).error());
    log.warn("Failed to refresh daily unique room count: {}", r.error().to_string());
  }
  return {};
}

// One write: read the row, end it once, fold it into the day, all in the writer's transaction, so a
// retried end neither ends twice nor counts twice. True when this call ended the row.
Result<bool, db::DbError> end_in_sql(db::Connection& c, const std::string& session_id, std::int64_t ended_at) {
  // Read before the update, because the check below needs ended_at as it was and the fold needs
  // the figures.
  auto row = c.query(
      "SELECT room_id, room_type, started_at, peak_users, total_users, ended_at FROM report_room_sessions WHERE "
      "session_id = ?",
      {session_id});
  if (!row && row.error().busy()) return Err(std::move(row).error());
  // The ended_at = 0 test makes the first end win: a second call changes no row, keeps the earlier
  // time and folds nothing.
  auto upd = c.execute("UPDATE report_room_sessions SET ended_at = ? WHERE session_id = ? AND ended_at = 0",
                       {ended_at, session_id});
  if (!upd) return Err(std::move(upd).error());
  bool ended = false;
  if (upd.value() > 0 && row && !row.value().empty() && int_at(row.value()[0], 5) == 0) {
    const auto& r = row.value()[0];
    // An error here must fail the whole write, so that the rollback also undoes the ended_at
    // update. If that update stayed, the next attempt would change 0 rows and the day would miss
    // the session.
    if (auto d = record_live_daily_stats(c, text_at(r, 0), int_at(r, 2), int_at(r, 3), int_at(r, 4), ended_at); !d)
      return Err(std::move(d).error());
    ended = true;
  }
  log.debug("Room session ended: session={}", session_id);
  return ended;
}

std::string end_what(const std::string& session_id, std::uint64_t ended) {
  return fmt::format("room session end: session={}, ended_at={}", session_id, ended);
}

}  // namespace

asio::awaitable<void> start_room_session(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                         std::string session_id, std::string room_id, std::string room_type,
                                         std::uint64_t started_ms, StayProbe stay) {
  if (pool) {
    static constexpr std::string_view kInsert =
        "INSERT INTO report_room_sessions (session_id, room_id, room_type, started_at, peak_users, total_users) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    auto what = fmt::format("room session start: session={}, room={}, started_at={}", session_id, room_id, started_ms);
    auto op = db::async_write(pool, std::move(what), [=](db::Connection& c) -> Result<void, db::DbError> {
      const StayAtStart now = stay ? stay() : StayAtStart{};
      // The statement names no ended_at, so it relies on the column starting at 0; end_in_sql
      // could not end the row otherwise.
      if (auto r = c.execute(kInsert, {session_id, room_id, room_type, i64(started_ms), i64(now.peak), i64(now.total)});
          !r)
        return Err(std::move(r).error());
      if (now.ended_ms == 0) return {};
      // Passing the error on fails the insert with it, so the session goes to memory as a whole
      // instead of staying open in SQL.
      if (auto e = end_in_sql(c, session_id, static_cast<std::int64_t>(now.ended_ms)); !e)
        return Err(std::move(e).error());
      return {};
    });
    auto r = co_await std::move(op);
    if (r) {
      log.debug("Room session started: session={}, room={}, type={}", session_id, room_id, room_type);
      co_return;
    }
    log.warn("Failed to persist room session start: {}", r.error().to_string());
  }
  // Reached without a pool or after a failed write, so `store` must not be null here. A known end
  // goes straight into the row, with no daily fold.
  const StayAtStart now = stay ? stay() : StayAtStart{};
  store->put_session(RoomSessionRow{session_id, room_id, room_type, started_ms, now.ended_ms, now.peak, now.total});
}

asio::awaitable<void> update_session_peak(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                          std::string session_id, std::uint32_t peak, std::uint32_t total) {
  if (session_id.empty()) co_return;
  if (!pool) {
    store->update_session(session_id, [&](RoomSessionRow& s) {
      // The peak only rises while the total is replaced: a row at 7 and 9 that gets 5 and 10
      // becomes 7 and 10. The SQL below keeps the same rule.
      s.peak_users = std::max(s.peak_users, peak);
      s.total_users = total;
    });
    co_return;
  }
  // The daily fold reads these figures from the row once, at the session's end, so an update must
  // be stored before that end to count.
  static constexpr std::string_view kPeak =
      "UPDATE report_room_sessions SET peak_users = MAX(peak_users, ?), total_users = ? WHERE session_id = ?";
  std::vector<Value> params{i64(peak), i64(total), session_id};
  auto what = db::describe_write(kPeak, params);
  auto op = db::async_write(pool, std::move(what), [params](db::Connection& c) { return c.execute(kPeak, params); });
  if (auto r = co_await std::move(op); !r)
    log.warn("Failed to persist room session peak: session={}, peak={}, total={}: {}", session_id, peak, total,
             r.error().to_string());
}

asio::awaitable<void> end_room_session(std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                                       std::string session_id, std::uint64_t ended_ms) {
  if (session_id.empty()) co_return;
  // The time the stay ended, however long the write then waits for the database.
  const auto ended = ended_ms != 0 ? ended_ms : now_ms();
  if (!pool) {
    store->update_session(session_id, [&](RoomSessionRow& s) { s.ended_at = ended; });
    co_return;
  }
  auto op = db::async_write(pool, end_what(session_id, ended), [=](db::Connection& c) {
    return end_in_sql(c, session_id, static_cast<std::int64_t>(ended));
  });
  if (auto r = co_await std::move(op); !r)
    log.warn("Failed to persist room session end: session={}: {}", session_id, r.error().to_string());
}

void end_room_session_sync(const std::shared_ptr<db::DbPool>& pool, ReportStore& store, const std::string& session_id,
                           std::uint64_t ended_ms) {
  if (session_id.empty()) return;
  const auto ended = ended_ms != 0 ? ended_ms : now_ms();
  if (!pool) {
    store.update_session(session_id, [&](RoomSessionRow& s) { s.ended_at = ended; });
    return;
  }
  // Queued behind every write before it, without waiting for room (a stop must not outlast its
  // deadline); the pool's close stores it within the stop's deadline or logs it lost, so the
  // shutdown never hangs on a locked database.
  db::WriteJob job;
  job.what = end_what(session_id, ended);
  // The job outlives this call, so it copies the id and the time and leaves `store`, which is only
  // borrowed, alone. A job returns no value, hence the dropped bool.
  job.run = [session_id, ended](db::Connection& c) -> Result<void, db::DbError> {
    if (auto r = end_in_sql(c, session_id, static_cast<std::int64_t>(ended)); !r) return Err(std::move(r).error());
    return {};
  };
  job.done = [session_id](const db::DbError* e) {
    if (e) log.warn("Failed to persist room session end: session={}: {}", session_id, e->to_string());
  };
  pool->writer().submit(std::move(job));
}

asio::awaitable<std::vector<std::string>> open_room_sessions(std::shared_ptr<db::DbPool> pool,
                                                             std::shared_ptr<ReportStore> store, std::string room_id,
                                                             std::uint64_t started_by_ms) {
  std::vector<std::string> out;
  if (!pool) {
    for (const auto& s : store->sessions())
      if (s.room_id == room_id && s.ended_at == 0 && s.started_at <= started_by_ms) out.push_back(s.session_id);
    co_return out;
  }
  auto op = db::async_run(pool, [=](db::Connection& c) {
    return c.query(
        "SELECT session_id FROM report_room_sessions WHERE room_id = ? AND ended_at = 0 AND started_at <= ?",
        {room_id, i64(started_by_ms)});
  });
  auto r = co_await std::move(op);
  // A failed query also gives an empty list, so an empty result does not prove that the room has
  // no open session.
  if (!r) {
    log.warn("end_open_sessions_for_room: query failed: {}", r.error().to_string());
    co_return out;
  }
  for (const auto& row : r.value())
    if (auto id = text_at(row, 0); !id.empty()) out.push_back(id);
  co_return out;
}

asio::awaitable<void> close_stale_sessions(std::shared_ptr<db::DbPool> pool, std::uint64_t process_start_ms) {
  if (!pool) co_return;
  // The rows all get this one time as their end. They do not pass through end_in_sql, so they add
  // nothing to the daily figures.
  const auto now = now_ms();
  // Rows of this run (started at or after its start) stay open.
  static constexpr std::string_view kClose =
      "UPDATE report_room_sessions SET ended_at = ? WHERE ended_at = 0 AND started_at < ?";
  // process_start_ms must be taken before this run starts its first session, or that session would
  // be closed as stale.
  std::vector<Value> params{i64(now), i64(process_start_ms)};
  auto what = db::describe_write(kClose, params);
  auto op = db::async_write(pool, std::move(what), [params](db::Connection& c) { return c.execute(kClose, params); });
  auto r = co_await std::move(op);
  if (!r) {
    log.warn("Failed to close stale sessions: {}", r.error().to_string());
    co_return;
  }
  if (r.value() > 0) log.info("Closed {} stale room sessions on startup", r.value());
}

asio::awaitable<std::uint64_t> cleanup_expired_reports(std::shared_ptr<db::DbPool> pool,
                                                       std::shared_ptr<ReportStore> store,
                                                       std::uint32_t retention_days, std::int64_t now) {
  if (retention_days == 0) co_return 0;
  // In milliseconds: 7 days put the cut-off 604800000 before `now`.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(retention_days) * 86400000LL;
  std::uint64_t total = 0;
  // A retention reaching back before the epoch gives a negative cut-off, which the unsigned cast
  // would turn into a huge one that purges everything. The SQL below compares signed values.
  if (store && cutoff > 0) total += store->purge_before(static_cast<std::uint64_t>(cutoff));
  if (pool) {
    // A cut-off before the first representable day leaves the day rows alone.
    const auto day = date_key_of(cutoff);
    auto op = db::async_run(pool, [=](db::Connection& c) -> Result<std::uint64_t, db::DbError> {
      std::uint64_t n = 0;
      // A failed delete adds nothing to the count and does not stop the others; a later cleanup
      // tries its rows again.
      auto run = [&](const char* sql, Value v) {
        if (auto r = c.execute(sql, {std::move(v)}); r) n += static_cast<std::uint64_t>(r.value());
      };
      run("DELETE FROM report_leave_rooms WHERE end_time > 0 AND end_time < ?", cutoff);
      // These rows are found through their heartbeats, so they go first: once the heartbeats are
      // deleted, the subquery would no longer name them.
      run("DELETE FROM report_heartbeat_downstream WHERE heartbeat_id IN (SELECT id FROM report_heartbeats WHERE "
          "timestamp_ms < ?)",
          cutoff);
      run("DELETE FROM report_heartbeats WHERE timestamp_ms < ?", cutoff);
      run("DELETE FROM report_kv WHERE timestamp_ms < ?", cutoff);
      // An open session (ended_at 0) is kept however old it is.
      run("DELETE FROM report_room_sessions WHERE ended_at > 0 AND ended_at < ?", cutoff);
      if (day) {
        // Strictly less, as the cut-off falls within its day: that day's rows stay until the
        // cut-off has moved past it.
        run("DELETE FROM report_live_daily_room_seen WHERE date_key < ?", *day);
        run("DELETE FROM report_live_daily_stats WHERE date_key < ?", *day);
      }
      return n;
    });
    auto r = co_await std::move(op);
    if (r) total += r.value();
  }
  if (total > 0) log.info("Cleaned up {} expired report records (retention={} days)", total, retention_days);
  co_return total;
}

void start_housekeeping(asio::any_io_executor ex, PoolSource pool, std::shared_ptr<ReportStore> store,
                        std::uint32_t retention_days, std::uint64_t process_start_ms) {
  // Spawned, not awaited: the stale rows may still be open when this function returns. It runs
  // whatever the retention is.
  asio::co_spawn(ex, close_stale_sessions(pool(), process_start_ms), async::report_faults("stale room sessions"));
  if (retention_days == 0) {
    service_log.info("Report data retention is unlimited (report_retention_days=0)");
    return;
  }
  // The lambda must capture nothing: the coroutine outlives the lambda object, which ends with
  // this function, while its parameters live in the coroutine's own frame.
  auto task = [](PoolSource pool, std::shared_ptr<ReportStore> store, std::uint32_t days) -> asio::awaitable<void> {
    const auto coro_executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(coro_executor);
    // The first pass runs at once, and the six hours count from the end of each pass, so two
    // passes of this task never overlap.
    while (true) {
      auto op = cleanup_expired_reports(pool(), store, days, static_cast<std::int64_t>(now_ms()));
      (void)co_await std::move(op);
      timer.expires_after(std::chrono::hours(6));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  asio::co_spawn(ex, task(std::move(pool), std::move(store), retention_days), async::report_faults("report cleanup"));
  service_log.info("Report data cleanup task started (retention={} days)", retention_days);
}

}  // namespace ostrivel::room::reporting
