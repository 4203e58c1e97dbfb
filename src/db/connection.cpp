#include "db/connection.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <fmt/format.h>

namespace ostrivel::db {
namespace {

DbError sqlite_error(sqlite3* db, int rc, std::string_view what = {}) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!what.empty()) return DbError{fmt::format("{}: {}", what, msg), rc};
  return DbError{fmt::format("error returned from database: ({}) {}", rc, msg), rc};
}

int bind_value(sqlite3_stmt* st, int idx, const Value& v) {
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) return sqlite3_bind_null(st, idx);
        else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(st, idx, x);
        else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, idx, x);
        else if constexpr (std::is_same_v<T, std::string>)
          return sqlite3_bind_text64(st, idx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else return sqlite3_bind_blob64(st, idx, x.data(), x.size(), SQLITE_TRANSIENT);
      },
      v);
}

Value column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Blob(p, p + n);
    }
    default: return Null{};
  }
}

struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { if (st) sqlite3_finalize(st); }
};

}  // namespace

std::int64_t as_int(const Value& v, std::int64_t fallback) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return fallback;
}

std::string as_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
  return {};
}

bool is_null(const Value& v) { return std::holds_alternative<Null>(v); }

void Connection::set_busy_timeout(std::chrono::milliseconds t) {
  if (db_) sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(t.count(), 0)));
}

Result<Connection, DbError> Connection::open(const SqliteDsn& dsn, std::chrono::milliseconds busy_timeout) {
  int flags = SQLITE_OPEN_NOMUTEX;
  if (dsn.read_only) flags |= SQLITE_OPEN_READONLY;
  else flags |= SQLITE_OPEN_READWRITE;
  if (dsn.create && !dsn.read_only) flags |= SQLITE_OPEN_CREATE;
  if (dsn.uri) flags |= SQLITE_OPEN_URI;
  if (dsn.in_memory) flags |= SQLITE_OPEN_MEMORY;
  if (dsn.shared_cache) flags |= SQLITE_OPEN_SHAREDCACHE;
  else flags |= SQLITE_OPEN_PRIVATECACHE;

  std::string path = dsn.path;
  if (dsn.immutable && !dsn.uri) {
    flags |= SQLITE_OPEN_URI;
    path = "file:" + path + "?immutable=1";
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, dsn.vfs.empty() ? nullptr : dsn.vfs.c_str());
  if (rc != SQLITE_OK) {
    DbError e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return Err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  Connection c;
  c.db_ = db;
  c.opened_at_ = std::chrono::steady_clock::now();
  if (auto r = c.execute_script("PRAGMA foreign_keys = ON;"); !r) return Err(std::move(r).error());
  // The name was checked against SQLite's journal modes when the DSN was read.
  if (!dsn.journal_mode.empty()) {
    if (auto r = c.execute_script("PRAGMA journal_mode = " + dsn.journal_mode + ";"); !r)
      return Err(std::move(r).error());
  }
  return c;
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), opened_at_(o.opened_at_) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    opened_at_ = o.opened_at_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<void, DbError> Connection::execute_script(std::string_view sql, const NamedParams& params) {
  if (!db_) return Err(DbError{"connection is closed"});
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    StmtGuard g;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &g.st, &tail);
    if (rc != SQLITE_OK) return Err(sqlite_error(db_, rc));
    p = tail;
    if (!g.st) continue;  // white space or a comment
    int n = sqlite3_bind_parameter_count(g.st);
    for (int i = 1; i <= n; ++i) {
      const char* name = sqlite3_bind_parameter_name(g.st, i);
      if (!name) continue;
      auto it = params.find(std::string_view(name + 1));
      if (it == params.end()) return Err(DbError{fmt::format("no value supplied for parameter {}", name)});
      if (int b = bind_value(g.st, i, it->second); b != SQLITE_OK) return Err(sqlite_error(db_, b));
    }
    while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Err(sqlite_error(db_, rc));
  }
  return {};
}

Result<std::int64_t, DbError> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  auto r = query(sql, params);
  if (!r) return Err(std::move(r).error());
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<Row>, DbError> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  if (!db_) return Err(DbError{"connection is closed"});
  StmtGuard g;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &g.st, nullptr);
  if (rc != SQLITE_OK) return Err(sqlite_error(db_, rc));
  if (!g.st) return std::vector<Row>{};
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(g.st)) != params.size())
    return Err(DbError{fmt::format("statement expects {} parameters, {} given",
                                   sqlite3_bind_parameter_count(g.st), params.size())});
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (int b = bind_value(g.st, static_cast<int>(i + 1), params[i]); b != SQLITE_OK) return Err(sqlite_error(db_, b));
  }
  std::vector<Row> rows;
  int cols = sqlite3_column_count(g.st);
  while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
    Row row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int i = 0; i < cols; ++i) row.push_back(column_value(g.st, i));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return Err(sqlite_error(db_, rc));
  return rows;
}

Result<std::int64_t, DbError> Connection::query_int(std::string_view sql, const std::vector<Value>& params) {
  auto r = query(sql, params);
  if (!r) return Err(std::move(r).error());
  if (r->empty() || r->front().empty()) return std::int64_t{0};
  return as_int(r->front().front());
}

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

bool Connection::ping() {
  if (!db_) return false;
  return static_cast<bool>(query("SELECT 1"));
}

}  // namespace ostrivel::db
