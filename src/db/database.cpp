#include "db/database.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <mutex>

#include "db/migrate.hpp"
#include "db/schema.hpp"

namespace ostrivel::db {
namespace {

std::mutex g_pool_mu;
std::shared_ptr<DbPool> g_pool;

}  // namespace

PoolOptions main_pool_options(const DbSettings& s) {
  PoolOptions o;
  o.max_connections = std::max<std::uint32_t>(1, s.max_open_conns);
  o.min_connections = std::min(s.max_idle_conns, o.max_connections);
  o.idle_timeout = std::chrono::seconds(s.conn_max_lifetime);
  o.max_lifetime = std::chrono::minutes(30);
  o.acquire_timeout = std::chrono::seconds(30);
  o.busy_timeout = std::chrono::seconds(5);
  o.test_before_acquire = true;
  return o;
}

PoolOptions config_store_pool_options() {
  PoolOptions o;
  o.max_connections = 5;
  o.min_connections = 0;
  o.idle_timeout = std::chrono::minutes(10);
  o.max_lifetime = std::chrono::minutes(30);
  o.acquire_timeout = std::chrono::seconds(30);
  o.busy_timeout = std::chrono::seconds(5);
  return o;
}

Result<std::shared_ptr<DbPool>, DbError> connect_database(const DbSettings& s) {
  auto pool = DbPool::open(s.dsn, main_pool_options(s));
  if (!pool) {
    return Err(DbError{fmt::format("configuration error: Failed to connect to database: {}", pool.error().message)});
  }
  return std::move(pool).value();
}

Result<void, DbError> run_migrations(const std::shared_ptr<DbPool>& pool, const NamedParams& seed_params) {
  auto r = pool->run_blocking([&](Connection& c) { return apply_migrations(c, database_migrations(), seed_params); });
  if (!r) return Err(DbError{fmt::format("configuration error: Migration failed: {}", r.error().message)});
  return {};
}

Result<std::shared_ptr<DbPool>, DbError> open_config_store(std::string_view dsn) {
  auto pool = DbPool::open(dsn, config_store_pool_options());
  if (!pool) return Err(DbError{fmt::format("数据库错误: 打开数据库失败: {}", pool.error().message)});
  std::shared_ptr<DbPool> p = std::move(pool).value();
  auto r = p->run_blocking([](Connection& c) { return c.execute_script(config_store_script()); });
  if (!r) return Err(DbError{fmt::format("数据库错误: 初始化配置表失败: {}", r.error().message)});
  return p;
}

bool set_global_db_pool(std::shared_ptr<DbPool> pool) {
  std::lock_guard lk(g_pool_mu);
  if (g_pool) return false;
  g_pool = std::move(pool);
  return true;
}

std::shared_ptr<DbPool> global_db_pool() {
  std::lock_guard lk(g_pool_mu);
  return g_pool;
}

}  // namespace ostrivel::db
