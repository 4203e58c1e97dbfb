// The room's word to the plugins and to the reports: one departure per stay whichever way it
// ends, rooms announced at their first join and retired once, callbacks only of the room's own
// type; and what a frame, a verification reply and a ping may make the server hold.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"

#include "room/api.hpp"
#include "room/connection.hpp"
#include "room/reporting/ping_stats.hpp"
#include "room/service.hpp"
#include "room/signal.hpp"

#include "io_support.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
using json = nlohmann::json;
using sdk::http::WsMessage;

using testing::run;
using testing::settle;

// Every callback as one line: "created r", "joined r u", "left r u", "message r u", "destroyed r".
class Journal : public sdk::RoomCallbacks {
 public:
  // An asio awaitable starts running only when it is awaited, and these bodies never suspend, so
  // the lines stand in the order in which the callbacks were awaited. The infos are taken by
  // value, which lets the coroutine frame own them for as long as it lives.
  asio::awaitable<void> on_room_created(RoomInfo r) override {
    lines.push_back("created " + r.id);
    co_return;
  }
  asio::awaitable<void> on_room_destroyed(RoomInfo r) override {
    lines.push_back("destroyed " + r.id);
    co_return;
  }
  asio::awaitable<void> on_user_joined(RoomInfo r, RoomUserInfo u) override {
    lines.push_back("joined " + r.id + " " + u.id);
    co_return;
  }
  asio::awaitable<void> on_user_left(RoomInfo r, RoomUserInfo u) override {
    // The count comes from the room snapshot handed to the callback, so the line tells whether it
    // was taken before or after the removal: with a and b inside and b leaving, members=1 means
    // after.
    lines.push_back(fmt::format("left {} {} members={}", r.id, u.id, r.user_count));
    co_return;
  }
  // The message text stays unnamed and out of the journal, so tests compare the room and the
  // sender but not the content.
  asio::awaitable<void> on_room_message(RoomInfo r, RoomUserInfo u, std::string) override {
    lines.push_back("message " + r.id + " " + u.id);
    co_return;
  }
  // A plain vector without a lock: read it once the fixture's context has settled, not while
  // callbacks may still be running.
  std::vector<std::string> lines;
};

// One service with a journal for meeting rooms and another for live rooms, so a callback sent to
// the wrong type shows up as a line in the other journal. io is declared first and therefore
// destroyed last, after the service that was given its executor.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<RoomService> svc;
  std::shared_ptr<Journal> meeting = std::make_shared<Journal>();
  std::shared_ptr<Journal> live = std::make_shared<Journal>();
  explicit Fixture(RoomSettings s = {}) {
    svc = RoomService::create(io.get_executor(), s, nullptr);
    svc->extensions().set(RoomType::Meeting, meeting);
    svc->extensions().set(RoomType::Live, live);
  }
  // A member as the join flow makes one.
  std::shared_ptr<RoomUser> join(const std::shared_ptr<Room>& room, const std::string& id) {
    // The id must be new to the room: add_user gives an empty result for a member already inside,
    // and the result is dereferenced below without a check. With host_if_empty the first one to
    // join becomes host.
    auto added = room->add_user(id, id, "", RoleChoice::host_if_empty());
    svc->set_user_room(id, room->id());
    // The snapshot is taken after add_user, so the room info given to the plugins already includes
    // the new member.
    svc->notify_user_joined(room->type(), room->info_snapshot(), added->user->info());
    return added->user;
  }
};

// Each way out, followed by the connection's own end (which departs too): one departure each.
TEST(Departure, EveryWayOutRunsTheUserLeftCallbacksOnce) {
  // The fixture and room are passed in rather than captured, so one table of ways can be run
  // against a fresh service each time.
  struct Way {
    const char* name;
    std::function<void(Fixture&, const std::shared_ptr<Room>&)> leave;
  };
  const std::vector<Way> ways = {
      {"close", [](Fixture& f, const std::shared_ptr<Room>& r) { f.svc->depart(r, "b", Departure::Left); }},
      {"api kick", [](Fixture& f, const std::shared_ptr<Room>&) { EXPECT_TRUE(make_room_api(f.svc)->remove_user("m", "b")); }},
      {"ban", [](Fixture& f, const std::shared_ptr<Room>& r) {
         r->ban("b");
         f.svc->depart(r, "b", Departure::Banned);
       }},
      {"time-out", [](Fixture& f, const std::shared_ptr<Room>& r) {
         // The monotonic clock jumps 120 s while the wall clock stays real. Touching a at the new
         // time leaves it 0 s silent and b 120 s silent, so the pass removes b alone. This needs
         // the default ping timeout to be under 120 s.
         auto now = f.svc->now();
         f.svc->set_clock([now] { return now + std::chrono::seconds(120); }, [] { return std::chrono::system_clock::now(); });
         if (auto a = r->get_user("a")) a->touch(now + std::chrono::seconds(120));
         Clock::time_point idle = now;
         // True means the room goes on being watched: a is still inside, so only the member was
         // dropped and not the room.
         EXPECT_TRUE(run(f.io, f.svc->heartbeat_pass(r, idle)));
       }},
  };
  // A new fixture per way keeps the journals and the user-to-room map from carrying over between
  // cases.
  for (const auto& w : ways) {
    Fixture f;
    auto room = f.svc->get_or_create_room("m", RoomType::Meeting, true);
    f.join(room, "a");
    f.join(room, "b");
    // Settling here gets the created and joined callbacks out of the way before the departure, so
    // the order of the expected lines does not depend on how the work was interleaved.
    settle(f.io);
    w.leave(f, room);
    // False tells the caller that b had already departed. This result is what keeps a second
    // "left" line from appearing when the socket closes after a kick, ban or time-out.
    EXPECT_FALSE(f.svc->depart(room, "b", Departure::Left)) << w.name;  // the connection's end afterwards
    settle(f.io);
    EXPECT_EQ(f.meeting->lines, (std::vector<std::string>{"created m", "joined m a", "joined m b", "left m b members=1"}))
        << w.name;
    EXPECT_EQ(room->user_count(), 1u) << w.name;
    // Leaving must also clear the entry that join wrote with set_user_room, or the service would
    // go on placing b in this room.
    EXPECT_EQ(f.svc->user_room("b"), std::nullopt) << w.name;
    EXPECT_TRUE(f.live->lines.empty()) << w.name;  // a meeting room is none of the live set's business
  }
}

TEST(Departure, ARoomIsAnnouncedAtItsFirstJoinAndRetiredOnce) {
  RoomSettings s;
  // A short timeout lets a 3 s step of the test clock exceed it.
  s.ping_timeout = std::chrono::seconds(2);
  Fixture f(s);
  auto now = Clock::now();
  // now is captured by reference, so adding to the variable moves the service's time without any
  // sleeping.
  f.svc->set_clock([&now] { return now; }, [] { return std::chrono::system_clock::now(); });
  // A bare connection: a room for the core, nothing for the plugins, nothing to retire.
  auto bare = f.svc->get_or_create_room("bare", RoomType::Meeting, false);
  // idle holds the time from which the room counts as empty. After the step below it is 3 s old
  // against a 2 s timeout, so the pass returns false: the room is finished. No member ever joined
  // it, so neither "created" nor "destroyed" may be journalled.
  Clock::time_point idle = now;
  now += std::chrono::seconds(3);
  EXPECT_FALSE(run(f.io, f.svc->heartbeat_pass(bare, idle)));
  settle(f.io);
  EXPECT_TRUE(f.meeting->lines.empty());

  // Creating the room is not enough to announce it; the "created" line has to wait for the join
  // below.
  auto room = f.svc->get_or_create_room("m", RoomType::Meeting, false);
  settle(f.io);
  EXPECT_TRUE(f.meeting->lines.empty());
  auto a = f.join(room, "a");
  a->touch(now);
  f.svc->depart(room, "a", Departure::Left);
  // The idle time restarts at the departure. The first pass sees 0 s of emptiness and keeps the
  // room, the second sees 3 s and retires it, and the third finds nothing left to retire, so
  // "destroyed m" is written once.
  idle = now;
  EXPECT_TRUE(run(f.io, f.svc->heartbeat_pass(room, idle)));
  now += std::chrono::seconds(3);
  EXPECT_FALSE(run(f.io, f.svc->heartbeat_pass(room, idle)));
  EXPECT_FALSE(run(f.io, f.svc->heartbeat_pass(room, idle)));  // already gone: nothing more
  settle(f.io);
  EXPECT_EQ(f.meeting->lines,
            (std::vector<std::string>{"created m", "joined m a", "left m a members=0", "destroyed m"}));
  EXPECT_EQ(f.svc->find_room("m"), nullptr);
}

// The query of a connection names "live", the room it joins is a meeting: the meeting's set alone
// hears of the join, the message and the departure.
TEST(Departure, CallbacksGoToTheRoomsOwnTypeOnly) {
  Fixture f;
  // The room exists as a meeting before the connection arrives, so the type named in the query has
  // nothing left to decide.
  f.svc->get_or_create_room("m", RoomType::Meeting, false);
  auto handler = make_room_websocket_handler(f.svc);
  // Accepts and discards every frame. Returning true matters, because the handler should see a
  // working connection whose end comes from the receiver.
  struct Collect : sdk::http::WsSender {
    asio::awaitable<bool> send(WsMessage) override { co_return true; }
    bool try_send(WsMessage) override { return true; }
  };
  // Plays the scripted texts in order and then returns nullopt, which stands for the end of the
  // connection. No leave message is sent, so the departure in the journal comes from the handler's
  // own cleanup.
  struct Script : sdk::http::WsReceiver {
    std::vector<std::string> texts;
    asio::awaitable<std::optional<WsMessage>> recv() override {
      if (texts.empty()) co_return std::nullopt;
      auto t = texts.front();
      texts.erase(texts.begin());
      co_return WsMessage::text(t);
    }
  };
  auto in = std::make_shared<Script>();
  // The user id comes from the join payload. The gift frame is the one that yields "message m u";
  // the join yields "joined" and no message line.
  in->texts = {R"({"type":"join","room_id":"m","payload":{"user_id":"u"},"timestamp":"t"})",
               R"({"type":"gift","room_id":"m","timestamp":"t"})"};
  // The path "/m" loses its leading slash and gives room id "m", the room made above.
  run(f.io, handler->handle("/m", std::string("type=live"), {}, std::make_shared<Collect>(), in, {}));
  settle(f.io);
  EXPECT_EQ(f.meeting->lines, (std::vector<std::string>{"created m", "joined m u", "message m u", "left m u members=0"}));
  EXPECT_TRUE(f.live->lines.empty());
}

TEST(Snapshot, OpenAndWaitingLobbyCount) {
  asio::io_context io;
  Room room("r", RoomType::Meeting, 0, io.get_executor());
  // Three entries wait and one is then admitted, so the snapshot counts 3 - 1 = 2: an admitted
  // entry no longer counts as waiting.
  for (const char* id : {"w1", "w2", "w3"}) room.enter_lobby(LobbyEntry{id, id, LobbyStatus::Waiting, 1}, nullptr);
  room.admit_user("w1");
  auto s = room.info_snapshot();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.lobby_count, 2u);
  room.close();
  EXPECT_FALSE(room.info_snapshot().open);
}

TEST(Api, SetHostChangesNoOtherMembersRole) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto room = svc->get_or_create_room("r", RoomType::Meeting, false);
  // h enters an empty room and becomes host, while p enters third and does not, although both use
  // host_if_empty.
  room->add_user("h", "H", "", RoleChoice::host_if_empty());
  room->add_user("c", "C", "", RoleChoice::exactly(RoomRole::CoHost));
  room->add_user("p", "P", "", RoleChoice::host_if_empty());
  ASSERT_TRUE(make_room_api(svc)->set_host("r", "p"));
  // set_host moves host_id and raises p to Host, but h keeps the Host role. Two members can
  // therefore hold that role at once, and host_id is what names the current host.
  EXPECT_EQ(room->host_id(), std::optional<std::string>("p"));
  EXPECT_EQ(room->get_user("p")->role(), RoomRole::Host);
  EXPECT_EQ(room->get_user("h")->role(), RoomRole::Host);
  EXPECT_EQ(room->get_user("c")->role(), RoomRole::CoHost);
  EXPECT_FALSE(make_room_api(svc)->set_host("elsewhere", "p"));
}

TEST(Signal, FramesBeyondTheReadersBounds) {
  // Wraps depth opening and closing brackets in a valid envelope, so the text grows by two bytes
  // per level and nothing but depth or size can make it fail.
  auto nested = [](std::size_t depth) {
    return R"({"type":"chat","room_id":"d","timestamp":"t","payload":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  struct Case {
    std::string name, text, error;  // error empty: read
  };
  // Size is judged before depth: 30000 levels take about 60 KB, under the 64 KB limit, and fail on
  // recursion, while 200000 levels take about 400 KB and fail on size. A repeated envelope field
  // is refused, but repeated keys inside the payload are let through.
  const std::vector<Case> cases = {
      {"deep arrays", nested(30000), "recursion limit exceeded"},
      {"deep objects", R"({"type":"chat","room_id":"d","timestamp":"t","payload":)" + [] {
         std::string s;
         // Five bytes to open and one to close a level make 10000 levels about 60 KB, again under
         // the size limit, so the depth is what gets refused.
         for (int i = 0; i < 10000; ++i) s += R"({"a":)";
         s += "1";
         for (int i = 0; i < 10000; ++i) s += "}";
         return s;
       }() + "}", "recursion limit exceeded"},
      {"deep and large", nested(200000), "body too large"},
      {"within the depth", nested(120), ""},
      {"type twice", R"({"type":"chat","type":"get_moderation","room_id":"d","timestamp":"t"})", "duplicate field `type`"},
      {"payload keys twice are the payload's", R"({"type":"chat","room_id":"d","timestamp":"t","payload":{"a":1,"a":2}})", ""},
      {"too large", R"({"type":"chat","room_id":"d","timestamp":"t","payload":")" + std::string(kMaxSignalMessageBytes, 'x') + "\"}",
       "body too large"},
      {"trailing", R"({"type":"chat","room_id":"d","timestamp":"t"} x)", "trailing characters"},
      {"missing", R"({"room_id":"d","timestamp":"t"})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto r = SignalMessage::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      // Matched as a part of the error, which leaves room for details such as a position around
      // it.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(Verification, RepliesOfTheWrongShapeAreParseErrors) {
  // readable says whether the reply could be parsed at all, valid what it then said. A refusal is
  // readable with valid false, and the two must not be confused.
  struct Case {
    const char* body;
    bool readable;
    bool valid = false;
    std::optional<std::string> name = std::nullopt;
    std::optional<RoomRole> role = std::nullopt;
  };
  // A role text that is not known leaves the role empty, while a role of another JSON type makes
  // the whole reply unreadable. A refused reply yields no name even if one was sent.
  const std::vector<Case> cases = {
      {R"({"valid":true})", true, true},
      {R"({"valid":true,"user_name":"Ann","role":"Co_Host","error":"x"})", true, true, "Ann", RoomRole::CoHost},
      {R"({"valid":true,"user_name":null,"role":"chief"})", true, true},
      {R"({"valid":false,"user_name":"Ann","error":"no"})", true, false},
      {R"({"valid":true,"user_name":5})", false},
      {R"({"valid":true,"role":1})", false},
      {R"({"valid":false,"error":[]})", false},
      {R"({"valid":"true"})", false},
      {R"({"user_name":"Ann"})", false},
      {R"({"valid":true,"valid":false})", false},
      {R"({"valid":true} [])", false},
      {R"([true])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = read_verify_reply(c.body);
    // Stops the test on a mismatch, since value() below needs a parsed reply.
    ASSERT_EQ(static_cast<bool>(r), c.readable) << c.body;
    if (!r) continue;
    EXPECT_EQ(r.value().valid, c.valid) << c.body;
    EXPECT_EQ(r.value().user_name, c.name) << c.body;
    EXPECT_EQ(r.value().role, c.role) << c.body;
  }
  EXPECT_EQ(read_verify_reply(R"({"valid":false,"error":"no"})").value().error, std::optional<std::string>("no"));
}

// A ping's down-stream list: only the others in the room, each once, at most the cap.
TEST(Ping, DownstreamEntriesOnlyForMembersAndCapped) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto room = svc->get_or_create_room("r", RoomType::Basic, false);
  for (int i = 0; i < 100; ++i) room->add_user(fmt::format("m{}", i), "M", "", RoleChoice::host_if_empty());
  // The list holds 302 entries: a stranger, the sender itself, m1 twice, 200 made-up ids and m2 to
  // m99. Distinct other members number 99, which is enough to fill the cap.
  json down = json::array();
  auto entry = [](const std::string& id) { return json{{"user_id", id}, {"rtt", 5}}; };
  down.push_back(entry("stranger"));
  down.push_back(entry("m0"));  // the pinging member itself
  down.push_back(entry("m1"));
  down.push_back(entry("m1"));
  // The made-up ids stand before m2 to m99 on purpose: if rejected entries used up the cap, the
  // real members behind them would never be reached.
  for (int i = 0; i < 200000 / 1000; ++i) down.push_back(entry(fmt::format("made-up-{}", i)));
  for (int i = 2; i < 100; ++i) down.push_back(entry(fmt::format("m{}", i)));
  const json payload{{"downstream", down}};
  svc->report_ping(room, "m0", reporting::ClientJoinInfo{}, &payload);
  // wait_idle(0) only polls, so the context is run in 5 ms slices, 50 at most. restart() is needed
  // because a context that has run out of work stays stopped.
  for (int i = 0; i < 50 && !svc->reporter()->wait_idle(std::chrono::milliseconds(0)); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  auto beats = svc->reporter()->store()->heartbeat_reports("r");
  ASSERT_EQ(beats.size(), 1u);
  const auto& got = beats[0].vec_down_stream_info;
  ASSERT_EQ(got.size(), reporting::kMaxDownstreamPerPing);
  EXPECT_EQ(got[0].str_user_id, "m1");
  for (const auto& d : got) EXPECT_TRUE(room->get_user(d.str_user_id) && d.str_user_id != "m0") << d.str_user_id;
}

// A member is credited only with its own stream: the host's stream in the same room, or a stream
// of the member's name in another room whose id merely contains this one's, is not its.
TEST(Ping, AMembersStreamIsItsOwn) {
  namespace ms = manager::stream;
  asio::io_context mio;
  // Without the guard, run() on the other thread could return before the manager has posted any
  // work.
  auto work = asio::make_work_guard(mio);
  ms::StreamManagerConfig mc;
  mc.publish_defaults = ms::publish_settings_from(0, 10000, 0, 10, 64, 32, 0);
  mc.delay_close_time = std::chrono::seconds(0);
  auto mgr = ms::StreamManager::create(mc, mio.get_executor(), nullptr, false);
  std::thread mt([&] { mio.run(); });
  {
    auto host_stream = mgr->publish("live/r1/host");
    // This path contains "live/r1" and ends in "u2", so a loose match on room or user would
    // wrongly credit it to u2 of room r1.
    auto other_room = mgr->publish("live/r10/u2");
    ASSERT_TRUE(host_stream && other_room);

    asio::io_context io;
    auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
    svc->set_stream_manager(mgr);
    auto room = svc->get_or_create_room("r1", RoomType::Basic, false);
    auto host = room->add_user("host", "H", "", RoleChoice::host_if_empty());
    auto u2 = room->add_user("u2", "U", "", RoleChoice::host_if_empty());
    // Both members claim to publish video. The flag alone must not earn a stream path; the manager
    // has to hold a stream for exactly this room and user.
    MediaState publishing;
    publishing.has_video = true;
    host->user->set_media(publishing);
    u2->user->set_media(publishing);
    // u2 pings first, which puts its report at index 0 below. No payload is passed, so the
    // down-stream entry found there comes from the streams themselves.
    svc->report_ping(room, "u2", reporting::ClientJoinInfo{}, nullptr);
    svc->report_ping(room, "host", reporting::ClientJoinInfo{}, nullptr);
    // Read before io has run, so the path is set within report_ping and not later by the report
    // writer.
    EXPECT_EQ(u2->user->stream_path(), std::nullopt);
    EXPECT_EQ(host->user->stream_path(), std::optional<std::string>("live/r1/host"));
    for (int i = 0; i < 50 && !svc->reporter()->wait_idle(std::chrono::milliseconds(0)); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    auto beats = svc->reporter()->store()->heartbeat_reports("r1");
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0].user_id, "u2");
    ASSERT_EQ(beats[0].vec_down_stream_info.size(), 1u);  // the host's stream, received
    EXPECT_EQ(beats[0].vec_down_stream_info[0].str_user_id, "host");
    EXPECT_TRUE(beats[1].vec_down_stream_info.empty());  // u2 publishes nothing of its own here
    room->close();
  }
  // The block above has released the streams and the service by now. The thread must be joined
  // before it goes out of scope, as destroying a joinable std::thread ends the process.
  mgr.reset();
  work.reset();
  mio.stop();
  mt.join();
}

// 500 members of 25 rooms leave within one moment, the writer busy elsewhere meanwhile: every
// leave report waits for its turn instead of being dropped.
TEST(Reports, ABurstOfDeparturesIsQueuedWhole) {
  asio::io_context io;  // not run until the burst is over
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  // 25 rooms times 20 members make 500 leave reports, with two counter flushes after each, all
  // handed over before the writer gets a turn.
  for (int r = 0; r < 25; ++r)
    for (int u = 0; u < 20; ++u) {
      auto report = reporting::LeaveRoomReport::make(fmt::format("r{}", r), fmt::format("u{}", u), {});
      svc->reporter()->send_leave_report(std::move(report), reporting::now_ms());
      svc->flush_kv(fmt::format("r{}", r), 500001, 500701);
      svc->flush_kv(fmt::format("r{}", r), 500001, 500701);
    }
  // Checked before io first runs, when the backlog is at its longest.
  EXPECT_EQ(svc->reporter()->dropped(), 0u);
  for (int i = 0; i < 400 && !svc->reporter()->wait_idle(std::chrono::milliseconds(0)); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(svc->reporter()->store()->leave_count(), 500u);
}

}  // namespace
}  // namespace ostrivel::room
