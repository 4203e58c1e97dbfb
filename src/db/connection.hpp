#pragma once
// One SQLite connection. Used by one thread at a time (the pool's worker that owns it).
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "db/dsn.hpp"
#include "db/error.hpp"

struct sqlite3;

namespace ostrivel::db {

struct Null {
  bool operator==(const Null&) const = default;
};
using Blob = std::vector<std::uint8_t>;
// A column or parameter value.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;
// Named parameters (":name") bound where a statement uses them.
using NamedParams = std::map<std::string, Value, std::less<>>;

std::int64_t as_int(const Value& v, std::int64_t fallback = 0);
std::string as_text(const Value& v);
bool is_null(const Value& v);

class Connection {
 public:
  static Result<Connection, DbError> open(const SqliteDsn& dsn, std::chrono::milliseconds busy_timeout);
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs every statement of the script in order; named parameters are bound in the
  // statements that use them. Stops at the first failing statement.
  Result<void, DbError> execute_script(std::string_view sql, const NamedParams& params = {});
  // One statement with positional parameters (?1, ?2 ... or ?); returns the changed row count.
  Result<std::int64_t, DbError> execute(std::string_view sql, const std::vector<Value>& params = {});
  // One statement; every result row.
  Result<std::vector<Row>, DbError> query(std::string_view sql, const std::vector<Value>& params = {});
  // One statement returning one integer (the first column of the first row; nullopt-like fallback 0).
  Result<std::int64_t, DbError> query_int(std::string_view sql, const std::vector<Value>& params = {});

  std::int64_t last_insert_rowid() const;
  // How long a statement waits for another connection's lock before it answers busy.
  void set_busy_timeout(std::chrono::milliseconds t);
  // A cheap round trip that tells whether the connection still works.
  bool ping();
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::chrono::steady_clock::time_point opened_at_{};
};

}  // namespace ostrivel::db
