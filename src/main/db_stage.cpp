/*
 * Opens the main pool, migrates its schema, publishes the pool globally and then opens the
 * configuration store's pool from the same DSN. Each step needs the one before it, and a failure
 * returns whatever the result holds so far.
 */
#include "main/db_stage.hpp"

#include "base/log.hpp"
#include "db/dsn.hpp"

namespace ostrivel::main_app {
namespace {
const Logger log{"ostrivel"};
}

DatabaseStage run_database_stage(const db::DbSettings& settings, const db::SeedSettings& seed) {
  DatabaseStage out;
  if (settings.dsn.empty()) {
    log.info("Database not configured, user system and dynamic config disabled");
    return out;
  }
  log.info("Opening database: {}", db::mask_dsn(settings.dsn));
  auto pool = db::connect_database(settings);
  if (!pool) {
    log.warn("Failed to initialize database: {}", pool.error().to_string());
    return out;
  }
  log.info("Database connection pool established");
  log.info("Running database migrations...");
  auto params = db::seed_parameters(seed);
  // Bad seed settings skip the migrations and become the same error type, so one branch below
  // handles both failures.
  Result<void, db::DbError> migrated = params ? db::run_migrations(*pool, *params)
                                              : Result<void, db::DbError>(Err(db::DbError{
                                                    "configuration error: Migration failed: " + params.error().message}));
  if (!migrated) {
    // A half-migrated schema is not used: the server goes on as without a database.
    log.warn("Failed to run database migrations: {}", migrated.error().to_string());
    log.warn("Continuing without a database, user system and dynamic config disabled");
    (*pool)->close();
    // `out.pool` is still empty here, so callers see the same result as with no database
    // configured.
    return out;
  }
  log.info("Database migrations completed");
  // Set and published only after the migrations succeed, so code using the global pool never gets
  // one whose migration failed.
  out.pool = std::move(pool).value();
  db::set_global_db_pool(out.pool);
  log.info("Database initialized successfully");

  auto store = db::open_config_store(settings.dsn);
  // A failure here leaves the main pool in use; only `config_store` stays null.
  if (!store) {
    log.warn("Failed to initialize config database: Invalid configuration: Failed to open database: {}",
             store.error().to_string());
  } else {
    // Announced once the store is attached to the configuration (attach_config_store).
    out.config_store = std::move(store).value();
  }
  return out;
}

}  // namespace ostrivel::main_app
