// The list of one type's recordings: one bounded query, whatever the history holds or the client asks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sdk/services/recording.hpp"

namespace {

namespace asio = boost::asio;
using ostrivel::Result;
using ostrivel::codec::MediaError;
using ostrivel::sdk::RecordStream;

// A history of `rows` rows, "flv" and "mp4" in turn, newest (highest id) first.
class FakeDb : public ostrivel::sdk::RecordingDb {
 public:
  explicit FakeDb(std::int64_t rows) : rows_(rows) {}
  std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> asked;

  asio::awaitable<Result<std::vector<RecordStream>, MediaError>> list_recordings(
      std::optional<std::string>, std::optional<std::string>, std::optional<std::uint32_t> limit,
      std::optional<std::uint32_t> offset) override {
    asked.emplace_back(limit, offset);
    std::vector<RecordStream> out;
    const std::int64_t skip = offset.value_or(0);
    const std::int64_t take = limit ? static_cast<std::int64_t>(*limit) : rows_;
    for (std::int64_t id = rows_ - skip; id >= 1 && static_cast<std::int64_t>(out.size()) < take; --id) {
      RecordStream r;
      r.id = id;
      r.record_type = id % 2 ? "flv" : "mp4";
      out.push_back(std::move(r));
    }
    co_return out;
  }
  asio::awaitable<Result<std::int64_t, MediaError>> save_recording(RecordStream) override { co_return 0; }
  asio::awaitable<Result<std::optional<RecordStream>, MediaError>> get_recording(std::int64_t) override {
    co_return std::optional<RecordStream>{};
  }
  asio::awaitable<Result<void, MediaError>> delete_recording(std::int64_t) override { co_return Result<void, MediaError>{}; }
  asio::awaitable<Result<std::optional<RecordStream>, MediaError>> pending_recording() override {
    co_return std::optional<RecordStream>{};
  }
  asio::awaitable<Result<void, MediaError>> flush() override { co_return Result<void, MediaError>{}; }
  asio::awaitable<Result<void, MediaError>> close() override { co_return Result<void, MediaError>{}; }

 private:
  std::int64_t rows_;
};

std::vector<RecordStream> list(FakeDb& db, std::string type, std::uint64_t offset) {
  asio::io_context io;
  std::vector<RecordStream> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await ostrivel::sdk::list_recordings_of_type(db, type, offset);
        if (r) got = std::move(r).value();
      },
      asio::detached);
  io.run();
  return got;
}

TEST(RecordingList, ALongHistoryIsReadOnePageAtATime) {
  struct Case {
    std::uint64_t offset;
    std::size_t rows;
    std::int64_t first_id;
  };
  // 400,000 rows, half of them FLV: each request asks for one bounded page.
  const Case cases[] = {{0, 500, 399999}, {399500, 250, 499}, {400000, 0, 0}, {std::uint64_t{1} << 40, 0, 0}};
  for (const auto& c : cases) {
    FakeDb db(400000);
    const auto got = list(db, "flv", c.offset);
    EXPECT_EQ(got.size(), c.rows) << c.offset;
    if (!got.empty()) {
      EXPECT_EQ(got.front().id, c.first_id) << c.offset;
    }
    for (const auto& r : got) EXPECT_EQ(r.record_type, "flv");
    for (const auto& [limit, offset] : db.asked) {
      ASSERT_TRUE(limit.has_value());
      EXPECT_LE(*limit, ostrivel::sdk::kMaxListedRecordings);
    }
    EXPECT_LE(db.asked.size(), 1u);
  }
}

}  // namespace
