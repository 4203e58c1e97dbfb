// Sessions in memory: statuses, ids, the manager's changes, the trend and the table's loading.
// The background writes are in session_writes.cpp, the times in time.cpp.
#include "customer_service/session.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/log.hpp"

namespace plugin_customer_service {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::SqlRow;
using ostrivel::sdk::SqlValue;
using namespace std::chrono;

const ostrivel::Logger kLog{"plugin_customer_service::session"};

// Columns that may be NULL match the optional members of a session. The status column holds the
// words of to_string(), which status_from_text() reads back, so renaming one there would change
// how stored rows load.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS cs_sessions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    customer_id TEXT NOT NULL,\n"
    "    customer_name TEXT NOT NULL DEFAULT '',\n"
    "    agent_id TEXT,\n"
    "    agent_name TEXT,\n"
    "    status TEXT NOT NULL DEFAULT 'Waiting',\n"
    "    duration_secs INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    started_at TEXT,\n"
    "    ended_at TEXT\n"
    ")";
constexpr std::string_view kStatusIndex = "CREATE INDEX IF NOT EXISTS idx_cs_sessions_status ON cs_sessions(status)";
constexpr std::string_view kCreatedIndex =
    "CREATE INDEX IF NOT EXISTS idx_cs_sessions_created_at ON cs_sessions(created_at)";

// load() reads these columns by position, so a new one belongs at the end. Position 7,
// duration_secs, is selected but not read, which is why load() goes from 6 to 8.
constexpr std::string_view kLoad =
    "SELECT id, title, customer_id, customer_name, agent_id, agent_name, status, duration_secs, created_at, "
    "started_at, ended_at FROM cs_sessions ORDER BY created_at DESC";

// Creation days are counted on the host's calendar, as the days of the window are.
constexpr std::string_view kTrend = R"(
                WITH RECURSIVE dates(date) AS (
                    SELECT DATE('now', 'localtime')
                    UNION ALL
                    SELECT DATE(date, '-1 day') FROM dates LIMIT ?
                )
                SELECT dates.date AS date, COALESCE(cnt, 0) AS sessions
                FROM dates
                LEFT JOIN (
                    SELECT DATE(created_at, 'localtime') AS d, COUNT(*) AS cnt
                    FROM cs_sessions
                    WHERE DATE(created_at, 'localtime') >= DATE('now', 'localtime', '-' || ? || ' days')
                    GROUP BY DATE(created_at, 'localtime')
                ) agg ON dates.date = agg.d
                ORDER BY dates.date ASC
            )";

// Gives nullptr for a column past the end of the row and for a value that is not text, NULL
// included. The pointer leads into the row and is valid only as long as the row is.
const std::string* text_at(const SqlRow& row, std::size_t i) {
  return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}

std::string trim(std::string_view s) { return std::string(ostrivel::base::trim_unicode_space(s)); }

}  // namespace

std::string_view to_string(CsSessionStatus s) {
  switch (s) {
    case CsSessionStatus::Active: return "Active";
    case CsSessionStatus::Ended: return "Ended";
    default: return "Waiting";
  }
}

// The match is exact, and any other text counts as Waiting: `active` in lower case would load as a
// waiting session.
CsSessionStatus status_from_text(std::string_view text) {
  if (text == "Active") return CsSessionStatus::Active;
  if (text == "Ended") return CsSessionStatus::Ended;
  return CsSessionStatus::Waiting;
}

std::string normalize_session_id(std::string_view proposed) {
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return normalize_session_id(proposed, ms);
}

// Brings the spellings of an id to one form by removing one known prefix and leading separators,
// then adding `customer_service_`. So ` cs-42 `, `customer-service/42` and `42` all give
// `customer_service_42`, and that result passes through unchanged. If nothing is left, as with
// blanks or a bare `cs_`, the id is made from now_ms.
std::string normalize_session_id(std::string_view proposed, std::int64_t now_ms) {
  const std::string generated = fmt::format("customer_service_{}", now_ms);
  std::string t = trim(proposed);
  if (t.empty()) return generated;
  std::string_view rest = t;
  static constexpr std::string_view kPrefixes[] = {"customer_service_", "customer-service_", "customer-service-",
                                                   "customer-service/", "cs_", "cs-", "cs/"};
  for (auto p : kPrefixes) {
    if (rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      // One prefix is removed at most: `cs_cs_5` becomes `customer_service_cs_5`.
      break;
    }
  }
  for (char c : {'_', '-', '/'})
    while (!rest.empty() && rest.front() == c) rest.remove_prefix(1);
  if (rest.empty()) return generated;
  return fmt::format("customer_service_{}", rest);
}

// ---- manager

void CsSessionManager::set_pool(std::shared_ptr<ostrivel::sdk::SqlDatabase> db) {
  std::unique_lock l(pool_mu_);
  pool_ = std::move(db);
}

void CsSessionManager::set_executor(asio::any_io_executor ex) {
  std::unique_lock l(pool_mu_);
  executor_ = std::move(ex);
}

// Hands out a copy of the pointer, so a caller keeps the database alive across its awaits without
// holding the lock while suspended.
std::shared_ptr<ostrivel::sdk::SqlDatabase> CsSessionManager::pool() const {
  std::shared_lock l(pool_mu_);
  return pool_;
}

// An id leads to the same shard for the life of the process, so locking that one shard is enough
// to guard its session, while ids in other shards can be worked on at the same time.
CsSessionManager::Shard& CsSessionManager::shard_of(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

std::optional<CsSession> CsSessionManager::create(const std::string& id, const std::string& title,
                                                  const std::string& customer_id, const std::string& customer_name) {
  CsSession s;
  s.id = id;
  s.title = title;
  s.customer_id = customer_id;
  s.customer_name = customer_name;
  s.created_at = cs_now();
  {
    auto& sh = shard_of(id);
    std::unique_lock l(sh.mu);
    // The write is queued before the map changes, so a refused session leaves nothing in memory.
    // Both happen under the shard's lock, which keeps the queued writes for one id in the same
    // order as its changes in memory.
    if (!queue_write(WriteKind::Upsert, s, true)) return std::nullopt;
    // An id already in use is not an error: the new session replaces the old one.
    sh.map.insert_or_assign(id, s);
  }
  kLog.info("Customer service session created session_id={}", id);
  return s;
}

// Returns a copy made under the lock. The session may change right after, so a decision that
// depends on its state has to be made inside the manager, as assign_agent_if_none() does.
std::optional<CsSession> CsSessionManager::get(const std::string& id) const {
  auto& sh = shard_of(id);
  std::shared_lock l(sh.mu);
  auto it = sh.map.find(id);
  if (it == sh.map.end()) return std::nullopt;
  return it->second;
}

// Replaces any agent the session already has. The status and start time change only on the first
// assignment: handing an Active session from one agent to another keeps its started_at, and an
// Ended one gets the new agent but stays Ended.
std::optional<CsSession> CsSessionManager::assign_agent(const std::string& id, const std::string& agent_id,
                                                        const std::string& agent_name) {
  auto& sh = shard_of(id);
  std::unique_lock l(sh.mu);
  auto it = sh.map.find(id);
  if (it == sh.map.end()) return std::nullopt;
  auto& s = it->second;
  s.agent_id = agent_id;
  s.agent_name = agent_name;
  if (s.status == CsSessionStatus::Waiting) {
    s.status = CsSessionStatus::Active;
    s.started_at = cs_now();
  }
  kLog.debug("Agent assigned to session session_id={}", id);
  queue_write(WriteKind::Update, s);
  return s;
}

std::optional<CsSession> CsSessionManager::assign_agent_if_none(const std::string& id, const std::string& agent_id,
                                                                const std::string& agent_name) {
  auto& sh = shard_of(id);
  std::unique_lock l(sh.mu);
  auto it = sh.map.find(id);
  // An unknown session and one that already has an agent both give nullopt. The test and the
  // change share one exclusive lock, so a second caller finds the first one's agent and gets
  // nothing.
  if (it == sh.map.end() || it->second.agent_id) return std::nullopt;
  auto& s = it->second;
  s.agent_id = agent_id;
  s.agent_name = agent_name;
  if (s.status == CsSessionStatus::Waiting) {
    s.status = CsSessionStatus::Active;
    s.started_at = cs_now();
  }
  kLog.debug("Agent assigned to session session_id={}", id);
  queue_write(WriteKind::Update, s);
  return s;
}

// Works from any status and stamps a new ended_at each time, so closing twice moves the end time.
// A caller that wants to keep the first one has to check the status itself, as the room hook does.
std::optional<CsSession> CsSessionManager::close(const std::string& id) {
  std::optional<CsSession> out;
  {
    auto& sh = shard_of(id);
    std::unique_lock l(sh.mu);
    auto it = sh.map.find(id);
    if (it == sh.map.end()) return std::nullopt;
    auto& s = it->second;
    s.status = CsSessionStatus::Ended;
    s.ended_at = cs_now();
    queue_write(WriteKind::Update, s);
    // Copied while the lock is held; the log line then runs after the lock is released.
    out = s;
  }
  kLog.info("Session closed session_id={}", id);
  return out;
}

// Ends the Active sessions in memory and returns how many there were; Waiting ones are left alone.
// The time is read once, so they all get the same end.
std::size_t CsSessionManager::end_active() {
  std::size_t n = 0;
  const auto now = cs_now();
  for (auto& sh : shards_) {
    std::unique_lock l(sh.mu);
    for (auto& [id, s] : sh.map) {
      if (s.status != CsSessionStatus::Active) continue;
      s.status = CsSessionStatus::Ended;
      s.ended_at = now;
      queue_write(WriteKind::Update, s);
      ++n;
    }
  }
  return n;
}

// Locks one shard at a time, so a session added or changed during the walk may or may not show up.
// The order follows the shards, not the creation time.
std::vector<CsSession> CsSessionManager::list() const {
  std::vector<CsSession> out;
  for (auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    for (const auto& [_, s] : sh.map) out.push_back(s);
  }
  return out;
}

// Ended sessions are counted in the total alone: two Active, one Waiting and two Ended give 5, 2
// and 1. As in list(), the shards are read one after another.
CsSessionStats CsSessionManager::stats() const {
  CsSessionStats st;
  for (auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    for (const auto& [_, s] : sh.map) {
      ++st.total_sessions;
      if (s.status == CsSessionStatus::Active) ++st.active_sessions;
      if (s.status == CsSessionStatus::Waiting) ++st.waiting_sessions;
    }
  }
  return st;
}

std::vector<CsTrendEntry> CsSessionManager::memory_trend(std::uint32_t days) const {
  std::vector<CsTrendEntry> out;
  std::map<std::string, std::int64_t> counts;
  for (auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    // Counts the loaded sessions of all dates; the loop below picks the ones in the window. Keys
    // and look-ups have to be written in the same date format, or the counts would read 0.
    for (const auto& [_, s] : sh.map) ++counts[local_date(s.created_at)];
  }
  // Runs from the oldest day to today, the order the SQL gives: for 3 days, k is 2, 1, 0 and the
  // offsets are -2, -1, 0. Widening to signed before subtracting makes 0 days give -1 and an empty
  // result instead of a wrap-around.
  for (std::int64_t k = static_cast<std::int64_t>(days) - 1; k >= 0; --k) {
    CsTrendEntry e;
    e.date = local_date_offset(-static_cast<int>(k));
    auto it = counts.find(e.date);
    e.sessions = it == counts.end() ? 0 : it->second;
    out.push_back(std::move(e));
  }
  return out;
}

// Asks the database first and counts the sessions in memory if there is none or the query fails,
// so a caller gets a trend either way.
asio::awaitable<std::vector<CsTrendEntry>> CsSessionManager::daily_trend(std::uint32_t days) const {
  auto db = pool();
  if (db) {
    auto n = static_cast<std::int64_t>(days);
    std::vector<SqlValue> params;
    // The same number fills both placeholders. With 7, the first limits the date list to today and
    // the six days before it; the second lets in sessions from seven days back, and that extra day
    // falls away in the join. Days without sessions come out as 0.
    params.emplace_back(n);
    params.emplace_back(n);
    auto op = db->query(std::string(kTrend), std::move(params));
    auto r = co_await std::move(op);
    if (r) {
      std::vector<CsTrendEntry> out;
      for (const auto& row : r.value()) {
        CsTrendEntry e;
        if (auto* d = text_at(row, 0)) e.date = *d;
        if (row.size() > 1)
          if (auto* c = std::get_if<std::int64_t>(&row[1])) e.sessions = *c;
        out.push_back(std::move(e));
      }
      co_return out;
    }
    kLog.warn("Failed to query daily trend: {}", r.error());
  }
  co_return memory_trend(days);
}

// Can run at each start, since the statements do nothing when the table and indexes exist. A
// failure is logged and not passed on, and index results are dropped because the queries give the
// same rows without an index.
asio::awaitable<void> CsSessionManager::ensure_table() {
  auto db = pool();
  if (!db) co_return;
  auto created = co_await db->execute(std::string(kCreateTable), std::vector<SqlValue>{});
  if (!created) kLog.warn("Failed to create cs_sessions table: {}", created.error());
  (void)co_await db->execute(std::string(kStatusIndex), std::vector<SqlValue>{});
  (void)co_await db->execute(std::string(kCreatedIndex), std::vector<SqlValue>{});
}

// Puts the rows straight into the shards without queueing writes, so loading does not store
// anything back. If the query fails, the sessions in memory stay as they were.
asio::awaitable<void> CsSessionManager::load() {
  auto db = pool();
  if (!db) co_return;
  auto r = co_await db->query(std::string(kLoad), std::vector<SqlValue>{});
  if (!r) {
    kLog.warn("Failed to load CS sessions from database: {}", r.error());
    co_return;
  }
  const auto now = cs_now();
  auto text = [](const SqlRow& row, std::size_t i) {
    auto* s = text_at(row, i);
    return s ? *s : std::string();
  };
  auto opt = [](const SqlRow& row, std::size_t i) -> std::optional<std::string> {
    if (auto* s = text_at(row, i)) return *s;
    return std::nullopt;
  };
  // Keeps "never happened" apart from "time not readable": NULL stays empty, while text that
  // parse_time() refuses becomes the time of loading. An ended session with a damaged ended_at
  // therefore still has an end time.
  auto opt_time = [&](const SqlRow& row, std::size_t i) -> std::optional<CsTime> {
    if (i >= row.size() || std::holds_alternative<ostrivel::sdk::SqlNull>(row[i])) return std::nullopt;
    auto* s = text_at(row, i);
    if (!s) return std::nullopt;
    if (auto t = parse_time(*s)) return t;
    return now;
  };
  for (const auto& row : r.value()) {
    CsSession s;
    s.id = text(row, 0);
    s.title = text(row, 1);
    s.customer_id = text(row, 2);
    s.customer_name = text(row, 3);
    s.agent_id = opt(row, 4);
    s.agent_name = opt(row, 5);
    s.status = status_from_text(text(row, 6));
    auto* created = text_at(row, 8);
    // The creation time is not optional, so a missing or unreadable one also becomes the time of
    // loading.
    s.created_at = created ? parse_time(*created).value_or(now) : now;
    s.started_at = opt_time(row, 9);
    s.ended_at = opt_time(row, 10);
    // The lock is taken for each row, so other calls can use the shard between rows. A session
    // already in memory under the same id is replaced by the stored one.
    auto& sh = shard_of(s.id);
    std::unique_lock l(sh.mu);
    sh.map.insert_or_assign(s.id, std::move(s));
  }
  kLog.info("Loaded {} CS sessions from database", r.value().size());
}

}  // namespace plugin_customer_service
