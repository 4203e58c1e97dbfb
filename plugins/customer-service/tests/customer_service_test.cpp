/*
 * Checks the session manager, its HTTP routes, its room hooks and the id, time, query and config
 * helpers against an in-memory SQLite table. A change made through the manager shows in memory at
 * once, while its write waits in a queue until something runs the io_context. The usual path is
 * therefore to change a session, settle, and compare the row, read back as text, with what memory
 * holds. Tests that skip the settle look at memory or at returned values alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "customer_service/http.hpp"
#include "customer_service/plugin.hpp"
#include "customer_service/session.hpp"
#include "support.hpp"

namespace pcs = plugin_customer_service;
using namespace std::chrono;
using json = nlohmann::json;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;

namespace {

// Counts from midnight UTC, so the result does not depend on the host's time zone. The last
// argument is the fraction in nanoseconds: 500'000'000 is half a second.
pcs::CsTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return pcs::CsTime{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// GoogleTest builds a new fixture for each test, so no rows or sessions carry over. The manager
// must live in a shared_ptr because queue_write calls shared_from_this to keep it alive in the
// writer's frame.
struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<cstest::SqliteDb> db = std::make_shared<cstest::SqliteDb>();
  std::shared_ptr<pcs::CsSessionManager> m = std::make_shared<pcs::CsSessionManager>();

  void SetUp() override {
    // Pool and executor must both be set before the first create: with either one absent,
    // queue_write reports success but queues nothing.
    m->set_pool(db);
    m->set_executor(io.get_executor());
    cstest::run(io, m->ensure_table());
  }
  // The flush polls every 5 ms on the same io_context the writers run on, so waiting is also what
  // lets them proceed. It returns at its time limit too, so the row checks that follow are what
  // prove a write.
  void settle() { cstest::run(io, m->flush()); }
  // Columns come back joined by '|' with a newline after the row, and an id without a row gives an
  // empty string. Both arguments are pasted into the SQL, so pass plain literals only.
  std::string row(const std::string& id, const std::string& cols) {
    return db->dump("SELECT " + cols + " FROM cs_sessions WHERE id = '" + id + "'");
  }
  // The loopback peer matters: with the same null second argument, ActingRoutesAskTheGuard gets
  // 403 for a POST from another address.
  HttpResponse call(std::string method, std::string path, std::string body = "", std::optional<std::string> query = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.remote_addr = {"127.0.0.1", 40000};
    r.body = ostrivel::sdk::Bytes::copy_from(body);
    return cstest::run(io, pcs::cs_api(m, nullptr, std::move(r)));
  }
};

std::string body_of(const HttpResponse& r) { return std::string(r.body.view()); }

}  // namespace

TEST(CsSessionId, NormalizesProposedIds) {
  // The time is passed in, not read from a clock, so the id made up for an empty proposal can be
  // compared exactly.
  const std::int64_t now = 1700000000123;
  const std::string gen = "customer_service_1700000000123";
  // Separators in front are dropped as a run of underscores, then hyphens, then slashes, one pass
  // each. So "__--//abc" loses them all, while "_-_abc" keeps its second underscore and ends up
  // with two in a row. A slash inside the id stays.
  const std::pair<const char*, std::string> cases[] = {
      {"abc", "customer_service_abc"},
      {"customer_service_abc", "customer_service_abc"},
      {"cs-abc", "customer_service_abc"},
      {"customer-service/abc", "customer_service_abc"},
      {"  __--//abc ", "customer_service_abc"},
      {"_-_abc", "customer_service__abc"},
      {"cs_", gen},
      {"", gen},
      {" \t\n", gen},
      {"\xe3\x80\x80x\xc2\xa0", "customer_service_x"},
      {"room/7", "customer_service_room/7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pcs::normalize_session_id(in, now), want) << in;
}

TEST(CsTimes, FormatsAndParses) {
  // format_time_z swaps the six characters "+00:00" of the stored form for "Z", so both forms
  // carry the same fraction: none, three, six or nine digits as the value needs.
  EXPECT_EQ(pcs::format_time_z(at(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(pcs::format_time_z(at(2026, 1, 2, 3, 4, 5, 500'000'000)), "2026-01-02T03:04:05.500Z");
  EXPECT_EQ(pcs::format_time_z(at(2026, 1, 2, 3, 4, 5, 123'456'000)), "2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(pcs::format_time_stored(at(2026, 1, 2, 3, 4, 5, 123'456'789)), "2026-01-02T03:04:05.123456789+00:00");
  // Offsets are converted to UTC: 11:04:05+08:00 less eight hours is 03:04:05, and 22:04:05-05:00
  // plus five hours is 03:04:05 on the next day. The form with a space may go without an offset
  // because parse_time appends "Z" to it; the form with "T" may not. February 30 has the right
  // length and fails as a date.
  const std::pair<const char*, std::optional<pcs::CsTime>> cases[] = {
      {"2026-01-02T03:04:05.123456789+00:00", at(2026, 1, 2, 3, 4, 5, 123'456'789)},
      {"2026-01-02T03:04:05Z", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T11:04:05+08:00", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-01T22:04:05-05:00", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02 03:04:05", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-02-30 03:04:05", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pcs::parse_time(in), want) << in;
  // 5.2 s less 0.5 s is 4.7 s, truncated to 4. An end before its start gives 0, not a negative
  // count.
  EXPECT_EQ(pcs::duration_secs(at(2026, 1, 2, 10, 0, 0, 500'000'000), at(2026, 1, 2, 10, 0, 5, 200'000'000)), 4);
  EXPECT_EQ(pcs::duration_secs(at(2026, 1, 2, 10, 0, 5), at(2026, 1, 2, 10, 0, 0)), 0);
}

TEST(CsTrend, DaysFromQuery) {
  // A number that parses is clamped to 1..90, so 0 gives 1 and 1000 gives 90. One that does not
  // parse gives the default 7, and 4294967296 counts as such because it exceeds 32 bits. The first
  // "days" with a value wins; a bare "days" is passed over, so "days&days=3" gives 3.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 7},  {"", 7},           {"days=", 7},          {"days=abc", 7},     {"days=-3", 7},
      {"days=4294967296", 7}, {"days", 7},   {"days=0", 1},         {"days=+5", 5},      {"days=1000", 90},
      {"days=5&days=9", 5}, {"Days=3", 7},   {"x=1&days=30", 30},   {"days&days=3", 3},  {"days=90", 90},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(pcs::trend_days(q), want) << q.value_or("<none>");
}

TEST(CsConfig, ReadsAllFourOrNothing) {
  auto full = json::parse(R"({"max_sessions":5,"session_timeout_secs":6,"auto_record":true,"recording_dir":"/r","enable":true})");
  auto c = pcs::read_config(full);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_sessions, 5u);
  EXPECT_TRUE(c->auto_record);
  EXPECT_EQ(c->recording_dir, "/r");
  // An array is accepted too, with the four values in the order of the keys above.
  EXPECT_TRUE(pcs::read_config(json::parse(R"([1,2,false,"/x"])")));
  // The timeout in the first entry is 2^62: it fits a signed 64-bit integer and is still refused.
  // One bad value rejects the whole section; no defaults are filled in.
  for (const char* bad : {R"({"max_sessions":5,"session_timeout_secs":4611686018427387904,"auto_record":true,"recording_dir":"/r"})",
                          R"({"max_sessions":5})", R"({"max_sessions":-1,"session_timeout_secs":6,"auto_record":true,"recording_dir":"/r"})",
                          R"({"max_sessions":2.5,"session_timeout_secs":6,"auto_record":true,"recording_dir":"/r"})",
                          R"([1,2,false])", R"("x")"})
    EXPECT_FALSE(pcs::read_config(json::parse(bad))) << bad;
}

TEST_F(Fixture, LifecycleIsWrittenAsInMemory) {
  auto s = *m->create("s1", "T", "c1", "C");
  EXPECT_EQ(s.status, pcs::CsSessionStatus::Waiting);
  settle();
  // The duration is 0 because stored_duration counts only from started_at, which a waiting session
  // does not have.
  EXPECT_EQ(row("s1", "title, customer_id, status, duration_secs, started_at IS NULL, ended_at IS NULL"), "T|c1|Waiting|0|1|1\n");
  auto a = m->assign_agent("s1", "a1", "A");
  ASSERT_TRUE(a && a->started_at);
  // A second assignment replaces the agent but keeps the first start time, so the duration still
  // covers the whole conversation.
  auto again = m->assign_agent("s1", "a2", "B");
  EXPECT_EQ(again->started_at, a->started_at);
  auto c = m->close("s1");
  ASSERT_TRUE(c && c->ended_at);
  settle();
  EXPECT_EQ(row("s1", "agent_id, agent_name, status, started_at, ended_at"),
            "a2|B|Ended|" + pcs::format_time_stored(*a->started_at) + "|" + pcs::format_time_stored(*c->ended_at) + "\n");
  EXPECT_FALSE(m->assign_agent("nope", "a", "b"));
  EXPECT_FALSE(m->close("nope"));
}

// The close is queued before the insert has run: it must still reach the row.
TEST_F(Fixture, UpdateNeverOvertakesTheInsert) {
  // Both changes enter the same queue before the io_context runs; the create starts the writer and
  // the close only appends. Were the update run first, it would match no row and the insert would
  // then leave the session Waiting.
  m->create("s2", "T", "c", "C");
  m->close("s2");
  settle();
  EXPECT_EQ(row("s2", "status"), "Ended\n");
}

TEST_F(Fixture, RecreatedIdReplacesTheWholeRow) {
  // The row is put in behind the manager's back, so memory does not know the id and the create
  // reaches the table's ON CONFLICT branch.
  db->exec("INSERT INTO cs_sessions (id, title, customer_id, customer_name, status, created_at) "
           "VALUES ('s3', 'old', 'oc', 'ON', 'Ended', '2020-01-01T00:00:00+00:00')");
  auto s = *m->create("s3", "new", "nc", "NN");
  settle();
  EXPECT_EQ(row("s3", "title, customer_id, customer_name, status, agent_id IS NULL, created_at"),
            "new|nc|NN|Waiting|1|" + pcs::format_time_stored(s.created_at) + "\n");
}

// Once the stop refuses new sessions, a create makes nothing, in memory or stored; one taken just
// before is stored by the flush.
TEST_F(Fixture, NoSessionIsTakenOnceTheStopRefusesThem) {
  ASSERT_TRUE(m->create("before", "T", "c", "C"));
  // Only writes that open a session are refused from here on; "before" is already queued and still
  // goes out.
  m->refuse_new_sessions();
  EXPECT_FALSE(m->create("after", "T", "c", "C"));
  settle();
  EXPECT_EQ(row("before", "status"), "Waiting\n");
  EXPECT_EQ(row("after", "status"), "");
  EXPECT_FALSE(m->get("after"));
}

TEST_F(Fixture, FailedWritesAreLoggedAndMemoryKeepsTheChange) {
  db->fail = true;
  m->create("s4", "T", "c", "C");
  m->close("s4");
  // A failed write does not stall the queue: the writer logs it and takes the next, so the flush
  // can still empty it.
  settle();
  EXPECT_EQ(m->get("s4")->status, pcs::CsSessionStatus::Ended);
  // Each write left the queue before it was tried and is not put back, so clearing the flag brings
  // no row later.
  db->fail = false;
  EXPECT_EQ(row("s4", "status"), "");
}

TEST_F(Fixture, LoadTakesFallbacks) {
  // Status names are case-sensitive, so 'ended' falls back to Waiting. A start time that cannot be
  // parsed becomes the time of loading, while a NULL end time stays empty.
  db->exec("INSERT INTO cs_sessions (id, title, customer_id, customer_name, status, created_at, started_at, ended_at) VALUES "
           "('l1', 'T', 'c', 'C', 'ended', '2026-03-04 05:06:07', 'soon', NULL),"
           "('l2', 'T', 'c', 'C', 'Active', '2026-03-04T05:06:07.5Z', '2026-03-04T05:06:08+00:00', NULL)");
  const auto before = pcs::cs_now();
  cstest::run(io, m->load());
  auto l1 = m->get("l1");
  ASSERT_TRUE(l1);
  EXPECT_EQ(l1->status, pcs::CsSessionStatus::Waiting);
  EXPECT_EQ(l1->created_at, at(2026, 3, 4, 5, 6, 7));
  ASSERT_TRUE(l1->started_at);
  EXPECT_GE(*l1->started_at, before);
  EXPECT_FALSE(l1->ended_at);
  auto l2 = m->get("l2");
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->status, pcs::CsSessionStatus::Active);
  EXPECT_EQ(l2->created_at, at(2026, 3, 4, 5, 6, 7, 500'000'000));
}

// Creation days are counted on the local calendar: east of UTC, 01:30 local is the day before in UTC.
TEST_F(Fixture, TrendCountsLocalCalendarDays) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // POSIX writes zones with the sign reversed: "CST-8" is eight hours east of UTC.
  setenv("TZ", "CST-8", 1);
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // 01:30 local today is 17:30 UTC of the day before, so counting by UTC days would put the
  // session in trend[1] instead of the last entry.
  tm.tm_hour = 1;
  tm.tm_min = 30;
  tm.tm_sec = 0;
  std::time_t early = std::mktime(&tm);
  std::tm utc{};
  gmtime_r(&early, &utc);
  char stored[40];
  std::strftime(stored, sizeof stored, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  db->exec(std::string("INSERT INTO cs_sessions (id, customer_id, created_at) VALUES ('t1', 'c', '") + stored + "')");
  // Runs before the load, while memory is still empty, so this count can only come from the table.
  auto trend = cstest::run(io, m->daily_trend(3));
  cstest::run(io, m->load());
  auto mem = m->memory_trend(3);
  // The zone is restored before the assertions, since a failing ASSERT returns at once and would
  // leave it changed for later tests.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_EQ(trend.size(), 3u);
  EXPECT_EQ(trend.back().sessions, 1);
  EXPECT_EQ(trend[1].sessions, 0);
  ASSERT_EQ(mem.size(), 3u);
  EXPECT_EQ(mem.back().sessions, 1);
  EXPECT_EQ(mem.back().date, trend.back().date);
}

TEST_F(Fixture, TwoJoinersGiveOneAgentWhoStays) {
  // Repeated because a single round may not make the threads overlap. The counter is atomic since
  // both threads add to it.
  for (int round = 0; round < 50; ++round) {
    const std::string id = "r" + std::to_string(round);
    m->create(id, "T", id, "C");
    std::atomic<int> won{0};
    std::thread a([&] { won += m->assign_agent_if_none(id, "u1", "u1") ? 1 : 0; });
    std::thread b([&] { won += m->assign_agent_if_none(id, "u2", "u2") ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(m->get(id)->status, pcs::CsSessionStatus::Active);
  }
  // The threads only queued writes; they are run here, on the test's thread.
  settle();
}

TEST_F(Fixture, RoomHooksDriveTheSession) {
  pcs::CsRoomHooks hooks(m);
  ostrivel::sdk::RoomSnapshot room;
  room.id = "cs1";
  room.room_type = ostrivel::sdk::RoomKind::CustomerService;
  // u1 gets no user name, which is why the agent name checked below falls back to the id.
  ostrivel::sdk::RoomMemberInfo u1, u2;
  u1.id = "u1";
  u2.id = "u2";
  u2.user_name = "Bob";
  cstest::run(io, hooks.on_user_joined(room, u2));  // no session yet: only logged
  EXPECT_FALSE(m->get("cs1"));
  cstest::run(io, hooks.on_room_created(room));
  auto s = m->get("cs1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "客服会话 cs1");
  EXPECT_EQ(s->customer_name, "客户");
  cstest::run(io, hooks.on_user_joined(room, u1));
  cstest::run(io, hooks.on_user_joined(room, u2));
  s = m->get("cs1");
  EXPECT_EQ(s->agent_id, "u1");
  EXPECT_EQ(s->agent_name, "u1");
  EXPECT_EQ(s->status, pcs::CsSessionStatus::Active);
  // u2 joined second and never became the agent, so this departure leaves the session open; that
  // of u1 ends it.
  cstest::run(io, hooks.on_user_left(room, u2));
  EXPECT_EQ(m->get("cs1")->status, pcs::CsSessionStatus::Active);
  cstest::run(io, hooks.on_user_left(room, u1));
  EXPECT_EQ(m->get("cs1")->status, pcs::CsSessionStatus::Ended);
  cstest::run(io, hooks.on_room_destroyed(room));
  settle();
  EXPECT_EQ(row("cs1", "status, agent_id"), "Ended|u1\n");
}

// A kicked agent leaves through the user-left hook like any other; the room leaving the service
// afterwards keeps the time the session really ended.
TEST_F(Fixture, KickedAgentEndsTheSessionOnce) {
  pcs::CsRoomHooks hooks(m);
  ostrivel::sdk::RoomSnapshot room;
  room.id = "k1";
  room.room_type = ostrivel::sdk::RoomKind::CustomerService;
  ostrivel::sdk::RoomMemberInfo agent, customer;
  agent.id = "a1";
  customer.id = "c1";
  cstest::run(io, hooks.on_room_created(room));
  cstest::run(io, hooks.on_user_joined(room, agent));
  cstest::run(io, hooks.on_user_joined(room, customer));
  cstest::run(io, hooks.on_user_left(room, agent));
  auto ended = m->get("k1");
  ASSERT_EQ(ended->status, pcs::CsSessionStatus::Ended);
  // Moves the clock on, so that a second close would show as a different end time.
  std::this_thread::sleep_for(milliseconds(2));
  cstest::run(io, hooks.on_user_left(room, customer));
  cstest::run(io, hooks.on_room_destroyed(room));
  EXPECT_EQ(m->get("k1")->ended_at, ended->ended_at);
  EXPECT_EQ(m->stats().active_sessions, 0u);
  settle();
  EXPECT_EQ(row("k1", "status, ended_at"), "Ended|" + pcs::format_time_stored(*ended->ended_at) + "\n");
  // A room destroyed while its session is still open closes it.
  room.id = "k2";
  cstest::run(io, hooks.on_room_created(room));
  cstest::run(io, hooks.on_user_joined(room, agent));
  cstest::run(io, hooks.on_room_destroyed(room));
  EXPECT_EQ(m->get("k2")->status, pcs::CsSessionStatus::Ended);
}

TEST_F(Fixture, RoomsOfOtherTypesOpenNoSession) {
  pcs::CsRoomHooks hooks(m);
  ostrivel::sdk::RoomMemberInfo u;
  u.id = "u1";
  for (auto kind : {ostrivel::sdk::RoomKind::Meeting, ostrivel::sdk::RoomKind::Live, ostrivel::sdk::RoomKind::Basic}) {
    ostrivel::sdk::RoomSnapshot room;
    room.id = "other";
    room.room_type = kind;
    cstest::run(io, hooks.on_room_created(room));
    cstest::run(io, hooks.on_user_joined(room, u));
    EXPECT_FALSE(m->get("other"));
  }
  // Nor do they touch a session that happens to share their id.
  m->create("shared", "T", "c", "C");
  // Makes u1 the agent, so the departure below would end the session if the hook did not look at
  // the room type.
  m->assign_agent("shared", "u1", "u1");
  ostrivel::sdk::RoomSnapshot meeting;
  meeting.id = "shared";
  meeting.room_type = ostrivel::sdk::RoomKind::Meeting;
  cstest::run(io, hooks.on_user_left(meeting, u));
  cstest::run(io, hooks.on_room_destroyed(meeting));
  EXPECT_EQ(m->get("shared")->status, pcs::CsSessionStatus::Active);
  settle();
  EXPECT_EQ(db->dump("SELECT count(*) FROM cs_sessions WHERE id = 'other'"), "0\n");
}

// No room and no member outlives the process: a session stored Active is ended at the next start
// (its agent's departure can never come); Waiting and Ended ones stay as they were.
TEST_F(Fixture, RestartEndsSessionsLeftActive) {
  m->create("act", "T", "c", "C");
  m->assign_agent("act", "a", "A");
  m->create("wait", "T", "c", "C");
  m->create("done", "T", "c", "C");
  auto done = m->close("done");
  // The restarted manager knows only what the table holds, so the writes must be done before it
  // loads.
  settle();
  auto restarted = std::make_shared<pcs::CsSessionManager>();
  restarted->set_pool(db);
  restarted->set_executor(io.get_executor());
  cstest::run(io, restarted->load());
  // Loading alone changes no status; ending what was left Active is a separate call.
  ASSERT_EQ(restarted->get("act")->status, pcs::CsSessionStatus::Active);
  const auto before = pcs::cs_now();
  EXPECT_EQ(restarted->end_active(), 1u);
  EXPECT_EQ(restarted->get("act")->status, pcs::CsSessionStatus::Ended);
  EXPECT_GE(*restarted->get("act")->ended_at, before);
  EXPECT_EQ(restarted->get("wait")->status, pcs::CsSessionStatus::Waiting);
  EXPECT_EQ(restarted->get("done")->ended_at, done->ended_at);
  EXPECT_EQ(restarted->stats().active_sessions, 0u);
  // settle would flush only the first manager, and each manager has its own queue.
  cstest::run(io, restarted->flush());
  EXPECT_EQ(row("act", "status, ended_at IS NOT NULL"), "Ended|1\n");
  EXPECT_EQ(restarted->end_active(), 0u);
}

TEST_F(Fixture, ApiRoutes) {
  auto r = call("POST", "/sessions", R"({"customer_id":"c1","customer_name":"B","session_id":"cs-abc"})");
  ASSERT_EQ(r.status, 200) << body_of(r);
  const std::string text = body_of(r);
  // The prefix stops at the creation time, which varies. Single sessions keep this key order,
  // whereas the list further down has its keys sorted.
  EXPECT_TRUE(text.starts_with(R"({"id":"customer_service_abc","title":"客服会话 customer_service_abc","customer_id":"c1","customer_name":"B","agent_id":null,"agent_name":null,"status":"Waiting","created_at":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(Z","started_at":null,"ended_at":null})")) << text;

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* text;  // exact body, or a prefix when it ends in '*'
  };
  // Column 20 in the first case is the closing brace of the 20-character body, where the missing
  // field becomes known. "/sessions/assign" is taken as an assign with an empty id, hence 400 and
  // not 404.
  const Case cases[] = {
      {"POST", "/sessions", R"({"customer_id":"c1"})", 400, "Invalid request: missing field `customer_name` at line 1 column 20"},
      {"POST", "/sessions", R"({"customer_id":5,"customer_name":"x"})", 400, "Invalid request: *"},
      {"POST", "/sessions", R"({"customer_id":"a","customer_name":"x"}{"a":1})", 400, "Invalid request: *"},
      {"POST", "/sessions", R"({"customer_id":"a","customer_id":"b","customer_name":"x"})", 400, "Invalid request: *"},
      {"POST", "/sessions", "", 400, "Invalid request: *"},
      {"POST", "/sessions/", "{}", 404, "Not Found"},
      {"GET", "/sessions/", "", 400, "Missing session_id"},
      {"DELETE", "/sessions/", "", 400, "Missing session_id"},
      {"POST", "/sessions//assign", "", 400, "Missing session_id"},
      {"POST", "/sessions/assign", "{}", 400, "Missing session_id"},
      {"GET", "/sessions/customer_service_abc/assign", "", 404, "Not Found"},
      {"PUT", "/sessions/customer_service_abc", "", 404, "Not Found"},
      {"GET", "/stats/", "", 404, "Not Found"},
      {"GET", "/sessions/nope", "", 404, "Session not found"},
      {"DELETE", "/sessions/nope", "", 404, "Session not found"},
      {"POST", "/sessions/nope/assign", R"({"agent_id":"a","agent_name":"b"})", 404, "Session not found"},
      {"POST", "/sessions/customer_service_abc/assign", R"({"agent_id":"a"})", 400, "Invalid request: missing field `agent_name`*"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
    std::string want = c.text;
    // A trailing '*' is cut off and the rest compared as a prefix; otherwise the whole body must
    // match.
    if (want.ends_with('*')) EXPECT_TRUE(body_of(res).starts_with(want.substr(0, want.size() - 1))) << body_of(res);
    else EXPECT_EQ(body_of(res), want) << c.method << " " << c.path;
  }
  EXPECT_EQ(m->stats().total_sessions, 1u);  // no failed request made a session

  r = call("POST", "/sessions/customer_service_abc/assign", R"({"agent_id":"a1","agent_name":"A"})");
  EXPECT_EQ(json::parse(body_of(r))["status"], "Active");
  r = call("DELETE", "/sessions/customer_service_abc");
  EXPECT_EQ(json::parse(body_of(r))["status"], "Ended");
  EXPECT_EQ(body_of(call("GET", "/stats")), R"({"total_sessions":1,"active_sessions":0,"waiting_sessions":0})");
  r = call("GET", "/sessions");
  EXPECT_TRUE(body_of(r).starts_with(R"({"sessions":[{"agent_id":"a1","agent_name":"A","created_at":)")) << body_of(r);
  EXPECT_TRUE(body_of(r).ends_with(R"("total":1})"));
  auto created = call("POST", "/sessions", R"({"customer_id":"c","customer_name":"n"})");
  EXPECT_TRUE(json::parse(body_of(created))["id"].get<std::string>().starts_with("customer_service_1"));

  // The trend route reads the table, so the session just created must be stored first.
  settle();
  auto t = json::parse(body_of(call("GET", "/stats/trend", "", std::string("days=1000"))));
  EXPECT_EQ(t["days"], 90);
  ASSERT_EQ(t["trend"].size(), 90u);
  EXPECT_EQ(t["trend"].back()["date"], pcs::local_date(pcs::cs_now()));
  // Sessions count by creation day whatever their status, so the ended one and the new one make 2.
  EXPECT_EQ(t["trend"].back()["sessions"], 2);
  settle();
}

TEST_F(Fixture, ActingRoutesAskTheGuard) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/sessions";
  r.remote_addr = {"192.0.2.7", 5000};
  r.body = ostrivel::sdk::Bytes::copy_from(std::string(R"({"customer_id":"c","customer_name":"n"})"));
  auto res = cstest::run(io, pcs::cs_api(m, nullptr, r));
  EXPECT_EQ(res.status, 403);
  r.method = "DELETE";
  r.path = "/sessions/x";
  // For an unknown id an allowed caller gets 404; 403 here shows the refusal comes before the
  // lookup.
  EXPECT_EQ(cstest::run(io, pcs::cs_api(m, nullptr, r)).status, 403);
  r.method = "GET";
  r.path = "/sessions";
  EXPECT_EQ(cstest::run(io, pcs::cs_api(m, nullptr, r)).status, 200);
  EXPECT_EQ(m->stats().total_sessions, 0u);
}

TEST(CsManager, WithoutPoolEverythingWorksInMemory) {
  boost::asio::io_context io;
  auto m = std::make_shared<pcs::CsSessionManager>();
  cstest::run(io, m->ensure_table());
  cstest::run(io, m->load());
  m->create("x", "T", "c", "C");
  // Without a pool queue_write accepts the change and queues nothing, so there is nothing to
  // flush.
  EXPECT_EQ(m->pending_writes(), 0u);
  // With no table to ask, the trend is counted from the sessions in memory, and days without any
  // still get an entry.
  auto trend = cstest::run(io, m->daily_trend(7));
  ASSERT_EQ(trend.size(), 7u);
  EXPECT_EQ(trend.back().sessions, 1);
  EXPECT_EQ(trend.back().date, pcs::local_date_offset(0));
}
