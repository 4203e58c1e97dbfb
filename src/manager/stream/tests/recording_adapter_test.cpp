/*
 * Runs the recording adapter against an in-memory database. Calls go from run() through the
 * adapter into FakeDb, whose public rows and fail flag let a test inspect what was stored or make
 * the next save fail. The io_context does no real I/O; it only drives the coroutines to their end,
 * so each call is complete when run() returns.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manager/stream/recording_adapter.hpp"

namespace ms = ostrivel::manager::stream;
using ostrivel::Err;
using ostrivel::Result;
using ostrivel::sdk::RecordStream;

namespace {

// Holds rows in insertion order. The fail flag affects save_recording only, so reads keep working
// while it is set.
class FakeDb final : public ms::CoreRecordingDb {
 public:
  std::vector<ms::RecordingRow> rows;
  bool fail = false;

  boost::asio::awaitable<Result<std::int64_t, ms::MediaError>> save_recording(ms::RecordingRow row) override {
    if (fail) co_return Err{ostrivel::codec::MediaError::config("Failed to save recording: disk full")};
    // Ids start at 10 and follow the row count, so the first row gets 10 and the second 11.
    // Starting above zero keeps an id apart from a row index.
    row.id = static_cast<std::int64_t>(rows.size()) + 10;
    rows.push_back(row);
    co_return row.id;
  }
  boost::asio::awaitable<Result<std::optional<ms::RecordingRow>, ms::MediaError>> get_recording(std::int64_t id) override {
    for (auto& r : rows)
      if (r.id == id) co_return std::optional<ms::RecordingRow>(r);
    // A missing row is a success holding an empty optional, not an error.
    co_return std::optional<ms::RecordingRow>{};
  }
  boost::asio::awaitable<Result<std::vector<ms::RecordingRow>, ms::MediaError>> query_recordings(
      std::optional<std::string>, std::optional<std::string>, std::optional<std::uint32_t>,
      std::optional<std::uint32_t>) override {
    // The filters are ignored and all rows come back, so tests on this fake cannot check
    // filtering.
    co_return rows;
  }
  boost::asio::awaitable<Result<ostrivel::db::TypedRecordings, ms::MediaError>> query_typed_recordings(
      std::string type, std::uint32_t, std::uint32_t) override {
    ostrivel::db::TypedRecordings out;
    for (const auto& r : rows)
      if (r.type == type) out.rows.push_back(r);
    // Paging is ignored, so the total equals the number of rows returned.
    out.total = out.rows.size();
    co_return out;
  }
  boost::asio::awaitable<Result<std::optional<ms::RecordingRow>, ms::MediaError>> get_recording_by_id(
      std::int64_t id) override {
    auto op = get_recording(id);
    co_return co_await std::move(op);
  }
  boost::asio::awaitable<Result<void, ms::MediaError>> delete_recording(std::int64_t) override {
    // Reports success but leaves rows as they are.
    co_return Result<void, ms::MediaError>{};
  }
};

// Runs one awaitable to its end on io and returns its result. The awaitable must finish on this
// io_context alone, since the result is read as soon as run() has no work left.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  // An optional, so T needs no default constructor. The coroutine writes to it by reference, which
  // holds because this function does not return before io.run() does.
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&out, a = std::move(a)]() mutable -> boost::asio::awaitable<void> {
        auto r = co_await std::move(a);
        out.emplace(std::move(r));
      },
      boost::asio::detached);
  // An io_context that ran out of work stays stopped. Without the restart, a second call on the
  // same io would return at once and leave out empty.
  io.restart();
  io.run();
  return std::move(*out);
}

// The times are fixed at 100 and 160 whatever the duration, so only size and duration vary; zero
// for both stands for an empty recording.
RecordStream finished(std::int64_t size, double duration) {
  RecordStream r;
  r.app_name = "live";
  r.stream_name = "cam";
  r.file_path = "/rec/live/cam.flv";
  r.filename = "cam.flv";
  r.record_type = "flv";
  r.file_size = size;
  r.duration = duration;
  r.start_time = 100;
  r.end_time = 160;
  return r;
}

TEST(ManagerRecordingAdapter, SavedRowsReadBackWithTheirIdsAndStampedTime) {
  boost::asio::io_context io;
  auto db = std::make_shared<FakeDb>();
  // The injected time function makes created_at a known value.
  ms::RecordingDbAdapter adapter(db, [] { return std::int64_t{1700000000}; });
  auto rec = finished(4096, 60.0);
  rec.status = "failed";
  rec.error = "cannot flush: No space left on device";
  auto id = run(io, adapter.save_recording(rec));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value(), 10);
  ASSERT_EQ(db->rows.size(), 1u);
  EXPECT_EQ(db->rows[0].created_at, 1700000000);
  EXPECT_EQ(db->rows[0].app, "live");
  // A recording that a write failure ended keeps saying so.
  EXPECT_EQ(db->rows[0].status, "failed");
  EXPECT_EQ(db->rows[0].error, "cannot flush: No space left on device");

  auto got = run(io, adapter.get_recording(10));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value()->id, 10);
  EXPECT_EQ(got.value()->created_at, 1700000000);
  EXPECT_EQ(got.value()->file_path, "/rec/live/cam.flv");
  EXPECT_EQ(got.value()->status, "failed");

  // An unknown id must stay a success with no row, so callers can tell it from a database failure.
  auto missing = run(io, adapter.get_recording(99));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());

  auto list = run(io, adapter.list_recordings(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0].id, 10);
}

TEST(ManagerRecordingAdapter, EmptyRecordingWritesNoRowAndFailuresAreInternal) {
  boost::asio::io_context io;
  auto db = std::make_shared<FakeDb>();
  ms::RecordingDbAdapter adapter(db);
  // The fake would accept this row, since fail is still false, so the refusal comes from the
  // adapter.
  auto empty = run(io, adapter.save_recording(finished(0, 0.0)));
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(db->rows.empty());
  db->fail = true;
  // One byte and one second get past the check for empty recordings, so this call reaches the
  // failing database. The adapter wraps the database error as an internal one, which is why both
  // prefixes appear.
  auto failed = run(io, adapter.save_recording(finished(1, 1.0)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(ms::display(failed.error()), "internal error: configuration error: Failed to save recording: disk full");
  EXPECT_TRUE(run(io, adapter.flush()).ok());
  EXPECT_TRUE(run(io, adapter.close()).ok());
  // The failed save is not kept back as a pending recording.
  auto pending = run(io, adapter.pending_recording());
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending.value().has_value());
}

}  // namespace
