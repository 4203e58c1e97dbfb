/*
 * Answers report queries as JSON. The handler reads the time bounds from the raw query, picks a
 * coroutine by path, and that coroutine gathers rows, turns them into json and hands the body to
 * reply. The overview reads SQL tables when there is a pool and the shared ReportStore when there
 * is none; the daily figures have no in-memory source. A failed query in either does not change
 * the status: its rows are missing or, for sessions, come from memory. Rows are read by column
 * position, so a SELECT list and its indices must change together.
 */
#include "room/reporting/api.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "base/log.hpp"
#include "db/async.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "room/reporting/api_room_stats.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::room::reporting {
namespace {
const Logger log{"ostrivel::room::reporting::api"};
using json = nlohmann::json;
using sdk::http::HttpResponse;
using db::Value;

// Tells 404 apart and nothing else: every other status is built from ok().
HttpResponse reply(int status, const json& body) {
  return sdk::http::json_response(status == 404 ? HttpResponse::not_found() : HttpResponse::ok(), body);
}

// Filled by position elsewhere in this file (room, leave, heartbeat, kv, users), so reordering the
// fields would silently swap the counts.
struct Counts {
  std::string room_id;
  std::uint64_t leave = 0, heartbeat = 0, kv = 0, users = 0;
};
json counts_value(const Counts& c) {
  return json{{"heartbeat_report_count", c.heartbeat},
              {"kv_report_count", c.kv},
              {"leave_report_count", c.leave},
              {"room_id", c.room_id},
              {"unique_user_count", c.users}};
}
json session_value(const RoomSessionRow& s) {
  return json{{"ended_at", s.ended_at},     {"peak_users", s.peak_users}, {"room_id", s.room_id},
              {"room_type", s.room_type},   {"session_id", s.session_id}, {"started_at", s.started_at},
              {"total_users", s.total_users}};
}
// A missing column, a NULL or a value of another type reads as 0, so a NULL ended_at goes out as 0
// instead of failing the answer. text_at does the same with an empty string.
std::int64_t int_at(const db::Row& r, std::size_t i) {
  return i < r.size() && std::holds_alternative<std::int64_t>(r[i]) ? std::get<std::int64_t>(r[i]) : 0;
}
std::string text_at(const db::Row& r, std::size_t i) {
  return i < r.size() && std::holds_alternative<std::string>(r[i]) ? std::get<std::string>(r[i]) : std::string();
}

// The in-memory counterpart of the session query in sql_overview: both bounds are inclusive and
// the newest session comes first.
std::vector<RoomSessionRow> memory_sessions(const ReportStore& store, const TimeBounds& b) {
  std::vector<RoomSessionRow> out;
  for (auto& s : store.sessions()) {
    // Compared as signed, since a bound may be negative: against an unsigned started_at,
    // start_time=-1 would turn into a huge number and drop every session.
    auto st = static_cast<std::int64_t>(s.started_at);
    if (b.start_time && st < *b.start_time) continue;
    if (b.end_time && st > *b.end_time) continue;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RoomSessionRow& a, const RoomSessionRow& c) { return a.started_at > c.started_at; });
  return out;
}

// An unset `sessions` means the query failed, with the reason in session_error; an empty list
// means it ran and found nothing. The caller falls back to memory on the first and not on the
// second.
struct SqlOverview {
  std::optional<std::vector<RoomSessionRow>> sessions;
  std::string session_error;
  std::vector<Counts> rooms;
};

// Runs its queries one after another on the given connection. Each failure stays on its own: a
// failed session query does not stop the counts, and a failed count leaves its figures at 0 or its
// rooms out.
SqlOverview sql_overview(db::Connection& c, const TimeBounds& b) {
  SqlOverview out;
  // The constant condition lets each bound be appended with AND, whether or not another came
  // before it.
  std::string sql =
      "SELECT session_id, room_id, room_type, started_at, ended_at, peak_users, total_users FROM "
      "report_room_sessions WHERE 1=1";
  std::vector<Value> p;
  if (b.start_time) {
    sql += " AND started_at >= ?";
    p.push_back(*b.start_time);
  }
  if (b.end_time) {
    sql += " AND started_at <= ?";
    p.push_back(*b.end_time);
  }
  sql += " ORDER BY started_at DESC";
  if (auto r = c.query(sql, p); r) {
    std::vector<RoomSessionRow> rows;
    for (const auto& row : r.value())
      rows.push_back(RoomSessionRow{text_at(row, 0), text_at(row, 1), text_at(row, 2),
                                    static_cast<std::uint64_t>(int_at(row, 3)), static_cast<std::uint64_t>(int_at(row, 4)),
                                    static_cast<std::uint32_t>(int_at(row, 5)), static_cast<std::uint32_t>(int_at(row, 6))});
    out.sessions = std::move(rows);
  } else {
    out.session_error = r.error().to_string();
  }
  // The two report tables name their time column differently, hence two condition lists. Both add
  // start before end, the order of the values in `p`, so the same `p` binds to either.
  std::vector<std::string> lc, hc;
  if (b.start_time) {
    lc.push_back("start_time >= ?");
    hc.push_back("timestamp_ms >= ?");
  }
  if (b.end_time) {
    lc.push_back("start_time <= ?");
    hc.push_back("timestamp_ms <= ?");
  }
  // Joins conditions into a clause with its leading space, or gives an empty string without any.
  // With both bounds, lf is " WHERE start_time >= ? AND start_time <= ?".
  auto where = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? " WHERE " : " AND ") + x;
    return s;
  };
  const std::string lf = where(lc), hf = where(hc);
  std::map<std::string, Counts> m;
  // Finds or creates the room's row, so a room with leaves and heartbeats ends up as one entry
  // whichever query names it first.
  auto entry = [&](const std::string& id) -> Counts& {
    auto& e = m[id];
    e.room_id = id;
    return e;
  };
  if (auto r = c.query("SELECT room_id, COUNT(*) as cnt FROM report_leave_rooms" + lf + " GROUP BY room_id", p); r)
    for (const auto& row : r.value()) entry(text_at(row, 0)).leave = static_cast<std::uint64_t>(int_at(row, 1));
  if (auto r = c.query("SELECT room_id, COUNT(*) as cnt FROM report_heartbeats" + hf + " GROUP BY room_id", p); r)
    for (const auto& row : r.value()) entry(text_at(row, 0)).heartbeat = static_cast<std::uint64_t>(int_at(row, 1));
  // This count takes no time bounds and is not split by room. It goes under the "_global" entry,
  // which is left out when the count is 0 and otherwise adds one to total_rooms.
  if (auto r = c.query("SELECT COUNT(*) as cnt FROM report_kv"); r && !r.value().empty() && int_at(r.value()[0], 0) > 0)
    entry("_global").kv = static_cast<std::uint64_t>(int_at(r.value()[0], 0));
  // The next statement holds both clauses, leaves first, so the values are bound twice: bounds 100
  // and 200 give 100, 200, 100, 200.
  std::vector<Value> twice = p;
  twice.insert(twice.end(), p.begin(), p.end());
  // UNION merges the pairs of both tables, so a user with a leave and several heartbeats in a room
  // counts once. The result fills in rooms already in the map and adds none.
  if (auto r = c.query("SELECT room_id, COUNT(DISTINCT user_id) as cnt FROM (SELECT room_id, user_id FROM "
                       "report_leave_rooms" + lf + " UNION SELECT room_id, user_id FROM report_heartbeats" + hf +
                           ") GROUP BY room_id",
                       twice);
      r)
    for (const auto& row : r.value())
      if (auto it = m.find(text_at(row, 0)); it != m.end()) it->second.users = static_cast<std::uint64_t>(int_at(row, 1));
  for (auto& [k, v] : m) out.rooms.push_back(std::move(v));  // std::map: byte order of the ids
  return out;
}

// Holds no state of a request. The pool source is called anew for each one, so a pool that appears
// later is picked up.
class RoomReportHandler final : public sdk::http::HttpHandler {
 public:
  RoomReportHandler(std::shared_ptr<ReportStore> store, std::shared_ptr<const sdk::http::AccessGuard> guard,
                    PoolSource pool)
      : store_(std::move(store)), guard_(std::move(guard)), pool_(std::move(pool)) {}
  boost::asio::awaitable<HttpResponse> handle(sdk::http::HttpRequest req) override {
    auto bounds = parse_time_bounds(req.query);
    const std::string& path = req.path;
    if (path == "/stats") co_return co_await query_stats_overview(pool_(), store_, bounds);
    if (path == "/daily") co_return co_await query_daily_stats(pool_(), bounds);
    // The prefix is 7 characters and the id must not be empty: "/stats/" alone ends in the 404,
    // "/stats/r1" gives "r1" and "/stats/a/b" gives "a/b".
    if (path.size() > 7 && path.compare(0, 7, "/stats/") == 0) {
      // The room's leave and heartbeat reports name its users: the login when it is on.
      if (auto refusal = sdk::http::refuse_read(guard_.get(), req)) co_return std::move(*refusal);
      auto op = build_room_report(pool_(), store_, path.substr(7), bounds);
      auto answer = co_await std::move(op);
      sdk::http::apply_guarded_cors(guard_.get(), req, answer);
      co_return answer;
    }
    co_return reply(404, json{{"error", "Not found"}});
  }

 private:
  std::shared_ptr<ReportStore> store_;
  std::shared_ptr<const sdk::http::AccessGuard> guard_;
  PoolSource pool_;
};
}  // namespace

// The whole text must be one decimal number that fits. from_chars takes a minus but no plus, so
// one leading plus is stripped first: "+5" is 5 and "-5" is -5, while "+-5", "5x", "" and an
// overflowing number give none.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A piece is split at its first "=", so "start_time=1=2" has the value "1=2" and leaves the bound
// unset. Pieces without "=" and unknown keys are skipped.
TimeBounds parse_time_bounds(const std::optional<std::string>& query) {
  TimeBounds b;
  if (!query) return b;
  std::string_view q = *query;
  while (true) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = piece.substr(0, eq);
      auto value = piece.substr(eq + 1);
      if (key == "start_time") b.start_time = parse_i64(value);
      else if (key == "end_time") b.end_time = parse_i64(value);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return b;
}

// Without a pool, or when the query fails, the answer is an empty list with total_days 0.
boost::asio::awaitable<HttpResponse> query_daily_stats(std::shared_ptr<db::DbPool> pool, TimeBounds b) {
  json days = json::array();
  if (pool) {
    std::string sql =
        "SELECT date_key, live_sessions, unique_rooms, total_users, peak_users, total_live_duration_ms FROM "
        "report_live_daily_stats WHERE 1=1";
    std::vector<Value> p;
    // The table is keyed by day, so a bound is turned into its day key and takes in that whole
    // day. A time without a key sets no bound.
    if (b.start_time)
      if (auto d = date_key_of(*b.start_time)) {
        sql += " AND date_key >= ?";
        p.push_back(*d);
      }
    if (b.end_time)
      if (auto d = date_key_of(*b.end_time)) {
        sql += " AND date_key <= ?";
        p.push_back(*d);
      }
    sql += " ORDER BY date_key ASC";
    auto op = db::async_run(pool, [sql, p](db::Connection& c) { return c.query(sql, p); });
    auto r = co_await std::move(op);
    if (r)
      for (const auto& row : r.value()) {
        // Indices follow the SELECT list, not the order of the JSON keys below.
        auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(int_at(row, i)); };
        days.push_back(json{{"date_key", text_at(row, 0)},
                            {"live_sessions", u(1)},
                            {"peak_users", u(4)},
                            {"total_live_duration_ms", u(5)},
                            {"total_users", u(3)},
                            {"unique_rooms", u(2)}});
      }
  }
  const auto n = days.size();
  co_return reply(200, json{{"days", std::move(days)}, {"total_days", n}});
}

// `store` must not be null: it is read without a check when there is no pool and when the session
// query fails.
boost::asio::awaitable<HttpResponse> query_stats_overview(std::shared_ptr<db::DbPool> pool,
                                                          std::shared_ptr<ReportStore> store, TimeBounds b) {
  std::vector<RoomSessionRow> sessions;
  std::vector<Counts> rooms;
  // Stays false when a pool exists but its query fails, so the room counts are then never rebuilt
  // from memory.
  bool from_memory = !pool;
  if (pool) {
    auto op = db::async_run(pool, [b](db::Connection& c) -> Result<SqlOverview, db::DbError> { return sql_overview(c, b); });
    auto r = co_await std::move(op);
    if (r && r.value().sessions) {
      sessions = std::move(*r.value().sessions);
      rooms = std::move(r.value().rooms);
    } else {
      // Only the session list falls back to memory.
      log.warn("Failed to query room sessions: {}", r ? r.value().session_error : r.error().to_string());
      if (r) rooms = std::move(r.value().rooms);
      sessions = memory_sessions(*store, b);
    }
  } else {
    sessions = memory_sessions(*store, b);
  }
  if (from_memory) {
    for (const auto& id : store->room_ids()) {
      // The store is bounded itself: the counts are of all it holds.
      auto leaves = co_await query_leave_reports(nullptr, store, id, std::nullopt, std::nullopt);
      auto beats = co_await query_heartbeat_reports(nullptr, store, id, std::nullopt, std::nullopt);
      std::unordered_set<std::string> users;
      for (const auto& l : leaves) users.insert(l.user_id);
      for (const auto& h : beats) users.insert(h.user_id);
      rooms.push_back(Counts{id, leaves.size(), beats.size(), 0, users.size()});
    }
  }
  json s = json::array(), rm = json::array();
  for (const auto& x : sessions) s.push_back(session_value(x));
  for (const auto& x : rooms) rm.push_back(counts_value(x));
  // Taken before the move below: a moved-from json is null and has size 0.
  const auto n = rm.size();
  co_return reply(200, json{{"rooms", std::move(rm)}, {"sessions", std::move(s)}, {"total_rooms", n}});
}

boost::asio::awaitable<HttpResponse> build_room_report(std::shared_ptr<db::DbPool> pool,
                                                       std::shared_ptr<ReportStore> store, std::string room_id,
                                                       TimeBounds b) {
  // One answer holds a bounded page of each kind, never the whole history of a busy room.
  auto leaves = co_await query_leave_reports(pool, store, room_id, b.start_time, b.end_time, kMaxLeaveReportsRead);
  auto beats = co_await query_heartbeat_reports(pool, store, room_id, b.start_time, b.end_time, kMaxHeartbeatsRead);
  auto kv = co_await query_kv_reports(pool, kMaxKvRowsRead);
  std::unordered_set<std::string> users;
  users.reserve(leaves.size() + beats.size());
  json lv = json::array(), hb = json::array(), kvj = json::array();
  for (const auto& l : leaves) {
    users.insert(l.user_id);
    lv.push_back(leave_report_value(l));
  }
  for (const auto& h : beats) {
    users.insert(h.user_id);
    hb.push_back(heartbeat_value(h));
  }
  for (const auto& k : kv) kvj.push_back(kv_row_value(k));
  // Counts what this answer carries, so the figures stop at the read limits, and a user in both
  // leaves and heartbeats counts once.
  Counts c{room_id, leaves.size(), beats.size(), kv.size(), users.size()};
  co_return reply(200, json{{"heartbeat_reports", std::move(hb)},
                            {"kv_reports", std::move(kvj)},
                            {"leave_reports", std::move(lv)},
                            {"summary", counts_value(c)}});
}

std::shared_ptr<sdk::http::HttpHandler> make_report_handler(std::shared_ptr<ReportStore> store,
                                                            std::shared_ptr<const sdk::http::AccessGuard> guard,
                                                            PoolSource pool) {
  // An empty source may be passed explicitly despite the default argument; the handler calls it
  // unchecked, so it is replaced here.
  if (!pool) pool = global_pool_source();
  return std::make_shared<RoomReportHandler>(std::move(store), std::move(guard), std::move(pool));
}

}  // namespace ostrivel::room::reporting
