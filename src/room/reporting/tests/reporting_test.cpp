/*
 * Tests the reporting module against a temporary SQLite database, against the in-memory
 * ReportStore alone, or against both together. Coroutines are driven from the test thread by
 * run(), which pumps an io_context until the result is there; the lock test uses a second thread
 * because it has to block while writes are pending. Db creates a migrated database per test, and
 * heartbeat() builds the common input event. Most checks read tables with plain SQL, so they pin
 * stored rows, not just what the readers return. Decoders, route handling and ping figures are
 * covered by tables of input and expected result.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <sqlite3.h>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "db/schema.hpp"
#include "room/reporting/api.hpp"
#include "room/reporting/api_room_stats.hpp"
#include "room/reporting/api_session.hpp"
#include "room/reporting/mod.hpp"
#include "room/reporting/ping_stats.hpp"
#include "sdk/http/guard.hpp"

namespace ostrivel::room::reporting {
namespace {
namespace asio = boost::asio;
using json = nlohmann::json;

// Spawns the coroutine on io and pumps io from the calling thread, in slices of at most 5 ms,
// until the future is ready. An exception thrown inside the coroutine is rethrown here by get().
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  // A context that ran out of work stays stopped, and run_for would then return at once without
  // running the new coroutine. The restart is what lets one io serve several run() calls in a row.
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_for(std::chrono::milliseconds(5));
  return f.get();
}

// A throwaway database in its own directory, deleted with the object. The process id and the
// object's address make up the directory name, so test processes running side by side and two Db
// objects alive together do not share a file.
struct Db {
  std::filesystem::path dir;
  std::shared_ptr<db::DbPool> pool;
  // The busy wait is a parameter so that a test can make writes meet a held lock quickly; the
  // other tests keep the generous five seconds.
  explicit Db(std::chrono::milliseconds busy = std::chrono::seconds(5)) {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("reporting-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
    std::filesystem::create_directories(dir);
    db::PoolOptions o;
    o.max_connections = 3;
    o.busy_timeout = busy;
    o.writer.retry_first = std::chrono::milliseconds(10);
    pool = *db::DbPool::open("sqlite:" + (dir / "r.db").string() + "?mode=rwc", o);
    // Applies only the first entry of the migration list. The error() after << is evaluated only
    // when the check fails, so it is not called on a successful result.
    auto r = pool->run_blocking([](db::Connection& c) { return db::apply_migrations(c, {db::database_migrations()[0]}); });
    EXPECT_TRUE(r) << r.error().to_string();
  }
  ~Db() {
    // Connections are closed before their files are deleted. The error_code overload of remove_all
    // then reports a failed removal through ec, where the other overload would throw out of a
    // destructor.
    pool->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Returns whatever integer the query yields, so tests also use it to read an id, a peak or an
  // end time. The result is dereferenced directly: pass only SQL that succeeds.
  std::int64_t count(const std::string& sql) const {
    return *pool->run_blocking([&](db::Connection& c) { return c.query_int(sql); });
  }
  // ASSERT_TRUE needs a function returning void and leaves only exec(), so after a failed
  // statement the calling test still goes on.
  void exec(const std::string& sql) const {
    auto r = pool->run_blocking([&](db::Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Captures the shared_ptr by value, so the source holds its own share of the pool and does not
  // refer back to this Db.
  PoolSource source() const {
    return [p = pool] { return p; };
  }
};

// Builds a heartbeat with one downstream entry per name in remotes. An at of 0 means the current
// time, so a report stamped exactly 0 cannot be made here. Only the upstream video is filled; the
// Api test relies on the audio part staying null.
HeartbeatReport heartbeat(std::string room, std::string user, std::vector<std::string> remotes, std::uint64_t at = 0) {
  HeartbeatReport h;
  h.room_id = std::move(room);
  h.user_id = std::move(user);
  h.uint64_datetime = at ? at : now_ms();
  h.str_sdk_version = "1.0.0";
  h.msg_up_stream_info.video = VideoQuality{900, 25.0f, 640, 360, "H264", 0, 0, 0, 0};
  for (auto& r : remotes) h.vec_down_stream_info.push_back(DownStreamInfo{r, {}});
  return h;
}

// The row inserted by hand matters for the downstream checks: the u2 report must get an id above
// 1, so child rows tied to a default or guessed id would not match the one read back.
TEST(Reporter, BatchKeepsHeartbeatIdsKvRowsAndOneLeavePerStay) {
  Db d;
  d.exec("INSERT INTO report_heartbeats (room_id, user_id, timestamp_ms) VALUES ('x', 'x', 1)");  // ids start past 1
  asio::io_context io;
  auto rep = Reporter::start(io.get_executor(), std::make_shared<ReportStore>(), d.source());
  auto leave = LeaveRoomReport::make("r1", "u1", {});
  rep->offer(leave);
  rep->offer(leave);  // the same stay twice: one row
  rep->offer(heartbeat("r1", "u2", {"u1", "u3"}));
  // An empty room id is stored as 'default', and a report without events as '[]'; the count
  // further down checks both on this row.
  rep->offer(heartbeat("", "u4", {}));
  // Two plain pairs plus one key with three indexed values make 2 + 3 = 5 rows, which all share
  // one timestamp.
  rep->offer(KvReport{"r1", {{1, 2}, {3, 4}}, {{5, {{0, 1}, {1, 1}, {2, 7}}}}});
  while (!rep->wait_idle(std::chrono::milliseconds(1))) io.run_for(std::chrono::milliseconds(5));
  // Gives handlers still waiting on io a chance to run before the tables are read.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_leave_rooms"), 1);
  const auto id = d.count("SELECT id FROM report_heartbeats WHERE user_id = 'u2'");
  EXPECT_GT(id, 1);
  EXPECT_EQ(d.count(fmt::format("SELECT COUNT(*) FROM report_heartbeat_downstream WHERE heartbeat_id = {}", id)), 2);
  // Rows under heartbeat 0 would mean that children were written without the id generated for
  // their parent.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeat_downstream WHERE heartbeat_id = 0"), 0);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeats WHERE room_id = 'default' AND events_json = '[]'"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_kv WHERE cost_ms IS NULL"), 5);
  EXPECT_EQ(d.count("SELECT COUNT(DISTINCT timestamp_ms) FROM report_kv"), 1);
  EXPECT_EQ(d.count("SELECT up_video_width FROM report_heartbeats WHERE user_id = 'u2'"), 640);
  EXPECT_EQ(rep->dropped(), 0u);
}

// With 300 offers and room for 256, 44 are dropped. The rows are counted before io runs for the
// first time, so shutdown() has to store the queue without any help from the context.
TEST(Reporter, ShutdownStoresWhatIsQueuedAndAFullQueueCountsDrops) {
  Db d;
  asio::io_context io;  // never run: the writer never gets to the queue
  auto rep = Reporter::start(io.get_executor(), std::make_shared<ReportStore>(), d.source());
  for (int i = 0; i < 300; ++i) rep->offer(heartbeat("r1", fmt::format("u{}", i), {"a"}));
  EXPECT_EQ(rep->queued(), Reporter::kCapacity);
  EXPECT_EQ(rep->dropped(), 300u - Reporter::kCapacity);
  rep->shutdown();
  // The literal 256 pins the value of kCapacity, so changing the constant means changing these two
  // lines. Each report has one remote, hence as many downstream rows as heartbeats.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeats"), 256);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeat_downstream"), 256);
  EXPECT_FALSE(rep->offer(heartbeat("r1", "late", {})));  // closed after the shutdown
  // Runs what start() may have left on the context while the reporter and the database still
  // exist.
  io.run_for(std::chrono::milliseconds(20));
}

// Passing a null pool makes the cleanup work on the memory store alone. Five heartbeats stamped
// 1000 to 5000 against a limit of three leave 3000, 4000 and 5000.
TEST(Reporter, WithoutDatabaseTheStoreIsCappedAndRetentionApplies) {
  ReportStore::Limits lim;
  lim.heartbeats = 3;
  lim.leave = 2;
  auto store = std::make_shared<ReportStore>(lim);
  for (int i = 1; i <= 5; ++i) store->add_heartbeat(heartbeat("r1", "u", {}, static_cast<std::uint64_t>(i) * 1000));
  auto hb = store->heartbeat_reports("r1");
  ASSERT_EQ(hb.size(), 3u);
  EXPECT_EQ(hb.front().uint64_datetime, 3000u);  // the oldest went first
  auto a = LeaveRoomReport::make("r1", "u", {});
  EXPECT_TRUE(store->add_leave(a));
  EXPECT_FALSE(store->add_leave(a));  // same start time
  // One millisecond more makes it a different stay of the same user in the same room, so it is
  // accepted beside the first.
  a.uint64_start_time += 1;
  EXPECT_TRUE(store->add_leave(a));
  asio::io_context io;
  // One day of retention puts the cut-off at 86400000 + 4500 - 86400000 = 4500. The heartbeats at
  // 3000 and 4000 go, the one at 5000 stays, which gives the 2 removed.
  EXPECT_EQ(run(io, cleanup_expired_reports(nullptr, store, 1, 86400000LL + 4500)), 2u);
  EXPECT_EQ(store->heartbeat_reports("r1").size(), 1u);
  EXPECT_EQ(store->leave_reports("r1").size(), 2u);  // end time 0: kept
}

// Session ids are made of the room and a number that does not repeat within the room: asking for 5
// twice gives 5 and then 6, another room starts from its own 5, and a later 100 is taken as it is.
TEST(Sessions, IdsStayUniqueAndTheDayCountsEachSessionOnce) {
  Db d;
  auto store = std::make_shared<ReportStore>();
  EXPECT_EQ(store->next_session_id("r1", 5), "r1-5");
  EXPECT_EQ(store->next_session_id("r1", 5), "r1-6");
  EXPECT_EQ(store->next_session_id("r2", 5), "r2-5");
  EXPECT_EQ(store->next_session_id("r1", 100), "r1-100");
  asio::io_context io;
  const auto t = now_ms() - 1000;
  run(io, start_room_session(d.pool, store, "r1-a", "r1", "live", t));
  run(io, start_room_session(d.pool, store, "r1-b", "r1", "live", t));
  run(io, start_room_session(d.pool, store, "r2-a", "r2", "meeting", t));
  // Peak and total are raised separately and not lowered: (5, 3) followed by (2, 4) ends as peak 5
  // and total 4.
  run(io, update_session_peak(d.pool, store, "r1-a", 5, 3));
  run(io, update_session_peak(d.pool, store, "r1-a", 2, 4));
  // r1-a is ended twice on purpose. The day must still show 3 sessions in 2 rooms, and the meeting
  // room's session is counted in live_sessions as well.
  for (auto id : {"r1-a", "r1-a", "r1-b", "r2-a"}) run(io, end_room_session(d.pool, store, id));
  EXPECT_EQ(d.count("SELECT peak_users FROM report_room_sessions WHERE session_id = 'r1-a'"), 5);
  EXPECT_EQ(d.count("SELECT total_users FROM report_room_sessions WHERE session_id = 'r1-a'"), 4);
  const auto day = report_date_key(static_cast<std::int64_t>(t));
  EXPECT_EQ(d.count("SELECT live_sessions FROM report_live_daily_stats WHERE date_key = '" + day + "'"), 3);
  EXPECT_EQ(d.count("SELECT unique_rooms FROM report_live_daily_stats WHERE date_key = '" + day + "'"), 2);
  EXPECT_EQ(d.count("SELECT total_users FROM report_live_daily_stats"), 6);
  EXPECT_EQ(d.count("SELECT peak_users FROM report_live_daily_stats"), 5);
}

// Writes must outlast a lock held for several busy timeouts: they stay pending, reach the database
// after the release, and do not end up in the memory store instead.
TEST(Sessions, WritesThatMeetALockHeldLongerThanTheBusyWaitAreStoredOnceItIsReleased) {
  Db d(std::chrono::milliseconds(100));
  auto store = std::make_shared<ReportStore>();
  // A second connection, as a backup or another program would, holds the write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((d.dir / "r.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without having to change a row. As SQLite
  // allows one writer at a time, writes from the pool are refused until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  asio::io_context io;
  const auto t = now_ms() - 1000;
  // Takes its inputs as parameters by value, so they are copied into the coroutine frame and stay
  // valid across each suspension. The three calls are awaited in turn because the peak and the end
  // need the session row to exist.
  auto life = [](std::shared_ptr<db::DbPool> pool, std::shared_ptr<ReportStore> store,
                 std::uint64_t t) -> asio::awaitable<void> {
    co_await start_room_session(pool, store, "busy-a", "busy", "meeting", t);
    co_await update_session_peak(pool, store, "busy-a", 4, 4);
    co_await end_room_session(pool, store, "busy-a");
  };
  auto f = asio::co_spawn(io, life(d.pool, store, t), asio::use_future);
  std::vector<ReportEvent> batch{LeaveRoomReport::make("busy", "u1", {}), heartbeat("busy", "u1", {"u2"})};
  auto g = asio::co_spawn(io, store_batch(d.pool, store, std::move(batch)), asio::use_future);
  // io runs on its own thread since this one must sleep while holding the lock. The ten seconds
  // bound the run if a write never completes. Until the join, use EXPECT and not ASSERT: returning
  // early would destroy a joinable thread, which terminates the process.
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // six busy waits
  // Still pending after 600 ms means the writes neither gave up nor reported success while the
  // lock was held.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // stop() ends run_for early if work is left, and the join guarantees that no other thread uses
  // io or the store during the checks below.
  io.stop();
  runner.join();
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_room_sessions WHERE session_id = 'busy-a' AND ended_at > 0 AND "
                    "peak_users = 4"),
            1);
  EXPECT_EQ(d.count("SELECT live_sessions FROM report_live_daily_stats"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_leave_rooms WHERE room_id = 'busy'"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeat_downstream"), 1);
  // Empty memory lists prove that the rows found above are the only copy, and that the lock was
  // not answered by switching to the fallback.
  EXPECT_TRUE(store->sessions().empty()) << "nothing fell back to memory";
  EXPECT_TRUE(store->leave_reports("busy").empty());
}

// The limit is exclusive: a session started at 1000 is closed, one started exactly at 5000 is
// spared. An open session reads as ended_at 0.
TEST(Sessions, StaleCloseSparesThisRunsSessions) {
  Db d;
  d.exec("INSERT INTO report_room_sessions (session_id, room_id, started_at) VALUES ('old', 'r', 1000), "
         "('new', 'r', 5000)");
  asio::io_context io;
  run(io, close_stale_sessions(d.pool, 5000));
  EXPECT_GT(d.count("SELECT ended_at FROM report_room_sessions WHERE session_id = 'old'"), 0);
  EXPECT_EQ(d.count("SELECT ended_at FROM report_room_sessions WHERE session_id = 'new'"), 0);
}

// Rows sit on both sides of the cut-off to pin the comparison: a heartbeat one millisecond before
// it is removed, one exactly on it stays. The leave report has end time 0 and stays although it
// started at 1.
TEST(Retention, CutOffsAndAnUnrepresentableDate) {
  Db d;
  // 2024-03-10T12:00:00Z, retention 7: cut-off 2024-03-03T12:00:00Z.
  const std::int64_t now = 1710072000000LL, cut = now - 7 * 86400000LL;
  d.exec(fmt::format("INSERT INTO report_heartbeats (id, room_id, user_id, timestamp_ms) VALUES (1, 'r', 'u', {}), "
                     "(2, 'r', 'u', {})",
                     cut - 1, cut));
  d.exec("INSERT INTO report_heartbeat_downstream (heartbeat_id, remote_user_id) VALUES (1, 'a'), (1, 'b'), (2, 'c')");
  d.exec("INSERT INTO report_live_daily_stats (date_key) VALUES ('2024-03-02'), ('2024-03-03')");
  d.exec("INSERT INTO report_leave_rooms (room_id, user_id, start_time, end_time, data) VALUES ('r','u',1,0,'{}')");
  asio::io_context io;
  // Far beyond any representable day: the day rows stay.
  EXPECT_EQ(run(io, cleanup_expired_reports(d.pool, nullptr, 4294967295u, now)), 0u);
  // Going back 4294967295 days gives a cut-off near -3.7e17 ms, which still fits in 64 bits but
  // has no calendar date to compare the day keys with.
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_live_daily_stats"), 2);
  // The 4 are heartbeat 1, its two downstream rows and the day 2024-03-02. The day 2024-03-03
  // holds the cut-off itself and is kept.
  EXPECT_EQ(run(io, cleanup_expired_reports(d.pool, nullptr, 7, now)), 4u);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeats"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_heartbeat_downstream"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_live_daily_stats WHERE date_key = '2024-03-03'"), 1);
  EXPECT_EQ(d.count("SELECT COUNT(*) FROM report_leave_rooms"), 1);
  // A retention of 0 days removes nothing, even though rows older than now are still there.
  EXPECT_EQ(run(io, cleanup_expired_reports(d.pool, nullptr, 0, now)), 0u);

  struct K {
    std::int64_t ms;
    const char* key;
  };
  // Days are split by rounding down, not towards zero: -1 ms belongs to 1969-12-31, where a plain
  // integer division would give day 0. 86399999 is the last millisecond of the first day.
  for (auto k : {K{0, "1970-01-01"}, K{86399999, "1970-01-01"}, K{-1, "1969-12-31"}, K{1710072000000LL, "2024-03-10"}})
    EXPECT_EQ(date_key_of(k.ms).value_or("none"), k.key) << k.ms;
  EXPECT_FALSE(date_key_of(std::numeric_limits<std::int64_t>::min() / 2));
}

// Two full chunks and a rest of 7 make the reader cross chunk borders and finish with a partial
// one. Each report must get back its own two rows, in the order they were sent.
TEST(Readers, DownstreamRowsOfManyReportsComeBackInChunks) {
  Db d;
  asio::io_context io;
  auto store = std::make_shared<ReportStore>();
  std::vector<ReportEvent> batch;
  const std::size_t n = kDownstreamChunk * 2 + 7;
  for (std::size_t i = 0; i < n; ++i) batch.push_back(heartbeat("r1", fmt::format("u{}", i), {"a", "b"}, 1000 + i));
  store_batch_sync(d.pool, *store, std::move(batch));
  auto got = run(io, query_heartbeat_reports(d.pool, store, "r1", std::nullopt, std::nullopt));
  ASSERT_EQ(got.size(), n);
  for (const auto& h : got) {
    ASSERT_EQ(h.vec_down_stream_info.size(), 2u);
    EXPECT_EQ(h.vec_down_stream_info[0].str_user_id, "a");
  }
  // Room ids are compared with regard to case.
  EXPECT_TRUE(run(io, query_heartbeat_reports(d.pool, store, "R1", std::nullopt, std::nullopt)).empty());
  // Both bounds are inclusive, so 1000 to 1000 finds the one report stamped 1000. A start after
  // the end gives an empty list, not an error.
  EXPECT_EQ(run(io, query_heartbeat_reports(d.pool, store, "r1", 1000, 1000)).size(), 1u);
  EXPECT_TRUE(run(io, query_heartbeat_reports(d.pool, store, "r1", 1005, 1000)).empty());
}

TEST(Decoders, LeaveReportsAndEvents) {
  const auto full = leave_report_stored_json(LeaveRoomReport::make("r", "u", {"1.2", 15, "dev", "os", 1}));
  struct C {
    std::string text;
    bool ok;
  };
  // The members shared by the object cases, without braces and without the joining duration, so
  // that each case can add that field well formed, misnamed, doubled or out of range.
  const std::string base =
      R"("room_id":"r","user_id":"u","uint64_start_time":1,"uint64_send_request_exit_room_cmd_start_time":0,)"
      R"("uint64_send_request_exit_room_cmd_end_time":0,"uint64_end_time":2,"int32_send_request_exit_room_cmd_ret":0,)"
      R"("int32_end_ret":0)";
  // Blanks around the text and unknown members are accepted; trailing text, a missing field or a
  // doubled one is refused. Integers must be written as such (5.0 fails) and fit their field:
  // 4294967296 is one past uint32, 2147483648 one past int32. The array form is positional: -2
  // lands in the unsigned end time and fails, while -7 lands in the signed end_ret and passes.
  for (const auto& c : std::vector<C>{
           {full, true},
           {" " + full + "\n", true},
           {full + "x", false},
           {"{}", false},
           {"{" + base + R"(,"uint32_joining_duration":5})", true},
           {"{" + base + R"(,"uint32_joining_duration":5,"extra":[1]})", true},
           {"{" + base + R"(,"joining_duration":5})", false},
           {"{" + base + R"(,"uint32_joining_duration":5,"uint32_joining_duration":6})", false},
           {"{" + base + R"(,"uint32_joining_duration":5.0})", false},
           {"{" + base + R"(,"uint32_joining_duration":4294967296})", false},
           {R"(["r","u",1,0,0,-2,0,0,5])", false},
           {R"(["r","u",1,0,0,2,0,2147483648,5])", false},
           {R"(["r","u",1,0,0,2,0,-7,5])", true},
           {R"(["r","u",1,0,0,2,0,0,5,{"sdk_version":"x"}])", true},
           {R"(["r","u",1,0,0,2,0,0,5,["a",1,"b","c",2,3]])", false},
       })
    EXPECT_EQ(decode_leave_report(c.text).has_value(), c.ok) << c.text;
  auto back = decode_leave_report(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->msg_client_join_info.string_device_name, "dev");
  // Sorted keys would put int32_end_ret first; these twelve characters show that room_id leads.
  EXPECT_EQ(full.substr(0, 12), R"({"room_id":")");  // record order, not sorted

  struct E {
    const char* text;
    std::size_t n;
  };
  // Unusable text gives an empty list instead of an error. An event may be a two-element array or
  // an object; null counts as data, but a missing data member, a type that is no string or a type
  // given twice does not count as an event.
  for (auto e : {E{"[]", 0}, E{"", 0}, E{"nope", 0}, E{R"([{"type":"a","data":null}])", 1},
                 E{R"([["a",1],{"type":"b","data":{},"x":1}])", 2}, E{R"([{"type":"a"}])", 0},
                 E{R"([{"type":1,"data":1}])", 0}, E{R"([{"type":"a","data":1,"type":"b"}])", 0}, E{"[1]", 0}})
    EXPECT_EQ(decode_events(e.text).size(), e.n) << e.text;
}

// A stored event's data is whatever a member sent: reading it back costs time linear in its bytes
// whatever its shape, and a name given twice is still seen beside 100,000 members.
TEST(Records, StoredEventsOfWideShapesReadBack) {
  // Builds a JSON array or object with n copies of value. Object members are named k0, k1 and so
  // on, so the names themselves are distinct.
  auto wide = [](std::size_t n, char open, const char* value) {
    std::string s(1, open);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      if (open == '{') s += fmt::format("\"k{}\":", i);
      s += value;
    }
    return s + (open == '{' ? '}' : ']');
  };
  struct W {
    const char* what;
    std::string data;
    std::size_t events;
  };
  // The data text is spliced into an event below. The last case closes its data object first and
  // then adds a second type to the event itself, so the repeat comes after the wide part and must
  // void the event.
  for (const auto& w : std::vector<W>{
           {"100000 empty objects in an object", wide(100000, '{', "{}"), 1},
           {"100000 empty objects in an array", wide(100000, '[', "{}"), 1},
           {"100000 objects of one member in an array", wide(100000, '[', R"({"a":{"b":[]}})"), 1},
           {"a type given again after 100000 members",
            wide(100000, '{', "{}") + R"(,"type":"b")", 0},
       }) {
    const auto events = decode_events(R"([{"type":"a","data":)" + w.data + "}]");
    ASSERT_EQ(events.size(), w.events) << w.what;
    if (w.events) {
      EXPECT_EQ(events[0].data.size(), 100000u) << w.what;
    }
  }
}

TEST(Api, QueryBoundsAndRoutes) {
  struct Q {
    const char* q;
    std::optional<std::int64_t> start;
  };
  // The last start_time wins, even when it is not a number and an earlier one was. In a query
  // string + stands for a blank, so "+5" reads as 5, while %2B is a real plus sign and is refused.
  // Names are case-sensitive, and a number beyond 64 bits counts as absent.
  for (auto c : {Q{"start_time=abc&start_time=5", 5}, Q{"start_time=5&start_time=abc", std::nullopt},
                 Q{"start_time=%2B5", std::nullopt}, Q{"start_time=+5", 5}, Q{"start_time=5=6", std::nullopt},
                 Q{"start_time", std::nullopt}, Q{"Start_time=5", std::nullopt}, Q{"x=1&start_time=-1", -1},
                 Q{"start_time=99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_time_bounds(std::string(c.q)).start_time, c.start) << c.q;

  auto store = std::make_shared<ReportStore>();
  // The slash in the room id checks that everything after /stats/ is taken as one id.
  store->add_leave(LeaveRoomReport::make("a/b", "u1", {}));
  store->add_heartbeat(heartbeat("a/b", "u1", {}));
  store->add_heartbeat(heartbeat("a/b", "u2", {}));
  // The pool source returns null, so the answers come from the memory store; the null guard leaves
  // the routes without an access check.
  auto h = make_report_handler(store, nullptr, [] { return std::shared_ptr<db::DbPool>(); });
  asio::io_context io;
  auto get = [&](std::string path, std::string method = "GET") {
    sdk::http::HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return run(io, h->handle(std::move(r)));
  };
  struct R {
    const char* path;
    int status;
  };
  for (auto c : {R{"/stats", 200}, R{"/daily", 200}, R{"/stats/a/b", 200}, R{"/", 404}, R{"/Stats", 404},
                 R{"/daily/x", 404}, R{"/nope", 404}})
    EXPECT_EQ(get(c.path).status, c.status) << c.path;
  EXPECT_EQ(json::parse(get("/nope").body.view()), json({{"error", "Not found"}}));
  EXPECT_EQ(get("/daily", "POST").body.view(), get("/daily").body.view());
  auto room = json::parse(get("/stats/a/b").body.view());
  // u1 appears in both the leave report and a heartbeat but counts once; with u2 that makes 2.
  EXPECT_EQ(room["summary"]["unique_user_count"], 2);
  EXPECT_EQ(room["summary"]["leave_report_count"], 1);
  EXPECT_TRUE(room["heartbeat_reports"][0]["msg_up_stream_info"]["audio"].is_null());
  auto stats = json::parse(get("/stats").body.view());
  EXPECT_EQ(stats["total_rooms"], 1);
  EXPECT_EQ(stats["rooms"][0]["heartbeat_report_count"], 2);
}

// With the login on, one room's reports (its users, their times and devices) need it, whatever
// the method; the overview and the daily figures stay open.
TEST(Api, OneRoomsReportsTakeTheReadCheck) {
  auto store = std::make_shared<ReportStore>();
  store->add_leave(LeaveRoomReport::make("r1", "u1", {}));
  sdk::http::GuardSettings settings;
  settings.enable_login = true;
  settings.username = "admin";
  settings.password = "s3cret";
  settings.listen_ports = {8080};
  auto h = make_report_handler(store, sdk::http::make_access_guard(settings), [] { return std::shared_ptr<db::DbPool>(); });
  asio::io_context io;
  struct C {
    const char* method;
    const char* path;
    const char* authorization;
    const char* host;
    int status;
  };
  constexpr const char* kRight = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
  // A missing or wrong login gives 401 whatever the method. The right login with a foreign Host
  // header still gives 403, so the host is checked as well. The overview and the daily figures
  // answer without a login.
  for (const auto& c : {C{"GET", "/stats/r1", "", "127.0.0.1:8080", 401}, C{"POST", "/stats/r1", "", "127.0.0.1:8080", 401},
                        C{"GET", "/stats/r1", "Basic YWRtaW46d3Jvbmc=", "127.0.0.1:8080", 401},
                        C{"GET", "/stats/r1", kRight, "evil.example:8080", 403}, C{"GET", "/stats/r1", kRight, "127.0.0.1:8080", 200},
                        C{"GET", "/stats", "", "127.0.0.1:8080", 200}, C{"GET", "/daily", "", "127.0.0.1:8080", 200}}) {
    sdk::http::HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    // Each request comes from the loopback address, so the 401 cases also show that a local caller
    // is not exempt.
    r.remote_addr = {"127.0.0.1", 40000};
    r.headers["host"] = c.host;
    // An empty string in the table means the header is left out, not sent empty.
    if (*c.authorization) r.headers["authorization"] = c.authorization;
    auto resp = run(io, h->handle(std::move(r)));
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path << " " << c.authorization << " " << c.host;
    if (c.status != 200) {
      EXPECT_EQ(resp.body.view().find("u1"), std::string_view::npos) << c.path;
    }
  }
}

TEST(PingStats, PayloadFiguresAndMerge) {
  struct N {
    json v;
    std::uint32_t u;
  };
  // Integers wrap modulo 2^32: 5000000000 - 4294967296 = 705032704. Negative numbers and strings
  // become 0, and fractions are cut off.
  for (const auto& c : std::vector<N>{{4294967296ULL, 0}, {5000000000ULL, 705032704u}, {-5, 0}, {12.9, 12}, {"12", 0}})
    EXPECT_EQ(payload_u32(c.v), c.u) << c.v.dump();
  // Values up to 1 are read as a fraction of full volume (0.8 gives 80, 1 gives 100); larger ones
  // are percentages and are rounded, so 1.5 gives 2 and not 150.
  for (const auto& c : std::vector<N>{{1, 100}, {1.5, 2}, {57.4, 57}, {-3, 0}, {0.8, 80}})
    EXPECT_EQ(payload_volume(c.v), c.u) << c.v.dump();

  auto f = client_figures(json::parse(R"({"upstream":{"rtt":40,"audio_volume":0.8}})"));
  ASSERT_TRUE(f && f->reported);
  EXPECT_FALSE(client_figures(json::parse(R"({"upstream":{}})"))->reported);
  // Only the entry with a string user id survives, even with an rtt of 0; one without an id and
  // one with a number as id are skipped.
  auto d = client_figures(json::parse(R"({"downstream":[{"rtt":1},{"user_id":3,"rtt":1},{"user_id":"u","rtt":0}]})"));
  EXPECT_EQ(d->downstream.size(), 1u);
  EXPECT_FALSE(d->reported);

  http::StreamSummary s;
  s.video_track = http::TrackSummary{"H264", 900000, 640, 360, 25, std::nullopt, std::nullopt};
  auto server = server_stream(s, false, false);
  // The higher bitrate wins and brings its codec along, even an empty one: 1000000 from the client
  // beats the server's 900000, 800000 does not. The client's width of 0 is filled from the server
  // either way.
  for (auto [client_rate, want_rate, want_codec] :
       {std::tuple{1000000u, 1000000u, ""}, std::tuple{800000u, 900000u, "H264"}}) {
    StreamInfo c;
    c.video = VideoQuality{client_rate, 0, 0, 0, "", 0, 0, 0, 0};
    auto m = merge_stream(c, server, true);
    EXPECT_EQ(m.video->bitrate, want_rate);
    EXPECT_EQ(m.video->codec, want_codec);
    EXPECT_EQ(m.video->width, 640u);
  }
}

}  // namespace
}  // namespace ostrivel::room::reporting
