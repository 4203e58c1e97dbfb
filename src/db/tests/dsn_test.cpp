#include <gtest/gtest.h>

#include "db/dsn.hpp"
#include "sdk/testing/secret_urls.hpp"

using namespace ostrivel::db;

TEST(DatabaseKind, NamesByPrefix) {
  struct Case { const char* dsn; const char* kind; };
  for (auto c : {Case{"sqlite:vx9.db?mode=rwc", "SQLite"}, Case{"sqlite::memory:", "SQLite"},
                 Case{"mysql://root:pw@localhost/db", "MySQL"}, Case{"postgres://u@h/db", "PostgreSQL"},
                 Case{"postgresql://u@h/db", "PostgreSQL"}, Case{"postgre://u@h/db", "Unknown"},
                 Case{"SQLITE:x.db", "Unknown"}, Case{"redis://h", "Unknown"}}) {
    EXPECT_EQ(database_kind_name(c.dsn), c.kind) << c.dsn;
  }
}

TEST(MaskDsn, HidesPasswords) {
  struct Case { const char* in; const char* out; };
  for (auto c : {
           Case{"mysql://root:secret@localhost:3306/db", "mysql://root:****@localhost:3306/db"},
           Case{"postgres://u:p:q@h/db", "postgres://u:****@h/db"},
           // Unchanged: no password, no "://", "@" before "://", SQLite file.
           Case{"mysql://root@localhost/db", "mysql://root@localhost/db"},
           Case{"mysql:root:pw@localhost", "mysql:root:pw@localhost"},
           Case{"a@b://c:d", "a@b://c:d"},
           Case{"sqlite:vx9.db?mode=rwc", "sqlite:vx9.db?mode=rwc"},
           // Password-like query arguments are hidden too.
           Case{"mysql://h/db?user=u&password=pw&ssl=1", "mysql://h/db?user=u&password=****&ssl=1"},
           Case{"postgres://u:p@h/db?sslkey=/k&x=1", "postgres://u:****@h/db?sslkey=****&x=1"},
           Case{"sqlite:x.db?key=abc", "sqlite:x.db?key=****"},
       }) {
    EXPECT_EQ(mask_dsn(c.in), c.out) << c.in;
  }
  for (const auto& s : ostrivel::sdk::testing::kSecretUrls) EXPECT_EQ(mask_dsn(s.url), s.masked);
}

TEST(SqliteDsn, ParsesFileModes) {
  auto a = parse_sqlite_dsn("sqlite:vx9.db?mode=rwc");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "vx9.db");
  EXPECT_TRUE(a->create);
  EXPECT_FALSE(a->read_only);

  auto b = parse_sqlite_dsn("sqlite:///tmp/a%20b.db?mode=ro");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/tmp/a b.db");
  EXPECT_TRUE(b->read_only);
  EXPECT_FALSE(b->create);

  auto c = parse_sqlite_dsn("sqlite://data.db");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "data.db");
  EXPECT_FALSE(c->create);

  auto m = parse_sqlite_dsn("sqlite::memory:");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->in_memory);
  EXPECT_TRUE(m->uri);
}

TEST(SqliteDsn, RejectsOtherSchemesAndBadArguments) {
  for (const char* bad : {"mysql://root:pw@h/db", "vx9.db", "sqlite:x.db?mode=bogus", "sqlite:x.db?colour=red",
                          "sqlite:x.db?immutable=maybe"}) {
    auto r = parse_sqlite_dsn(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message.find("pw"), std::string::npos) << "error text must not echo the DSN";
  }
  // Values that decode to bytes which are not UTF-8 are shown escaped (formatting them as text aborts).
  struct Case {
    const char* dsn;
    const char* message;
  };
  const Case cases[] = {
      {"sqlite:x.db?mode=bogus", "unknown value \"bogus\" for `mode` in SQLite URL"},
      {"sqlite:x.db?cache=share%E4", "unknown value \"share\\xe4\" for `cache` in SQLite URL"},
      {"sqlite:x.db?immutable=%C0%80%22", "unknown value \"\\xc0\\x80\\\"\" for `immutable` in SQLite URL"},
  };
  for (const auto& c : cases) {
    auto r = parse_sqlite_dsn(c.dsn);
    ASSERT_FALSE(r) << c.dsn;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(SqliteDsn, TakesSQLiteJournalModesOnly) {
  struct Case {
    const char* value;
    const char* mode;  // nullptr: refused
  };
  const Case cases[] = {
      {"wal", "WAL"},         {"WAL", "WAL"},       {"Delete", "DELETE"}, {"truncate", "TRUNCATE"},
      {"persist", "PERSIST"}, {"memory", "MEMORY"}, {"off", "OFF"},       {"", nullptr},
      {"wal2", nullptr},      {"WAL%3B%20DROP%20TABLE%20x", nullptr},     {"wal;", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_sqlite_dsn(std::string("sqlite:x.db?mode=rwc&journal_mode=") + c.value);
    if (!c.mode) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_NE(r.error().message.find("for `journal_mode` in SQLite URL"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << c.value << ": " << r.error().message;
    EXPECT_EQ(r->journal_mode, c.mode);
  }
  auto plain = parse_sqlite_dsn("sqlite:x.db?mode=rwc");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->journal_mode, "") << "SQLite's default stays unless the DSN sets one";
}
