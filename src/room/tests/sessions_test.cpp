// Room sessions when a room empties and fills again at once: the last departure's sweep of open
// rows leaves the new stay's row alone, a row whose stay ended before it was stored is ended as
// the stay did, and the peak counts the members who joined while the start was being written.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "room/reporting/api_session.hpp"
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
using reporting::RoomSessionRow;

asio::awaitable<void> yield() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// The in-memory session rows, with the database's latency in the places where it lets other
// tasks in: a start is stored before its caller hears of it, an end waits its turn. Starts may be
// held back until `release_starts`.
class SlowStore : public SessionStore {
 public:
  explicit SlowStore(asio::io_context& io)
      : SessionStore(nullptr), gate_(io, asio::steady_timer::time_point::max()) {}
  bool hold_starts = false;
  void release_starts() {
    hold_starts = false;
    gate_.cancel();
  }

  asio::awaitable<void> start(std::string sid, std::string room, std::string type, std::int64_t ms,
                              reporting::StayProbe stay) override {
    if (hold_starts) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await reporting::start_room_session(nullptr, reports(), sid, room, type, static_cast<std::uint64_t>(ms),
                                           std::move(stay));
    closed_ = close_after_start;
    co_await yield();
  }
  // As a stop's writer that closes once its queue is drained: what comes after a start is refused.
  bool close_after_start = false;
  int refused = 0;

  asio::awaitable<void> update_peak(std::string sid, std::uint32_t peak, std::uint32_t total) override {
    if (closed_) {
      ++refused;
      co_return;
    }
    co_await reporting::update_session_peak(nullptr, reports(), sid, peak, total);
  }
  asio::awaitable<void> end(std::string sid, std::uint64_t ended_ms) override {
    if (closed_) {
      ++refused;
      co_return;
    }
    co_await yield();
    co_await reporting::end_room_session(nullptr, reports(), sid, ended_ms);
  }
  asio::awaitable<std::vector<std::string>> open_sessions(std::string room, std::uint64_t by) override {
    co_return co_await reporting::open_room_sessions(nullptr, reports(), room, by);
  }
  void end_now(const std::string& sid, std::uint64_t ended_ms) override {
    reporting::end_room_session_sync(nullptr, *reports(), sid, ended_ms);
  }

  std::vector<RoomSessionRow> rows(const std::string& room, bool open) const {
    std::vector<RoomSessionRow> out;
    for (const auto& s : reports()->sessions())
      if (s.room_id == room && (s.ended_at == 0) == open) out.push_back(s);
    return out;
  }

 private:
  asio::steady_timer gate_;
  bool closed_ = false;
};

struct Rooms {
  asio::io_context io;
  std::shared_ptr<SlowStore> store = std::make_shared<SlowStore>(io);
  std::shared_ptr<RoomService> svc = RoomService::create(io.get_executor(), RoomSettings{}, store);
  std::shared_ptr<Room> room = svc->get_or_create_room("r", RoomType::Meeting, false);
  // One wall-clock millisecond for everything: a new stay starts in the departure's millisecond.
  Rooms() {
    const auto mono = Clock::now();
    svc->set_clock([mono] { return mono; },
                   [] { return std::chrono::system_clock::time_point{std::chrono::milliseconds(1700000000000)}; });
  }
  void join(const std::string& id) {
    ASSERT_TRUE(room->add_user(id, id, "", RoleChoice::host_if_empty())) << id;
    EXPECT_TRUE(svc->on_user_join_session("r", id, room->user_count()));
  }
  void leave(const std::string& id) {
    ASSERT_TRUE(room->remove_user(id)) << id;
    svc->on_user_leave_session("r", id, room->user_count());
  }
  void settle() {
    io.restart();
    io.poll();
  }
  std::string open_id() {
    auto open = store->rows("r", true);
    return open.size() == 1 ? open[0].session_id : fmt::format("{} open rows", open.size());
  }
};

TEST(Sessions, TheLastDeparturesSweepLeavesTheNextStaysRowOpen) {
  Rooms r;
  r.join("a");
  r.settle();
  const auto first = r.open_id();
  ASSERT_EQ(r.svc->session_id("r"), first);

  // The room empties and fills again at once: the sweep's query runs after the new stay's row is
  // stored and before the stay holds its id.
  for (int round = 0; round < 2; ++round) {
    const auto before = r.open_id();
    r.leave(round == 0 ? "a" : "b0");
    r.join(fmt::format("b{}", round));
    if (round == 1) r.join("c");  // a second member while the start is in flight
    r.settle();
    const auto now_open = r.open_id();
    EXPECT_NE(now_open, before) << round;
    EXPECT_EQ(r.svc->session_id("r"), now_open) << round;
    EXPECT_EQ(r.store->rows("r", false).size(), static_cast<std::size_t>(round + 1)) << round;
  }
  EXPECT_EQ(r.store->rows("r", true).at(0).peak_users, 2u);
}

TEST(Sessions, AJoinBetweenTheLastDepartureAndItsDecisionKeepsTheStay) {
  Rooms r;
  r.join("a");
  r.settle();
  const auto first = r.open_id();
  // a's departure read a count of 0; b joined and found the stay before that departure decided.
  ASSERT_TRUE(r.room->remove_user("a"));
  r.join("b");
  r.svc->on_user_leave_session("r", "a", 0);
  r.settle();
  EXPECT_EQ(r.open_id(), first);
  EXPECT_EQ(r.svc->session_id("r"), first);
  EXPECT_TRUE(r.store->rows("r", false).empty());
}

// The last two members leave at once: both read a count of 0, the first ends the stay and the
// second finds it ended. One row, ended once, and no warning for the second.
TEST(Sessions, TheSecondOfTwoSimultaneousLastLeavesIsQuiet) {
  ostrivel::testing::LogCapture logs;
  Rooms r;
  r.join("a");
  r.join("b");
  r.settle();
  const auto first = r.open_id();
  ASSERT_TRUE(r.room->remove_user("a"));
  ASSERT_TRUE(r.room->remove_user("b"));
  r.svc->on_user_leave_session("r", "a", 0);
  r.svc->on_user_leave_session("r", "b", 0);
  r.settle();
  ASSERT_EQ(r.store->rows("r", false).size(), 1u);
  EXPECT_EQ(r.store->rows("r", false)[0].session_id, first);
  EXPECT_TRUE(r.store->rows("r", true).empty());
  EXPECT_EQ(logs.count("Ending room session: room=r"), 1u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("warn"), std::string::npos) << l;
}

TEST(Sessions, AStartWhoseStayEndedBeforeItWasStoredEndsItsRow) {
  Rooms r;
  r.store->hold_starts = true;
  r.join("a");
  r.settle();
  r.leave("a");   // the start is still held: the entry goes with an empty id
  r.join("b");    // a new stay, its start held too
  r.settle();
  r.store->release_starts();
  r.settle();
  ASSERT_EQ(r.store->rows("r", false).size(), 1u);
  EXPECT_EQ(r.open_id(), *r.svc->session_id("r"));
}

TEST(Sessions, ThePeakCountsTheJoinsMadeWhileTheStartWasWritten) {
  Rooms r;
  r.store->hold_starts = true;
  r.join("m0");
  for (int i = 1; i < 20; ++i) r.join(fmt::format("m{}", i));
  // Past the joins' 120 ms second look, which finds no id yet and skips.
  r.io.restart();
  r.io.run_for(std::chrono::milliseconds(200));
  r.store->release_starts();
  r.settle();
  auto open = r.store->rows("r", true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].peak_users, 20u);
  EXPECT_EQ(open[0].total_users, 20u);
  // And on from there with the joins and departures of the open stay.
  r.join("m20");
  r.leave("m0");
  r.settle();
  open = r.store->rows("r", true);
  EXPECT_EQ(open[0].peak_users, 21u);
  EXPECT_EQ(open[0].total_users, 20u);
}

// Five members stay one second while the database holds the start for ten: the row keeps the
// stay's length and peak, not the time the start got through.
TEST(Sessions, AStayThatEndsWhileItsStartWaitsIsStoredAsItWas) {
  Rooms r;
  std::uint64_t wall = 1700000000000;
  const auto mono = Clock::now();
  r.svc->set_clock([mono] { return mono; },
                   [&wall] { return std::chrono::system_clock::time_point{std::chrono::milliseconds(wall)}; });
  r.store->hold_starts = true;
  for (int i = 0; i < 5; ++i) r.join(fmt::format("m{}", i));
  r.io.restart();
  r.io.run_for(std::chrono::milliseconds(200));  // past the joins' second look, which finds no id
  wall += 1000;
  for (int i = 0; i < 5; ++i) r.leave(fmt::format("m{}", i));
  r.settle();
  wall += 9000;
  r.store->release_starts();
  r.settle();
  EXPECT_TRUE(r.store->rows("r", true).empty());
  auto ended = r.store->rows("r", false);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].peak_users, 5u);
  EXPECT_EQ(ended[0].started_at, 1700000000000u);
  EXPECT_EQ(ended[0].ended_at, 1700000001000u);
  EXPECT_EQ(r.svc->session_id("r"), std::nullopt);
}

// A stop under a held database: the starts of stays that ended meanwhile are stored once the lock
// goes, and the writer closes as soon as its queue is drained. Each row is whole from its start's
// own write (end and peak), and nothing is written after it; a stay still open when the stop ends
// the sessions is stored ended at the stop.
TEST(Sessions, AStartStoredAtTheStopHoldsItsStaysEndAndPeak) {
  std::uint64_t wall = 1700000000000;
  asio::io_context io;
  auto store = std::make_shared<SlowStore>(io);
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, store);
  const auto mono = Clock::now();
  svc->set_clock([mono] { return mono; },
                 [&wall] { return std::chrono::system_clock::time_point{std::chrono::milliseconds(wall)}; });
  store->hold_starts = true;
  store->close_after_start = true;
  auto settle = [&] {
    io.restart();
    io.run_for(std::chrono::milliseconds(200));  // past the joins' second look, which finds no id
  };
  std::vector<std::shared_ptr<Room>> rooms;
  for (int r = 0; r < 3; ++r) {
    rooms.push_back(svc->get_or_create_room(fmt::format("r{}", r), RoomType::Meeting, false));
    for (int m = 0; m <= r; ++m) {
      const auto id = fmt::format("r{}-m{}", r, m);
      ASSERT_TRUE(rooms[r]->add_user(id, id, "", RoleChoice::host_if_empty()));
      EXPECT_TRUE(svc->on_user_join_session(fmt::format("r{}", r), id, rooms[r]->user_count()));
    }
  }
  settle();
  wall += 300;
  for (int r = 0; r < 2; ++r)  // r0 and r1 empty; r2 stays until the stop
    for (int m = 0; m <= r; ++m) {
      const auto id = fmt::format("r{}-m{}", r, m);
      ASSERT_TRUE(rooms[r]->remove_user(id));
      svc->on_user_leave_session(fmt::format("r{}", r), id, rooms[r]->user_count());
    }
  settle();
  wall += 8000;
  // The held starts cannot finish while this thread sweeps: no wait for them here.
  svc->end_all_sessions_now(std::chrono::steady_clock::now());
  wall += 5000;
  store->release_starts();
  settle();
  for (int r = 0; r < 3; ++r) {
    const auto room = fmt::format("r{}", r);
    EXPECT_TRUE(store->rows(room, true).empty()) << room;
    const auto ended = store->rows(room, false);
    ASSERT_EQ(ended.size(), 1u) << room;
    EXPECT_EQ(ended[0].peak_users, static_cast<std::uint32_t>(r + 1)) << room;
    EXPECT_EQ(ended[0].started_at, 1700000000000u) << room;
    EXPECT_EQ(ended[0].ended_at, r < 2 ? 1700000000300u : 1700000008300u) << room;
  }
  EXPECT_EQ(store->refused, 0);
}

// The stop's sweep ends every stay; a join after it would open a stay nothing ends or stores.
TEST(Sessions, AJoinAfterTheStopsSweepIsRefusedAndWritesNothing) {
  Rooms f;
  f.join("a");
  f.settle();
  f.svc->end_all_sessions_now(std::chrono::steady_clock::now());
  ASSERT_TRUE(f.room->add_user("b", "b", "", RoleChoice::host_if_empty()));
  EXPECT_FALSE(f.svc->on_user_join_session("r", "b", f.room->user_count()));
  ASSERT_TRUE(f.room->remove_user("b"));
  f.svc->on_user_leave_session("r", "b", f.room->user_count());
  f.settle();
  EXPECT_TRUE(f.store->rows("r", true).empty());
  EXPECT_EQ(f.store->rows("r", false).size(), 1u);
  EXPECT_FALSE(f.svc->session_id("r"));
}

// A join decided just before the sweep has its start spawned but not yet handed to the
// database: the sweep returns only once it has been, so the database is not closed under it.
TEST(Sessions, TheStopsSweepWaitsForAStartSpawnedBeforeIt) {
  asio::io_context io;
  auto store = std::make_shared<SlowStore>(io);
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, store);
  auto room = svc->get_or_create_room("r", RoomType::Meeting, false);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(room->add_user("a", "a", "", RoleChoice::host_if_empty()));
  // The start's task is queued on the runtime behind a slow handler: it has not run at the sweep.
  std::atomic<bool> go{false};
  asio::post(io, [&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(svc->on_user_join_session("r", "a", room->user_count()));
  std::thread sweep([&] { svc->end_all_sessions_now(std::chrono::steady_clock::now() + std::chrono::seconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go = true;
  sweep.join();
  // Stored, and ended by the sweep, before the sweep returned.
  EXPECT_TRUE(store->rows("r", true).empty());
  EXPECT_EQ(store->rows("r", false).size(), 1u);
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace ostrivel::room
