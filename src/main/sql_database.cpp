#include "main/sql_database.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/async.hpp"
#include "db/pool.hpp"

namespace ostrivel::main_app {
namespace {

db::Value to_db(const sdk::SqlValue& v) {
  return std::visit(
      [](const auto& x) -> db::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sdk::SqlNull>) return db::Null{};
        else return x;
      },
      v);
}

sdk::SqlValue from_db(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> sdk::SqlValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, db::Null>) return sdk::SqlNull{};
        else if constexpr (std::is_same_v<T, db::Blob>) return std::string(x.begin(), x.end());
        else return x;
      },
      v);
}

std::vector<db::Value> to_db(const std::vector<sdk::SqlValue>& params) {
  std::vector<db::Value> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(to_db(p));
  return out;
}

class PoolSqlDatabase final : public sdk::SqlDatabase {
 public:
  explicit PoolSqlDatabase(std::shared_ptr<db::DbPool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<Result<std::int64_t, std::string>> execute(std::string sql,
                                                                   std::vector<sdk::SqlValue> params) override {
    auto op = db::async_run(pool_, [sql = std::move(sql), p = to_db(params)](db::Connection& c) {
      return c.execute(sql, p);
    });
    auto r = co_await std::move(op);
    if (!r) co_return Err(r.error().to_string());
    co_return *r;
  }

  boost::asio::awaitable<Result<std::int64_t, std::string>> write(std::string sql,
                                                                 std::vector<sdk::SqlValue> params) override {
    auto p = to_db(params);
    auto what = db::describe_write(sql, p);
    auto op = db::async_write(pool_, std::move(what), [sql = std::move(sql), p = std::move(p)](db::Connection& c) {
      return c.execute(sql, p);
    });
    auto r = co_await std::move(op);
    if (!r) co_return Err(r.error().to_string());
    co_return *r;
  }

  boost::asio::awaitable<Result<std::int64_t, std::string>> write_all(
      std::vector<sdk::SqlStatement> statements) override {
    std::vector<std::pair<std::string, std::vector<db::Value>>> converted;
    converted.reserve(statements.size());
    for (auto& s : statements) converted.emplace_back(std::move(s.sql), to_db(s.params));
    std::string what = converted.empty() ? std::string("nothing")
                                         : fmt::format("{} statements, the first: {}", converted.size(),
                                                       db::describe_write(converted.front().first, converted.front().second));
    // The writer runs a write inside a savepoint of its own: a failing statement undoes the others.
    auto op = db::async_write(pool_, std::move(what), [c = std::move(converted)](db::Connection& conn)
                                  -> Result<std::int64_t, db::DbError> {
      std::int64_t changed = 0;
      for (const auto& [sql, params] : c) {
        auto r = conn.execute(sql, params);
        if (!r) return Err(std::move(r).error());
        changed += *r;
      }
      return changed;
    });
    auto r = co_await std::move(op);
    if (!r) co_return Err(r.error().to_string());
    co_return *r;
  }

  boost::asio::awaitable<Result<std::vector<sdk::SqlRow>, std::string>> query(std::string sql,
                                                                             std::vector<sdk::SqlValue> params) override {
    auto op = db::async_run(pool_, [sql = std::move(sql), p = to_db(params)](db::Connection& c) {
      return c.query(sql, p);
    });
    auto r = co_await std::move(op);
    if (!r) co_return Err(r.error().to_string());
    std::vector<sdk::SqlRow> rows;
    rows.reserve(r->size());
    for (const auto& row : *r) {
      sdk::SqlRow out;
      out.reserve(row.size());
      for (const auto& v : row) out.push_back(from_db(v));
      rows.push_back(std::move(out));
    }
    co_return rows;
  }

 private:
  std::shared_ptr<db::DbPool> pool_;
};

}  // namespace

std::shared_ptr<sdk::SqlDatabase> make_sql_database(std::shared_ptr<db::DbPool> pool) {
  if (!pool) return nullptr;
  return std::make_shared<PoolSqlDatabase>(std::move(pool));
}

}  // namespace ostrivel::main_app
