#pragma once
// The database stage of start-up: open the main pool, migrate, publish the pool, and create
// the configuration-store tables. Every failure is logged and start-up goes on.
#include <memory>
#include <optional>

#include "db/database.hpp"
#include "db/seed.hpp"

namespace ostrivel::main_app {

struct DatabaseStage {
  std::shared_ptr<db::DbPool> pool;          // absent without a usable database
  std::shared_ptr<db::DbPool> config_store;  // the configuration store's own pool, when its tables are ready
};

DatabaseStage run_database_stage(const db::DbSettings& settings, const db::SeedSettings& seed);

}  // namespace ostrivel::main_app
