#include "customer_service/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "base/log.hpp"

namespace plugin_customer_service {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::SqlNull;
using ostrivel::sdk::SqlRow;
using ostrivel::sdk::SqlValue;
using namespace std::chrono;

const ostrivel::Logger kLog{"plugin_customer_service::session"};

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

// A session id created again replaces every column of its row, so table and memory agree.
constexpr std::string_view kUpsert =
    "INSERT INTO cs_sessions (id, title, customer_id, customer_name, agent_id, agent_name, status, duration_secs, "
    "created_at, started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, customer_id = excluded.customer_id, "
    "customer_name = excluded.customer_name, agent_id = excluded.agent_id, agent_name = excluded.agent_name, "
    "status = excluded.status, duration_secs = excluded.duration_secs, created_at = excluded.created_at, "
    "started_at = excluded.started_at, ended_at = excluded.ended_at";
constexpr std::string_view kUpdate =
    "UPDATE cs_sessions SET agent_id = ?, agent_name = ?, status = ?, duration_secs = ?, started_at = ?, "
    "ended_at = ? WHERE id = ?";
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

SqlValue opt_text(const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(SqlNull{}); }
SqlValue opt_time(const std::optional<CsTime>& t) {
  return t ? SqlValue(format_time_stored(*t)) : SqlValue(SqlNull{});
}

std::int64_t stored_duration(const CsSession& s) {
  if (!s.started_at) return 0;
  return duration_secs(*s.started_at, s.ended_at ? *s.ended_at : cs_now());
}

const std::string* text_at(const SqlRow& row, std::size_t i) {
  return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}

std::string format_time(CsTime t, std::string_view suffix) {
  auto secs = floor<seconds>(t);
  auto frac = (t - secs).count();  // nanoseconds
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += suffix;
  return out;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" at the start; `sep` the separators accepted between date and time.
std::optional<CsTime> parse_date_time(std::string_view s, std::string_view sep, std::size_t& end) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || sep.find(s[10]) == std::string_view::npos || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  end = 19;
  return CsTime{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se};
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string tm_date(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string trim(std::string_view s) {
  // ASCII white space and the common Unicode spaces (U+00A0, U+2000..U+200A, U+2028/9, U+202F,
  // U+205F, U+3000, U+0085, U+1680).
  auto ws_len_front = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (v.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(v[1]) == 0xa0 || static_cast<unsigned char>(v[1]) == 0x85))
      return 2;
    if (v.size() >= 3) {
      unsigned char b = static_cast<unsigned char>(v[1]), x = static_cast<unsigned char>(v[2]);
      if (c == 0xe1 && b == 0x9a && x == 0x80) return 3;
      if (c == 0xe2 && b == 0x80 && (x <= 0x8a || x == 0xa8 || x == 0xa9 || x == 0xaf)) return 3;
      if (c == 0xe2 && b == 0x81 && x == 0x9f) return 3;
      if (c == 0xe3 && b == 0x80 && x == 0x80) return 3;
    }
    return 0;
  };
  auto ws_len_back = [&](std::string_view v) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= v.size(); ++n)
      if (ws_len_front(v.substr(v.size() - n)) == n) return n;
    return 0;
  };
  while (auto n = ws_len_front(s)) s.remove_prefix(n);
  while (auto n = ws_len_back(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

std::string_view to_string(CsSessionStatus s) {
  switch (s) {
    case CsSessionStatus::Active: return "Active";
    case CsSessionStatus::Ended: return "Ended";
    default: return "Waiting";
  }
}

CsSessionStatus status_from_text(std::string_view text) {
  if (text == "Active") return CsSessionStatus::Active;
  if (text == "Ended") return CsSessionStatus::Ended;
  return CsSessionStatus::Waiting;
}

CsTime cs_now() { return time_point_cast<nanoseconds>(system_clock::now()); }
std::string format_time_z(CsTime t) { return format_time(t, "Z"); }
std::string format_time_stored(CsTime t) { return format_time(t, "+00:00"); }

std::optional<CsTime> parse_time(std::string_view s) {
  std::size_t at = 0;
  if (auto t = parse_date_time(s, "Tt", at)) {
    CsTime v = *t;
    if (at < s.size() && s[at] == '.') {
      std::size_t i = at + 1;
      std::int64_t ns = 0;
      int n = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        if (n < 9) ns = ns * 10 + (s[i] - '0');
        ++n;
        ++i;
      }
      if (n == 0) return std::nullopt;
      for (int k = n; k < 9; ++k) ns *= 10;
      v += nanoseconds{ns};
      at = i;
    }
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) return v;
    int oh, om;
    if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, oh) && s[at + 3] == ':' &&
        digits(s, at + 4, 2, om) && oh < 24 && om < 60) {
      auto off = hours{oh} + minutes{om};
      return s[at] == '+' ? v - off : v + off;
    }
  }
  if (auto t = parse_date_time(s, " ", at); t && at == s.size()) return t;
  return std::nullopt;
}

std::int64_t duration_secs(CsTime start, CsTime end) {
  auto d = duration_cast<seconds>(end - start).count();  // truncates toward zero
  return d < 0 ? 0 : d;
}

std::string local_date(CsTime t) { return tm_date(local_tm(system_clock::to_time_t(time_point_cast<system_clock::duration>(t)))); }

std::string local_date_offset(int days) {
  std::tm tm = local_tm(std::time(nullptr));
  tm.tm_mday += days;
  tm.tm_hour = 12;  // clear of any daylight-saving jump
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return tm_date(local_tm(t));
}

std::string normalize_session_id(std::string_view proposed) {
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return normalize_session_id(proposed, ms);
}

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

std::shared_ptr<ostrivel::sdk::SqlDatabase> CsSessionManager::pool() const {
  std::shared_lock l(pool_mu_);
  return pool_;
}

CsSessionManager::Shard& CsSessionManager::shard_of(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

CsSession CsSessionManager::create(const std::string& id, const std::string& title, const std::string& customer_id,
                                   const std::string& customer_name) {
  CsSession s;
  s.id = id;
  s.title = title;
  s.customer_id = customer_id;
  s.customer_name = customer_name;
  s.created_at = cs_now();
  {
    auto& sh = shard_of(id);
    std::unique_lock l(sh.mu);
    sh.map.insert_or_assign(id, s);
    queue_write(WriteKind::Upsert, s);
  }
  kLog.info("Customer service session created session_id={}", id);
  return s;
}

std::optional<CsSession> CsSessionManager::get(const std::string& id) const {
  auto& sh = shard_of(id);
  std::shared_lock l(sh.mu);
  auto it = sh.map.find(id);
  if (it == sh.map.end()) return std::nullopt;
  return it->second;
}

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
    out = s;
  }
  kLog.info("Session closed session_id={}", id);
  return out;
}

std::vector<CsSession> CsSessionManager::list() const {
  std::vector<CsSession> out;
  for (auto& sh : shards_) {
    std::shared_lock l(sh.mu);
    for (const auto& [_, s] : sh.map) out.push_back(s);
  }
  return out;
}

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
    for (const auto& [_, s] : sh.map) ++counts[local_date(s.created_at)];
  }
  for (std::int64_t k = static_cast<std::int64_t>(days) - 1; k >= 0; --k) {
    CsTrendEntry e;
    e.date = local_date_offset(-static_cast<int>(k));
    auto it = counts.find(e.date);
    e.sessions = it == counts.end() ? 0 : it->second;
    out.push_back(std::move(e));
  }
  return out;
}

asio::awaitable<std::vector<CsTrendEntry>> CsSessionManager::daily_trend(std::uint32_t days) const {
  auto db = pool();
  if (db) {
    auto n = static_cast<std::int64_t>(days);
    std::vector<SqlValue> params;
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

asio::awaitable<void> CsSessionManager::ensure_table() {
  auto db = pool();
  if (!db) co_return;
  auto created = co_await db->execute(std::string(kCreateTable), std::vector<SqlValue>{});
  if (!created) kLog.warn("Failed to create cs_sessions table: {}", created.error());
  (void)co_await db->execute(std::string(kStatusIndex), std::vector<SqlValue>{});
  (void)co_await db->execute(std::string(kCreatedIndex), std::vector<SqlValue>{});
}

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
  auto opt_time = [&](const SqlRow& row, std::size_t i) -> std::optional<CsTime> {
    if (i >= row.size() || std::holds_alternative<SqlNull>(row[i])) return std::nullopt;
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
    s.created_at = created ? parse_time(*created).value_or(now) : now;
    s.started_at = opt_time(row, 9);
    s.ended_at = opt_time(row, 10);
    auto& sh = shard_of(s.id);
    std::unique_lock l(sh.mu);
    sh.map.insert_or_assign(s.id, std::move(s));
  }
  kLog.info("Loaded {} CS sessions from database", r.value().size());
}

// ---- background writes

void CsSessionManager::queue_write(WriteKind kind, const CsSession& s) {
  std::shared_ptr<ostrivel::sdk::SqlDatabase> db;
  std::optional<asio::any_io_executor> ex;
  {
    std::shared_lock l(pool_mu_);
    db = pool_;
    ex = executor_;
  }
  if (!db || !ex) return;
  bool start = false;
  {
    std::lock_guard l(queue_mu_);
    auto [it, fresh] = queues_.try_emplace(s.id);
    it->second.writes.push_back(Write{kind, s});
    start = fresh;
  }
  if (start) asio::co_spawn(*ex, drain(shared_from_this(), s.id), asio::detached);
}

// One writer per session while it has writes queued: each write starts after the one before ended.
// The frame holds the manager from its creation on, not only from its first step.
asio::awaitable<void> CsSessionManager::drain(std::shared_ptr<CsSessionManager> self, std::string id) {
  for (;;) {
    std::optional<Write> w;
    {
      std::lock_guard l(self->queue_mu_);
      auto it = self->queues_.find(id);
      if (it == self->queues_.end()) co_return;
      if (it->second.writes.empty()) {
        self->queues_.erase(it);
        co_return;
      }
      w = std::move(it->second.writes.front());
      it->second.writes.pop_front();
    }
    auto db = self->pool();
    if (!db) continue;
    try {
      co_await run_write(std::move(db), std::move(*w));
    } catch (const std::exception& e) {
      kLog.warn("Failed to persist CS session update: {}", e.what());
    }
  }
}

asio::awaitable<void> CsSessionManager::run_write(std::shared_ptr<ostrivel::sdk::SqlDatabase> db, Write w) {
  const auto& s = w.session;
  if (w.kind == WriteKind::Upsert) {
    std::vector<SqlValue> p{s.id,          s.title,          s.customer_id,
                            s.customer_name, opt_text(s.agent_id), opt_text(s.agent_name),
                            std::string(to_string(s.status)), stored_duration(s), format_time_stored(s.created_at),
                            opt_time(s.started_at), opt_time(s.ended_at)};
    if (auto r = co_await db->execute(std::string(kUpsert), std::move(p)); !r)
      kLog.warn("Failed to persist CS session create: {}", r.error());
    co_return;
  }
  std::vector<SqlValue> p{opt_text(s.agent_id), opt_text(s.agent_name), std::string(to_string(s.status)),
                          stored_duration(s), opt_time(s.started_at), opt_time(s.ended_at), s.id};
  if (auto r = co_await db->execute(std::string(kUpdate), std::move(p)); !r)
    kLog.warn("Failed to persist CS session update: {}", r.error());
}

asio::awaitable<void> CsSessionManager::flush(std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline = steady_clock::now() + limit;
  while (pending_writes() > 0 && steady_clock::now() < deadline) {
    t.expires_after(milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::size_t CsSessionManager::pending_writes() const {
  std::lock_guard l(queue_mu_);
  return queues_.size();
}

}  // namespace plugin_customer_service
