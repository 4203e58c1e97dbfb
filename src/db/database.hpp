#pragma once
// The database stage of start-up: the main pool, the migrations, the process-wide
// pool slot and the configuration-store tables.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace ostrivel::db {

inline constexpr std::string_view kDefaultDsn = "sqlite:vx9.db?mode=rwc";

// The database section of the global configuration.
struct DbSettings {
  std::string dsn{kDefaultDsn};
  std::uint32_t max_open_conns = 100;
  std::uint32_t max_idle_conns = 25;
  std::uint64_t conn_max_lifetime = 300;  // seconds a connection may stay idle
};

PoolOptions main_pool_options(const DbSettings& s);
PoolOptions config_store_pool_options();

// Opens the main pool. Error text: "configuration error: Failed to connect to database: {}".
Result<std::shared_ptr<DbPool>, DbError> connect_database(const DbSettings& s);

// Applies the main schema and the seed rows. Error text: "configuration error: Migration failed: {}".
Result<void, DbError> run_migrations(const std::shared_ptr<DbPool>& pool, const NamedParams& seed_params);

// Opens the configuration store's own pool on the DSN and runs its table script.
// Error texts: "数据库错误: 打开数据库失败: {}" and "数据库错误: 初始化配置表失败: {}".
Result<std::shared_ptr<DbPool>, DbError> open_config_store(std::string_view dsn);

// The process-wide pool, written once: a second write keeps the first pool.
bool set_global_db_pool(std::shared_ptr<DbPool> pool);
std::shared_ptr<DbPool> global_db_pool();

}  // namespace ostrivel::db
