#include <gtest/gtest.h>

#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "test_util.hpp"

using namespace ostrivel::db;

namespace {

Connection open_file(const test_support::TempDir& dir) {
  SqliteDsn d;
  d.path = dir.file("m.db");
  d.create = true;
  return std::move(Connection::open(d, std::chrono::seconds(5))).value();
}

std::vector<Migration> two() {
  return {Migration{1, "one", "CREATE TABLE a(x INTEGER);", true},
          Migration{2, "two", "CREATE TABLE b(y TEXT); INSERT INTO b VALUES (:word);", true}};
}

}  // namespace

TEST(Sha384, KnownDigest) {
  auto d = sha384("abc");
  ASSERT_EQ(d.size(), 48u);
  EXPECT_EQ(d[0], 0xcb);
  EXPECT_EQ(d[1], 0x00);
  EXPECT_EQ(d[47], 0xa7);
}

TEST(Migrations, AppliesOnceAndRecordsChecksums) {
  test_support::TempDir dir;
  auto c = open_file(dir);
  NamedParams p{{"word", std::string("hello")}};
  ASSERT_TRUE(apply_migrations(c, two(), p));
  ASSERT_TRUE(apply_migrations(c, two(), p));  // second run applies nothing
  EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM b"), 1);
  auto rows = *c.query(std::string("SELECT version, description, success, checksum, execution_time FROM ") +
                       std::string(kMigrationsTable) + " ORDER BY version");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(as_int(rows[0][0]), 1);
  EXPECT_EQ(as_text(rows[1][1]), "two");
  EXPECT_EQ(as_int(rows[0][2]), 1);
  EXPECT_EQ(std::get<Blob>(rows[1][3]), sha384(two()[1].sql));
  EXPECT_GE(as_int(rows[0][4]), 0);
}

TEST(Migrations, ParametersDoNotChangeTheChecksum) {
  test_support::TempDir dir;
  auto c = open_file(dir);
  ASSERT_TRUE(apply_migrations(c, two(), {{"word", std::string("a")}}));
  EXPECT_TRUE(apply_migrations(c, two(), {{"word", std::string("b")}}));
}

TEST(Migrations, Failures) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> prepare;
    std::vector<Migration> list;
    const char* text;
  };
  std::vector<Case> cases = {
      {"changed checksum", [](Connection& c) { ASSERT_TRUE(apply_migrations(c, two(), {{"word", std::string("w")}})); },
       {Migration{1, "one", "CREATE TABLE a(x INTEGER, z INTEGER);", true}, two()[1]}, "has been modified"},
      {"unknown recorded version",
       [](Connection& c) { ASSERT_TRUE(apply_migrations(c, two(), {{"word", std::string("w")}})); },
       {two()[0]}, "missing in the resolved migrations"},
      {"partially applied",
       [](Connection& c) {
         ASSERT_TRUE(apply_migrations(c, {two()[0]}));
         ASSERT_TRUE(c.execute(std::string("UPDATE ") + std::string(kMigrationsTable) + " SET success = false"));
       },
       two(), "partially applied"},
      {"failing statement", [](Connection&) {},
       {Migration{1, "one", "CREATE TABLE a(x INTEGER); INSERT INTO nowhere VALUES (1);", true}}, "while executing"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TempDir dir;
    auto c = open_file(dir);
    k.prepare(c);
    auto r = apply_migrations(c, k.list, {{"word", std::string("w")}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(k.text), std::string::npos) << r.error().message;
  }
}

TEST(Migrations, FailingStatementRollsBackItsMigration) {
  test_support::TempDir dir;
  auto c = open_file(dir);
  std::vector<Migration> bad = {Migration{1, "one", "CREATE TABLE a(x INTEGER); INSERT INTO nowhere VALUES (1);", true}};
  ASSERT_FALSE(apply_migrations(c, bad));
  EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 0);
  EXPECT_EQ(*c.query_int(std::string("SELECT COUNT(*) FROM ") + std::string(kMigrationsTable)), 0);
  // The repaired list then applies cleanly.
  EXPECT_TRUE(apply_migrations(c, {Migration{1, "one", "CREATE TABLE a(x INTEGER);", true}}));
}
