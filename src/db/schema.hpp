#pragma once
// The server's database format: the migration list of the main schema and its
// demo rows, and the configuration-store script that runs at every start-up.
#include <string_view>
#include <vector>

#include "db/migrate.hpp"

namespace ostrivel::db {

inline constexpr std::int64_t kInitMigrationVersion = 20260304000000;
inline constexpr std::int64_t kSeedMigrationVersion = 20260304000001;
// Recordings keep their size in bytes.
inline constexpr std::int64_t kRecordingSizeMigrationVersion = 20260305000000;
// Recordings say whether they are complete ('completed', the default of every earlier row) or
// were ended early by a failed write ('failed', with the error).
inline constexpr std::int64_t kRecordingStatusMigrationVersion = 20261227000000;

// The 25 tables of the main schema, in creation order.
const std::vector<std::string_view>& main_schema_tables();
// The five configuration-store tables.
const std::vector<std::string_view>& config_store_tables();

// "init" (main schema), "seed data" (demo rows), "recording file size" and "recording status". The seed uses the named parameters
// :admin_password_hash and :stream_key_100001 ... :stream_key_100004 (see db/seed.hpp).
const std::vector<Migration>& database_migrations();

// Creates the configuration-store tables when missing and inserts the example
// categories and items that are missing; safe to run at every start-up.
std::string_view config_store_script();

}  // namespace ostrivel::db
