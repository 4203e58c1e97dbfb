#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "base/testing/log_capture.hpp"
#include "db/schema.hpp"
#include "main/db_stage.hpp"

using namespace ostrivel::main_app;
namespace db = ostrivel::db;

namespace {
struct Dir {
  std::filesystem::path p;
  Dir() {
    static int seq = 0;
    p = std::filesystem::temp_directory_path() /
        ("ostrivel-stage-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(p);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  std::string dsn() const { return "sqlite:" + (p / "vx9.db").string() + "?mode=rwc"; }
};

db::DbSettings settings(std::string dsn) {
  db::DbSettings s;
  s.dsn = std::move(dsn);
  s.max_open_conns = 3;
  s.max_idle_conns = 1;
  return s;
}

// The position of each text among the captured lines; -1 when absent.
int at(const ostrivel::testing::LogCapture& cap, const std::string& text) {
  auto lines = cap.lines();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}
}  // namespace

TEST(DatabaseStage, FreshDatabaseLogsInOrder) {
  Dir d;
  ostrivel::testing::LogCapture cap;
  auto stage = run_database_stage(settings(d.dsn()), {});
  ASSERT_TRUE(stage.pool);
  EXPECT_TRUE(stage.config_store);
  std::vector<std::string> order = {"Opening database: ", "Database connection pool established",
                                    "Running database migrations...", "Database migrations completed",
                                    "Database initialized successfully"};
  int last = -1;
  for (const auto& t : order) {
    int i = at(cap, t);
    EXPECT_GT(i, last) << t;
    last = i;
  }
  // The configuration store is only opened here: it is announced once attached.
  EXPECT_FALSE(cap.contains("Unified configuration database initialized"));
  EXPECT_TRUE(std::filesystem::exists(d.p / "vx9.db"));
}

TEST(DatabaseStage, EmptyDsnMeansNoDatabase) {
  ostrivel::testing::LogCapture cap;
  auto stage = run_database_stage(settings(""), {});
  EXPECT_FALSE(stage.pool);
  EXPECT_TRUE(cap.contains("Database not configured, user system and dynamic config disabled"));
}

TEST(DatabaseStage, OtherSchemeIsMaskedAndSkipped) {
  ostrivel::testing::LogCapture cap;
  auto stage = run_database_stage(settings("mysql://root:hunter2@127.0.0.1:3306/app"), {});
  EXPECT_FALSE(stage.pool);
  EXPECT_TRUE(cap.contains("Opening database: mysql://root:****@127.0.0.1:3306/app"));
  EXPECT_TRUE(cap.contains("Failed to initialize database: configuration error: Failed to connect to database: "));
  EXPECT_FALSE(cap.contains("hunter2"));
}

TEST(DatabaseStage, FailedMigrationIsNotSuccess) {
  Dir d;
  {
    auto stage = run_database_stage(settings(d.dsn()), {});
    ASSERT_TRUE(stage.pool);
    auto r = stage.pool->run_blocking([](db::Connection& c) {
      return c.execute("UPDATE " + std::string(db::kMigrationsTable) + " SET checksum = x'00' WHERE version = ?1",
                       {db::kSeedMigrationVersion});
    });
    ASSERT_TRUE(r);
  }
  ostrivel::testing::LogCapture cap;
  auto stage = run_database_stage(settings(d.dsn()), {});
  EXPECT_FALSE(stage.pool);
  EXPECT_TRUE(cap.contains("Failed to run database migrations: configuration error: Migration failed: "));
  EXPECT_FALSE(cap.contains("Database initialized successfully"));
}
