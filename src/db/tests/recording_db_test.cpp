#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/recording_db.hpp"
#include "db/seed.hpp"
#include "db/timestamp.hpp"
#include "test_util.hpp"

namespace ostrivel::db {
namespace {

class RecordingRows : public ::testing::Test {
 protected:
  void SetUp() override {
    DbSettings s;
    s.dsn = dir_.dsn();
    s.max_open_conns = 1;
    s.max_idle_conns = 0;
    pool_ = *connect_database(s);
    SeedSettings seed;
    seed.admin_password = "x";
    ASSERT_TRUE(run_migrations(pool_, *seed_parameters(seed)));
  }
  template <typename F>
  auto on_conn(F f) {
    return pool_->run_blocking([&](Connection& c) -> Result<decltype(f(c)), DbError> { return f(c); }).value();
  }
  std::int64_t save(std::string app, std::string stream, std::int64_t start, double duration = 1.0,
                    std::string error = {}) {
    RecordingRow r;
    r.app = std::move(app);
    r.stream = std::move(stream);
    r.file_path = "/data/rec/" + r.stream + ".flv";
    r.filename = "ignored.flv";
    r.type = "flv";
    r.file_size = 5'000'000'000LL;
    r.duration = duration;
    r.start_time = start;
    r.end_time = start + 10;
    r.created_at = start + 11;
    if (!error.empty()) {
      r.status = "failed";
      r.error = std::move(error);
    }
    auto id = on_conn([&](Connection& c) { return recording_sql::save(c, r); });
    EXPECT_TRUE(id);
    return id.ok() ? id.value() : 0;
  }
  std::vector<std::string> list(RecordingQuery q) {
    auto rows = on_conn([&](Connection& c) { return recording_sql::query(c, q); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().to_string());
    std::vector<std::string> out;
    if (rows) for (const auto& r : rows.value()) out.push_back(r.app + "/" + r.stream);
    return out;
  }

  test_support::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

TEST_F(RecordingRows, RoundTripKeepsSizeLongDurationAndSplitsThePath) {
  auto id = save("live", "a/b", 100, 3.0e9);  // longer than a 32-bit count of seconds
  auto got = on_conn([&](Connection& c) { return recording_sql::get(c, id, "get recording"); });
  ASSERT_TRUE(got && got.value());
  const RecordingRow& r = *got.value();
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.app, "live");
  EXPECT_EQ(r.stream, "a/b");
  EXPECT_EQ(r.filename, "b.flv");
  EXPECT_EQ(r.file_size, 5'000'000'000LL);
  EXPECT_DOUBLE_EQ(r.duration, 3.0e9);
  EXPECT_EQ(r.start_time, 100);
  EXPECT_EQ(r.end_time, 110);
  EXPECT_EQ(r.created_at, 111);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.error, "");
  // A recording that a failed write ended says so in its row.
  auto failed = save("live", "full", 200, 1.0, "cannot flush /data/rec/full.flv: No space left on device");
  auto rows = on_conn([&](Connection& c) {
    return c.query("SELECT status, error FROM record_streams WHERE id = ?", {failed});
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(db::as_text(rows.value()[0].at(0)), "failed");
  EXPECT_EQ(db::as_text(rows.value()[0].at(1)), "cannot flush /data/rec/full.flv: No space left on device");
  auto back = on_conn([&](Connection& c) { return recording_sql::get(c, failed, "get recording"); });
  ASSERT_TRUE(back && back.value());
  EXPECT_EQ(back.value()->status, "failed");
  EXPECT_EQ(back.value()->error, "cannot flush /data/rec/full.flv: No space left on device");
}

TEST_F(RecordingRows, SoftDeletedRowsAreGoneFromEveryRead) {
  auto keep = save("live", "one", 100);
  auto gone = save("live", "two", 200);
  ASSERT_TRUE(on_conn([&](Connection& c) { return recording_sql::soft_delete(c, gone, 300); }));
  // Marked in the text form the schema's other timestamps have.
  auto at = on_conn([&](Connection& c) { return c.query("SELECT deleted_at FROM record_streams WHERE id = ?", {gone}); });
  ASSERT_TRUE(at);
  ASSERT_EQ(at.value().size(), 1u);
  EXPECT_EQ(db::as_text(at.value()[0].at(0)), "1970-01-01T00:05:00+00:00");
  for (auto what : {"get recording", "get recording by id"}) {
    auto r = on_conn([&](Connection& c) { return recording_sql::get(c, gone, what); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r.value()) << what;
  }
  EXPECT_EQ(list({}), (std::vector<std::string>{"live/one"}));
  EXPECT_TRUE(on_conn([&](Connection& c) { return recording_sql::get(c, keep, "get recording"); }).value());
  // Deleting a missing id is not an error.
  EXPECT_TRUE(on_conn([&](Connection& c) { return recording_sql::soft_delete(c, 9999, 1); }));
}

TEST_F(RecordingRows, FiltersPagesAndEscapedWildcards) {
  save("live", "cam1", 100);
  save("livestream", "x", 200);
  save("a", "b/cam", 300);
  save("l_ve", "z", 400);
  save("other", "cam%", 500);
  struct Case {
    RecordingQuery q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"other/cam%", "l_ve/z", "a/b/cam", "livestream/x", "live/cam1"}},
      {{std::string("live"), {}, {}, {}}, {"livestream/x", "live/cam1"}},
      {{std::string("l_v"), {}, {}, {}}, {"l_ve/z"}},  // "_" is a character, not a wildcard
      {{{}, std::string("cam"), {}, {}}, {"other/cam%", "a/b/cam", "live/cam1"}},
      {{{}, std::string("cam%"), {}, {}}, {"other/cam%"}},
      {{{}, {}, 2u, {}}, {"other/cam%", "l_ve/z"}},
      {{{}, {}, {}, 3u}, {"livestream/x", "live/cam1"}},  // an offset alone works
      {{{}, {}, 1u, 1u}, {"l_ve/z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.q), c.want);
}

TEST_F(RecordingRows, ATypeIsFilteredBeforeItIsPagedAndCounted) {
  // Five older FLV rows behind 1,200 newer MP4 rows.
  for (int i = 0; i < 5; ++i) save("live", "old" + std::to_string(i), 100 + i);
  ASSERT_TRUE(on_conn([&](Connection& c) -> Result<std::int64_t, DbError> {
    for (int i = 0; i < 1200; ++i) {
      auto r = c.execute("INSERT INTO record_streams (start_time, end_time, filename, type, file_path, stream_path) "
                         "VALUES (?, ?, 'f.mp4', 'mp4', '/f.mp4', 'live/new')",
                         {std::int64_t{1000 + i}, std::int64_t{1001 + i}});
      if (!r) return r;
    }
    return std::int64_t{0};
  }));
  struct Case {
    std::string type;
    std::uint32_t limit, offset;
    std::size_t rows;
    std::uint64_t total;
  };
  const Case cases[] = {{"flv", 1000, 0, 5, 5},    {"flv", 1000, 3, 2, 5},       {"flv", 1000, 5, 0, 5},
                        {"mp4", 1000, 0, 1000, 1200}, {"mp4", 1000, 1000, 200, 1200}, {"mp4", 1000, 200000, 0, 1200},
                        {"hls", 1000, 0, 0, 0}};
  for (const auto& c : cases) {
    auto got = on_conn([&](Connection& conn) { return recording_sql::query_typed(conn, c.type, c.limit, c.offset); });
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->rows.size(), c.rows) << c.type << " " << c.offset;
    EXPECT_EQ(got->total, c.total) << c.type << " " << c.offset;
    for (const auto& r : got->rows) EXPECT_EQ(r.type, c.type);
  }
  auto flv = on_conn([&](Connection& conn) { return recording_sql::query_typed(conn, "flv", 1000, 0); });
  ASSERT_TRUE(flv && !flv->rows.empty());
  EXPECT_EQ(flv->rows.front().stream, "old4");  // newest first
}

TEST_F(RecordingRows, TimesWrittenBySqliteReadAsUtcAndNullFailsTheRead) {
  ASSERT_TRUE(on_conn([&](Connection& c) {
    return c.execute("INSERT INTO record_streams (start_time, end_time, filename, type, file_path, stream_path) "
                     "VALUES ('2024-05-01 12:00:00', '1714564800', 'f', 'mp4', '/f', 'live/x')");
  }));
  auto rows = on_conn([&](Connection& c) { return recording_sql::query(c, {}); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().start_time, 1714564800);
  EXPECT_EQ(rows->front().end_time, 1714564800);
  EXPECT_GT(rows->front().created_at, 1714564800);  // the column default
  ASSERT_TRUE(on_conn([&](Connection& c) {
    return c.execute("INSERT INTO record_streams (start_time, filename, type, file_path, stream_path) "
                     "VALUES ('1', 'f', 'mp4', '/f', 'x')");
  }));
  auto bad = on_conn([&](Connection& c) { return recording_sql::query(c, {}); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("configuration error: Failed to query recordings: ", 0), 0u)
      << bad.error().to_string();
}

TEST(RecordingFileName, LastOrdinaryComponentElseTheRowsName) {
  const std::tuple<const char*, const char*> cases[] = {
      {"/data/rec/a.mp4", "a.mp4"}, {"/data/rec/a.mp4/", "a.mp4"}, {"/data/..", "own"}, {"", "own"}, {"x", "x"}};
  for (auto [path, want] : cases) EXPECT_EQ(recording_sql::stored_file_name(path, "own"), want) << path;
}

TEST(DbTimestamp, ReadsOffsetsAndSqliteFormRejectsTheRest) {
  using namespace std::chrono;
  const std::tuple<const char*, const char*> ok[] = {
      {"2024-05-01T10:00:00+08:00", "2024-05-01T02:00:00+00:00"},
      {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01 12:00:00", "2024-05-01T12:00:00+00:00"},
      {"2024-05-01T10:00:01.5 UTC", "2024-05-01T10:00:01.500+00:00"},
      {"2024-05-01T10:00:00.000001-0130", "2024-05-01T11:30:00.000001+00:00"},
  };
  for (auto [in, want] : ok) {
    auto t = parse_timestamp(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(format_timestamp(t.value()), want) << in;
  }
  for (const char* in : {"yesterday", "2024-05-01T10:00:00", "2024-13-01 10:00:00", "2024-05-01 10:00", ""})
    EXPECT_FALSE(parse_timestamp(in)) << in;
  EXPECT_FALSE(parse_db_timestamp(std::nullopt).value());
  EXPECT_FALSE(parse_db_timestamp(std::string("nonsense")));
}

}  // namespace
}  // namespace ostrivel::db
