// The list of one type's recordings: one bounded query of that type, whatever the history holds
// or the client asks, with the type's total beside the page.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sdk/services/recording.hpp"

namespace {

namespace asio = boost::asio;
using ostrivel::Result;
using ostrivel::codec::MediaError;
using ostrivel::sdk::RecordingPage;
using ostrivel::sdk::RecordStream;

// A history, newest (highest id) first: `newer` rows of "mp4", then `older` rows of "flv".
class FakeDb : public ostrivel::sdk::RecordingDb {
 public:
  // Ids run from 1 upwards with the older rows first: with 1200 newer and 5 older rows, flv has
  // ids 1 to 5 and mp4 has 6 to 1205.
  FakeDb(std::int64_t newer, std::int64_t older) : newer_(newer), older_(older) {}
  // The limit and offset of each typed query, in the order they came; the test uses it to check
  // how many queries a listing makes and how large they are.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;

  asio::awaitable<Result<RecordingPage, MediaError>> list_typed_recordings(std::string type, std::uint32_t limit,
                                                                           std::uint32_t offset) override {
    asked.emplace_back(limit, offset);
    const bool flv = type == "flv";
    // How many rows the type has; a type other than the two has none.
    const std::int64_t n = flv ? older_ : type == "mp4" ? newer_ : 0;
    // The type's highest id, which the row at offset 0 gets. The following rows count down from
    // it.
    const std::int64_t top = flv ? older_ : older_ + newer_;
    RecordingPage page;
    // The total does not depend on limit or offset, so a page past the end is empty but still
    // reports it.
    page.total = static_cast<std::uint64_t>(n);
    // Starting at offset builds only the requested rows, which keeps a history of 400000 cheap to
    // fake.
    for (std::int64_t i = offset; i < n && page.rows.size() < limit; ++i) {
      RecordStream r;
      r.id = top - i;
      r.record_type = type;
      page.rows.push_back(std::move(r));
    }
    co_return page;
  }
  asio::awaitable<Result<std::vector<RecordStream>, MediaError>> list_recordings(
      std::optional<std::string>, std::optional<std::string>, std::optional<std::uint32_t>,
      std::optional<std::uint32_t>) override {
    // Fails the test but lets it go on, so the coroutine still returns a value and run() ends.
    ADD_FAILURE() << "a typed list reads rows of every type";
    co_return std::vector<RecordStream>{};
  }
  // The remaining calls have no part in listing and give empty successes.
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
  std::int64_t newer_, older_;
};

// Runs one listing to its end on a context of its own. The references captured below stay valid
// because run() returns after the coroutine is done. On an error the page stays as it was
// constructed.
RecordingPage list(FakeDb& db, std::string type, std::uint64_t offset) {
  asio::io_context io;
  RecordingPage got;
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

TEST(RecordingList, OneTypeIsPagedAfterItIsFiltered) {
  struct Case {
    std::int64_t newer, older;
    std::string type;
    // Wider than the 32-bit offset the database takes. Cutting 1 << 40 down to 32 bits would give
    // 0 and return the first page, where the case expects no rows.
    std::uint64_t offset;
    std::size_t rows;
    std::uint64_t total;
    std::int64_t first_id;
  };
  // With 1200 mp4 rows the first page holds 1000, starting at id 1205; offset 1000 leaves 200,
  // starting at 1205 - 1000 = 205. Had the rows been cut to a page before filtering by type, the 5
  // flv rows would be missing from the first page.
  const Case cases[] = {
      // Older rows of one type behind many newer rows of another are on the first page.
      {1200, 5, "flv", 0, 5, 5, 5},
      {1200, 5, "mp4", 0, 1000, 1200, 1205},
      {1200, 5, "mp4", 1000, 200, 1200, 205},
      {1200, 5, "flv", 5, 0, 5, 0},
      // A long history is still read one bounded page at a time.
      {400000, 0, "mp4", 399500, 500, 400000, 500},
      {400000, 0, "mp4", std::uint64_t{1} << 40, 0, 400000, 0},
  };
  for (const auto& c : cases) {
    FakeDb db(c.newer, c.older);
    const auto got = list(db, c.type, c.offset);
    EXPECT_EQ(got.rows.size(), c.rows) << c.type << " " << c.offset;
    EXPECT_EQ(got.total, c.total) << c.type << " " << c.offset;
    // front() needs a row, so first_id is not looked at in the cases that expect none.
    if (!got.rows.empty()) {
      EXPECT_EQ(got.rows.front().id, c.first_id) << c.type << " " << c.offset;
    }
    // One query per listing, however long the history. It is an ASSERT because front() below needs
    // the entry.
    ASSERT_EQ(db.asked.size(), 1u);
    EXPECT_LE(db.asked.front().first, ostrivel::sdk::kMaxListedRecordings);
  }
}

}  // namespace
