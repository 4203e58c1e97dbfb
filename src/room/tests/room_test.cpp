#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "room/api.hpp"
#include "room/connection.hpp"
#include "room/service.hpp"
#include "room/signal.hpp"

#include "io_support.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
using json = nlohmann::json;
using sdk::http::WsMessage;

using testing::run;

TEST(Request, RoomIdTypeAndDevice) {
  struct P {
    const char* path;
    const char* id;
  };
  for (auto c : {P{"/", "default"}, P{"", "default"}, P{"/r42", "r42"}, P{"//r42", "r42"}, P{"/a/b", "a/b"}})
    EXPECT_EQ(room_id_from_path(c.path), c.id) << c.path;

  struct Q {
    const char* query;
    RoomType type;
  };
  for (auto c : {Q{"type=live", RoomType::Live}, Q{"x=1&type=meeting", RoomType::Meeting},
                 Q{"type=live&type=chat", RoomType::Live}, Q{"type=customer%5Fservice", RoomType::CustomerService},
                 Q{"type=LIVE", RoomType::Basic}, Q{"", RoomType::Basic}, Q{"type=chat+", RoomType::Basic}})
    EXPECT_EQ(parse_room_type(c.query), c.type) << c.query;

  struct U {
    const char* ua;
    const char* device;
    const char* os;
  };
  for (auto c : {U{"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
                   "Safari/537.36 Edg/120.0",
                   "Edge", "Windows 10"},
                 U{"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                   "Version/17.0 Safari/605.1.15",
                   "Safari", "macOS 10.15.7"},
                 U{"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
                   "Gecko) Version/17.0 Safari/604.1",
                   "Safari", "macOS"},
                 U{"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Firefox/121.0", "Firefox", "Linux"},
                 U{"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
                   "Mobile Safari/537.36",
                   "Chrome", "Android"},
                 U{"curl/8.0", "Other", "Unknown OS"}}) {
    auto d = parse_user_agent(c.ua);
    EXPECT_EQ(d.device_name, c.device) << c.ua;
    EXPECT_EQ(d.os_version, c.os) << c.ua;
  }
  EXPECT_EQ(device_info_from_headers({{"USER-AGENT", "Firefox/1 Linux"}}).device_name, "Unknown");
  EXPECT_EQ(device_info_from_headers({{"user-agent", ""}}).os_version, "Unknown");
  EXPECT_EQ(device_info_from_headers({{"User-Agent", "Firefox/1 Linux"}}).device_name, "Firefox");
}

TEST(Signal, ReaderErrorsAndWriterForm) {
  struct C {
    const char* text;
    const char* error;  // empty: accepted
  };
  for (auto c : {C{R"({"type":"ping","room_id":"r","timestamp":"x"})", ""},
                 C{R"({"type":"chat","room_id":"r","payload":{}})", "missing field `timestamp`"},
                 C{R"({"room_id":"r"})", "missing field `type`"},
                 C{R"({"type":"chat","room_id":"r","timestamp":5})", "expected a string for `timestamp`"},
                 C{R"({"type":"a","room_id":"r","timestamp":"t","user_id":null,"payload":null,"other":[1]})", ""},
                 C{R"(["join","r","u",{"a":1},"t"])", ""},
                 C{R"(["join","r"])", "invalid length 2, expected struct SignalMessage with 5 elements"},
                 C{R"({"type":"a"} x)", "trailing characters"},
                 C{"ping ", "trailing characters"}}) {
    auto r = SignalMessage::parse(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
  auto nulls = SignalMessage::parse(R"({"type":"a","room_id":"r","timestamp":"t","user_id":null,"payload":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls.value().to_json(), R"({"type":"a","room_id":"r","timestamp":"t"})");

  SignalMessage m{"leave", "r1", "u1", json::parse(R"({"b":1,"a":"x"})"), "T"};
  EXPECT_EQ(m.to_json(), R"({"type":"leave","room_id":"r1","user_id":"u1","payload":{"a":"x","b":1},"timestamp":"T"})");

  using namespace std::chrono;
  const system_clock::time_point base{seconds(1740816930)};  // 2025-03-01T08:15:30Z
  EXPECT_EQ(rfc3339_utc(base), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(500)), "2025-03-01T08:15:30.500+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(123456)), "2025-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(123456789)), "2025-03-01T08:15:30.123456789+00:00");
}

TEST(Moderation, DecodeForms) {
  auto ok = moderation_from_value(json::parse("[true,false,false,true]"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value().allow_self_unmute && ok.value().host_only_recording);
  EXPECT_FALSE(ok.value().allow_screen_share || ok.value().allow_private_chat);
  struct C {
    const char* text;
    const char* error;
  };
  for (auto c : {C{R"({"allow_self_unmute":true,"allow_screen_share":true,"allow_private_chat":false})",
                   "missing field `host_only_recording`"},
                 C{R"({"allow_self_unmute":"true","allow_screen_share":true,"allow_private_chat":false,"host_only_recording":false})",
                   "invalid type"},
                 C{"[true,true,true]", "with 4 elements"}, C{"[true,true,true,true,true]", "fewer elements"},
                 C{"null", "invalid type"}})
    EXPECT_NE(moderation_from_value(json::parse(c.text)).error().find(c.error), std::string::npos) << c.text;
  EXPECT_TRUE(moderation_from_value(json::parse(
      R"({"allow_self_unmute":true,"allow_screen_share":true,"allow_private_chat":false,"host_only_recording":false,"x":1})")));
  EXPECT_EQ(moderation_value({true, true, false, false}).dump(),
            R"({"allow_private_chat":false,"allow_screen_share":true,"allow_self_unmute":true,"host_only_recording":false})");
}

TEST(Settings, FromConfigAndHelpers) {
  config::RoomConfig c;
  c.ping_interval = 0;
  c.ping_timeout = 7;
  c.private_rooms = {{"r2", "pw"}};
  c.verify_url = "http://user:secret@127.0.0.1:9/v?x=1";
  auto s = settings_from_config(c);
  EXPECT_EQ(s.ping_interval, std::chrono::seconds(30));
  EXPECT_EQ(s.ping_timeout, std::chrono::seconds(7));
  EXPECT_EQ(s.private_rooms.at("r2"), "pw");
  EXPECT_EQ(*s.verifier.url, "http://user:secret@127.0.0.1:9/v?x=1");
  EXPECT_TRUE(constant_time_equal("pw", "pw"));
  for (auto other : {"pW", "p", "pww", ""}) EXPECT_FALSE(constant_time_equal("pw", other)) << other;

  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), s, nullptr);
  EXPECT_EQ(svc->check_private_password("r2", std::string("pw")), std::optional<bool>(true));
  EXPECT_EQ(svc->check_private_password("r2", std::string("nope")), std::optional<bool>(false));
  EXPECT_EQ(svc->check_private_password("r2", std::nullopt), std::optional<bool>(false));
  EXPECT_EQ(svc->check_private_password("r1", std::nullopt), std::nullopt);
}

TEST(Room, JoinRulesAreOneStep) {
  asio::io_context io;
  // Concurrent first joiners: one host; at the capacity limit exactly max_users get in.
  for (std::uint64_t cap : {0u, 5u}) {
    Room room("r", RoomType::Meeting, cap, io.get_executor());
    std::vector<std::thread> threads;
    std::atomic<int> hosts{0}, in{0};
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        auto a = room.add_user("u" + std::to_string(i), "n", "", RoleChoice::host_if_empty());
        if (!a) return;
        ++in;
        if (a->user->role() == RoomRole::Host) ++hosts;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(hosts, 1);
    EXPECT_EQ(in, cap ? 5 : 16);
    EXPECT_EQ(room.user_count(), static_cast<std::uint64_t>(in.load()));
  }
  Room room("r", RoomType::Basic, 0, io.get_executor());
  ASSERT_TRUE(room.add_user("a", "A", "", RoleChoice::exactly(RoomRole::Admin)));
  EXPECT_FALSE(room.add_user("a", "Other", "", RoleChoice::host_if_empty()));  // same id
  EXPECT_EQ(room.get_user("a")->name(), "A");
  EXPECT_EQ(room.remove_user("nobody"), nullptr);
  EXPECT_EQ(room.user_count(), 1u);
  room.set_locked(true);
  EXPECT_FALSE(room.add_user("b", "B", "", RoleChoice::host_if_empty()));
  room.set_locked(false);
  EXPECT_FALSE(room.is_idle());
  room.remove_user("a");
  EXPECT_TRUE(room.is_idle());
  room.ban("x");
  EXPECT_FALSE(room.is_idle());
}

TEST(Room, BroadcastSharesOneTextAndQueuesAreBounded) {
  asio::io_context io;
  Room room("r", RoomType::Basic, 0, io.get_executor());
  auto a = room.add_user("a", "A", "", RoleChoice::host_if_empty());
  auto b = room.add_user("b", "B", "", RoleChoice::host_if_empty());
  room.broadcast_except(std::string("b"), "hello");
  room.broadcast_except(std::nullopt, "all");
  std::vector<WsMessage> got_a, got_b;
  auto drain = [](MemberQueue& q, std::vector<WsMessage>& out) {
    while (q.try_receive([&](boost::system::error_code, WsMessage m) { out.push_back(std::move(m)); })) {
    }
  };
  drain(*a->queue, got_a);
  drain(*b->queue, got_b);
  ASSERT_EQ(got_a.size(), 2u);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_a[0].data, "hello");
  EXPECT_TRUE(got_a[1].data.shares_with(got_b[0].data));  // one allocation for every member

  for (int i = 0; i < 300; ++i) room.broadcast_except(std::nullopt, "x");
  got_a.clear();
  drain(*a->queue, got_a);
  EXPECT_EQ(got_a.size(), kMemberQueueCapacity);
  // Removal queues exactly one close request.
  room.remove_user("a");
  got_a.clear();
  drain(*a->queue, got_a);
  ASSERT_EQ(got_a.size(), 1u);
  EXPECT_EQ(got_a[0].kind, WsMessage::Kind::Close);
}

class FullOnceSender : public sdk::http::WsSender {
 public:
  asio::awaitable<bool> send(WsMessage m) override { co_return try_send(std::move(m)); }
  bool try_send(WsMessage m) override {
    if (refuse_next) {
      refuse_next = false;
      return false;
    }
    sent.push_back(std::move(m));
    return true;
  }
  bool refuse_next = true;
  std::vector<WsMessage> sent;
};

TEST(Forwarder, DropsWhatDoesNotFitAndEndsAfterClose) {
  asio::io_context io;
  auto q = std::make_shared<MemberQueue>(io.get_executor(), 8);
  auto out = std::make_shared<FullOnceSender>();
  for (auto t : {"lost", "kept"}) q->try_send(boost::system::error_code{}, WsMessage::text(t));
  q->try_send(boost::system::error_code{}, WsMessage::close());
  q->try_send(boost::system::error_code{}, WsMessage::text("after close"));
  run(io, forward_room_user_messages(q, out));
  ASSERT_EQ(out->sent.size(), 2u);
  EXPECT_EQ(out->sent[0].data, "kept");
  EXPECT_EQ(out->sent[1].kind, WsMessage::Kind::Close);
}

// Session writes as calls, for the bookkeeping rules.
class RecordingStore : public SessionStore {
 public:
  RecordingStore() : SessionStore(nullptr) {}
  asio::awaitable<void> start(std::string sid, std::string room, std::string type, std::int64_t,
                              reporting::StayProbe) override {
    calls.push_back("start " + sid + " " + room + " " + type);
    co_return;
  }
  asio::awaitable<void> update_peak(std::string sid, std::uint32_t peak, std::uint32_t total) override {
    calls.push_back(fmt::format("peak {} {} {}", sid, peak, total));
    co_return;
  }
  asio::awaitable<void> end(std::string sid, std::uint64_t) override {
    calls.push_back("end " + sid);
    co_return;
  }
  asio::awaitable<std::vector<std::string>> open_sessions(std::string, std::uint64_t) override {
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> calls;
};

struct Clocked {
  asio::io_context io;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RoomService> svc;
  Clock::time_point mono = Clock::now();
  explicit Clocked(RoomSettings s = {}) {
    svc = RoomService::create(io.get_executor(), s, store);
    svc->set_clock([this] { return mono; },
                   [] { return std::chrono::system_clock::time_point{std::chrono::milliseconds(1700000000123)}; });
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(Sessions, JoinLeaveAndForcedEnd) {
  Clocked c;
  auto room = c.svc->get_or_create_room("r1", RoomType::Meeting, true);
  room->add_user("a", "A", "", RoleChoice::host_if_empty());
  EXPECT_TRUE(c.svc->on_user_join_session("r1", "a", 1));
  c.settle();
  EXPECT_EQ(c.svc->session_id("r1"), std::optional<std::string>("r1-1700000000123"));
  room->add_user("b", "B", "", RoleChoice::host_if_empty());
  EXPECT_TRUE(c.svc->on_user_join_session("r1", "b", 2));
  room->remove_user("b");
  c.svc->on_user_leave_session("r1", "b", 1);
  room->remove_user("a");
  c.svc->on_user_leave_session("r1", "a", 0);
  c.settle();
  EXPECT_EQ(c.store->calls, (std::vector<std::string>{"start r1-1700000000123 r1 meeting", "peak r1-1700000000123 1 1",
                                                      "peak r1-1700000000123 2 2", "peak r1-1700000000123 1 1",
                                                      "end r1-1700000000123"}));
  EXPECT_EQ(c.svc->session_id("r1"), std::nullopt);
  c.store->calls.clear();
  c.svc->force_end_session("r1");  // nothing open: nothing written
  c.settle();
  EXPECT_TRUE(c.store->calls.empty());
}

TEST(Heartbeat, SilentMembersLeaveAndIdleRoomsGo) {
  RoomSettings s;
  s.ping_timeout = std::chrono::seconds(2);
  Clocked c(s);
  auto room = c.svc->get_or_create_room("r1", RoomType::Chat, false);
  auto a = room->add_user("a", "A", "", RoleChoice::host_if_empty());
  auto b = room->add_user("b", "B", "", RoleChoice::host_if_empty());
  c.svc->set_user_room("b", "r1");
  a->user->touch(c.mono);
  b->user->touch(c.mono);
  Clock::time_point idle = c.mono;
  c.mono += std::chrono::seconds(2);  // exactly the time-out: stays
  EXPECT_TRUE(run(c.io, c.svc->heartbeat_pass(room, idle)));
  EXPECT_EQ(room->user_count(), 2u);
  a->user->touch(c.mono);
  c.mono += std::chrono::seconds(1) + std::chrono::milliseconds(1);
  EXPECT_TRUE(run(c.io, c.svc->heartbeat_pass(room, idle)));
  EXPECT_EQ(room->user_count(), 1u);
  EXPECT_EQ(room->get_user("b"), nullptr);
  EXPECT_EQ(c.svc->user_room("b"), std::nullopt);
  std::vector<std::string> texts;
  while (a->queue->try_receive([&](boost::system::error_code, WsMessage m) { texts.push_back(m.data.to_string()); })) {
  }
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"room_id":"r1","type":"user_timeout","user_id":"b"})"}));

  // Empty and unheld: kept for the time-out, then gone from the service.
  room->remove_user("a");
  c.mono += std::chrono::seconds(1);
  EXPECT_TRUE(run(c.io, c.svc->heartbeat_pass(room, idle)));
  c.mono += std::chrono::seconds(1);
  EXPECT_TRUE(run(c.io, c.svc->heartbeat_pass(room, idle)));
  EXPECT_EQ(c.svc->find_room("r1"), room);
  c.mono += std::chrono::seconds(2);
  EXPECT_FALSE(run(c.io, c.svc->heartbeat_pass(room, idle)));
  EXPECT_EQ(c.svc->find_room("r1"), nullptr);
  EXPECT_FALSE(room->open());
}

class CountingCallbacks : public sdk::RoomCallbacks {
 public:
  asio::awaitable<void> on_room_created(RoomInfo) override {
    ++created;
    co_return;
  }
  asio::awaitable<void> on_user_joined(RoomInfo, RoomUserInfo u) override {
    joined.push_back(u.id);
    co_return;
  }
  asio::awaitable<void> on_user_left(RoomInfo, RoomUserInfo u) override {
    left.push_back(u.id);
    co_return;
  }
  asio::awaitable<void> on_room_message(RoomInfo, RoomUserInfo u, std::string raw) override {
    messages.push_back(u.id + " " + json::parse(raw)["type"].get<std::string>());
    co_return;
  }
  std::atomic<int> created{0};
  std::vector<std::string> joined, left, messages;
};

TEST(Service, OneRoomPerIdAndCallbacksPerType) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto meeting = std::make_shared<CountingCallbacks>();
  auto live = std::make_shared<CountingCallbacks>();
  svc->extensions().set(RoomType::Meeting, meeting);
  svc->extensions().set(RoomType::Live, live);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Room>> got(12);
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] { got[i] = svc->get_or_create_room("same", RoomType::Meeting, true); });
  for (auto& t : threads) t.join();
  for (auto& r : got) EXPECT_EQ(r, got[0]);
  EXPECT_EQ(svc->get_or_create_room("same", RoomType::Live, false)->type(), RoomType::Meeting);
  RoomUserInfo u;
  u.id = "u1";
  svc->notify_user_joined(RoomType::Meeting, got[0]->info_snapshot(), u);
  svc->notify_user_joined(RoomType::Chat, got[0]->info_snapshot(), u);  // nobody registered
  io.poll();
  EXPECT_EQ(meeting->created, 1);
  EXPECT_EQ(live->created, 0);
  EXPECT_EQ(meeting->joined, std::vector<std::string>{"u1"});
  EXPECT_TRUE(live->joined.empty());
  EXPECT_EQ(svc->room_count(), 1u);
}

// A room's joined, left and message callbacks wait until its room-created callback has ended,
// even when that callback suspends and the joins were notified first.
class SlowCreated : public sdk::RoomCallbacks {
 public:
  asio::awaitable<void> on_room_created(RoomInfo) override {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    created = true;
  }
  asio::awaitable<void> on_user_joined(RoomInfo, RoomUserInfo u) override {
    seen.push_back(u.id + (created ? " after" : " before"));
    co_return;
  }
  asio::awaitable<void> on_user_left(RoomInfo, RoomUserInfo u) override {
    seen.push_back(u.id + " left" + (created ? " after" : " before"));
    co_return;
  }
  bool created = false;
  std::vector<std::string> seen;
};

TEST(Service, RoomCreatedEndsBeforeTheRoomsOtherCallbacks) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto cb = std::make_shared<SlowCreated>();
  svc->extensions().set(RoomType::CustomerService, cb);
  auto room = svc->get_or_create_room("cs", RoomType::CustomerService, true);
  RoomUserInfo a, b;
  a.id = "a";
  b.id = "b";
  svc->notify_user_joined(RoomType::CustomerService, room->info_snapshot(), a);
  svc->notify_user_joined(RoomType::CustomerService, room->info_snapshot(), b);
  svc->notify_user_left(RoomType::CustomerService, room->info_snapshot(), b);
  io.run_for(std::chrono::milliseconds(300));
  ASSERT_EQ(cb->seen.size(), 3u);
  for (const auto& s : cb->seen) EXPECT_TRUE(s.ends_with(" after")) << s;
  // Once the gate is open, later callbacks run at once.
  svc->notify_user_joined(RoomType::CustomerService, room->info_snapshot(), a);
  io.restart();
  io.poll();
  EXPECT_EQ(cb->seen.size(), 4u);
}

}  // namespace
}  // namespace ostrivel::room

namespace ostrivel::room {
namespace {

class ScriptedReceiver : public sdk::http::WsReceiver {
 public:
  explicit ScriptedReceiver(std::vector<std::string> texts) {
    for (auto& t : texts) msgs.push_back(WsMessage::text(std::move(t)));
  }
  asio::awaitable<std::optional<WsMessage>> recv() override {
    if (msgs.empty()) co_return std::nullopt;
    auto m = std::move(msgs.front());
    msgs.erase(msgs.begin());
    co_return m;
  }
  std::vector<WsMessage> msgs;
};

class CollectingSender : public sdk::http::WsSender {
 public:
  asio::awaitable<bool> send(WsMessage m) override { co_return try_send(std::move(m)); }
  bool try_send(WsMessage m) override {
    sent.push_back(std::move(m));
    return true;
  }
  // The JSON messages (pong and close as the texts "pong" / "<close>").
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m.kind == WsMessage::Kind::Close) out.push_back("<close>");
      else if (m.data == "pong") out.push_back("pong");
      else {
        auto j = json::parse(m.data.view());
        std::string k = j["type"];
        if (k == "error") k += ":" + j["payload"].value("type", j["payload"].value("message", ""));
        out.push_back(k);
      }
    }
    return out;
  }
  std::vector<WsMessage> sent;
};

std::string join_text(const std::string& payload) {
  return R"({"type":"join","room_id":"","timestamp":"t")" + (payload.empty() ? "" : ",\"payload\":" + payload) + "}";
}

TEST(Join, OutcomesOfTheJoinFlow) {
  struct Case {
    const char* name;
    std::string payload;
    std::function<void(RoomService&, Room&)> prepare;
    std::vector<std::string> expect;  // what the joining connection receives
  };
  std::shared_ptr<MemberQueue> member_queue;
  auto member = [&member_queue](Room& r) { member_queue = r.add_user("m", "M", "", RoleChoice::host_if_empty())->queue; };
  std::vector<Case> cases = {
      {"plain", R"({"user_id":"u1"})", nullptr, {"room_update", "pong"}},
      {"banned", R"({"user_id":"u1"})", [](RoomService&, Room& r) { r.ban("u1"); }, {"error:banned"}},
      {"elsewhere", R"({"user_id":"u1"})", [](RoomService& s, Room&) { s.set_user_room("u1", "rX"); },
       {"error:You are already in room rX"}},
      {"full", R"({"user_id":"u1"})", [&](RoomService&, Room& r) { member(r); r.set_locked(true); },
       {"error:Failed to join room", "pong"}},
      {"lobby", R"({"user_id":"u1"})", [&](RoomService&, Room& r) { member(r); r.set_lobby_enabled(true); },
       {"waiting_in_lobby", "pong"}},
      {"lobby first user", R"({"user_id":"u1"})", [](RoomService&, Room& r) { r.set_lobby_enabled(true); },
       {"room_update", "pong"}},
      {"private", R"({"user_id":"u1","password":"bad"})", nullptr, {"error:invalid_password", "<close>"}},
      {"private ok", R"({"user_id":"u1","password":"pw"})", nullptr, {"room_update", "pong"}},
  };
  for (auto& c : cases) {
    asio::io_context io;
    RoomSettings s;
    s.private_rooms = {{"private", "pw"}, {"private ok", "pw"}};
    auto svc = RoomService::create(io.get_executor(), s, nullptr);
    auto room = svc->get_or_create_room(c.name, RoomType::Basic, false);
    if (c.prepare) c.prepare(*svc, *room);
    auto handler = make_room_websocket_handler(svc);
    auto out = std::make_shared<CollectingSender>();
    auto in = std::make_shared<ScriptedReceiver>(std::vector<std::string>{join_text(c.payload), "ping"});
    run(io, handler->handle(std::string("/") + c.name, std::nullopt, {}, out, in, {}));
    // The member's forwarder may still pass on the close of the departure: only the prefix counts.
    auto got = out->kinds();
    if (got.size() == c.expect.size() + 1 && got.back() == "<close>") got.pop_back();
    EXPECT_EQ(got, c.expect) << c.name;
    if (std::string(c.name) == "lobby") {
      // The member hears of the waiting user and, once the connection ends, of its departure; the
      // lobby entry goes with the connection.
      EXPECT_EQ(room->lobby_status("u1"), std::nullopt);
      std::vector<std::string> heard;
      while (member_queue->try_receive([&](boost::system::error_code, WsMessage m) {
        auto j = json::parse(m.data.view());
        heard.push_back(j["type"].get<std::string>() + ":" + j["payload"].value("action", ""));
      })) {
      }
      EXPECT_EQ(heard, (std::vector<std::string>{"lobby_update:waiting", "leave:"}));
      EXPECT_EQ(room->user_count(), 1u);
    }
    if (std::string(c.name) != "elsewhere") {
      EXPECT_EQ(svc->user_room("u1"), std::nullopt) << c.name;
    }
    member_queue.reset();  // a channel must not outlive its io_context
  }
}

TEST(Join, IdentityFromThePayload) {
  struct Case {
    std::string payload;
    std::string id_prefix;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{"", "user-", ""},
                                         {R"({"user_id":""})", "user-", ""},
                                         {R"("text")", "anonymous", "anonymous"},
                                         {R"({"user_id":5})", "anonymous", "anonymous"},
                                         {R"({"user_id":"u9","user_name":7})", "u9", "u9"},
                                         {R"({"user_id":"u9","user_name":"Nine"})", "u9", "Nine"}}) {
    asio::io_context io;
    auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
    auto out = std::make_shared<CollectingSender>();
    auto in = std::make_shared<ScriptedReceiver>(std::vector<std::string>{join_text(c.payload)});
    run(io, make_room_websocket_handler(svc)->handle("/r", std::nullopt, {}, out, in, {}));
    ASSERT_FALSE(out->sent.empty()) << c.payload;
    auto j = json::parse(out->sent[0].data.view());
    ASSERT_EQ(j["type"], "room_update") << c.payload;
    auto e = j["payload"]["users"][0];
    std::string id = e["userId"];
    EXPECT_EQ(id.rfind(c.id_prefix, 0), 0u) << c.payload << " " << id;
    if (c.id_prefix == "user-") {
      EXPECT_EQ(id.size(), 13u) << id;
    }
    EXPECT_EQ(e["userName"], c.name) << c.payload;
    EXPECT_EQ(e["role"], "host");
  }
}

// A set hears only of rooms of its own type: the live set nothing of a meeting room.
TEST(Join, CallbacksOfTheRoomsOwnTypeOnly) {
  struct Case {
    const char* query;
    int meeting_calls;  // per event
    int live_calls;
  };
  for (auto c : {Case{"type=meeting", 1, 0}, Case{"type=live", 0, 1}}) {
    asio::io_context io;
    auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
    auto meeting = std::make_shared<CountingCallbacks>();
    auto live = std::make_shared<CountingCallbacks>();
    svc->extensions().set(RoomType::Meeting, meeting);
    svc->extensions().set(RoomType::Live, live);
    auto out = std::make_shared<CollectingSender>();
    auto in = std::make_shared<ScriptedReceiver>(std::vector<std::string>{
        join_text(R"({"user_id":"u1"})"), R"({"type":"custom","room_id":"","timestamp":"t"})",
        R"({"type":"chat","room_id":"","timestamp":"t"})"});
    run(io, make_room_websocket_handler(svc)->handle("/r", std::string(c.query), {}, out, in, {}));
    io.restart();
    io.poll();
    for (auto& [cb, n] : {std::pair{meeting, c.meeting_calls}, std::pair{live, c.live_calls}}) {
      EXPECT_EQ(cb->joined.size(), static_cast<std::size_t>(n)) << c.query;
      EXPECT_EQ(cb->left.size(), static_cast<std::size_t>(n)) << c.query;
      EXPECT_EQ(cb->messages, std::vector<std::string>(n, "u1 custom")) << c.query;  // "chat" is no extension message
    }
  }
}

// The member cap a room type registers with its callbacks holds in the join step of that type's
// rooms, together with the server-wide limit (the tighter one wins).
TEST(Join, TypeCapFromTheRegistrationRefusesJoinsOverIt) {
  struct Case {
    std::uint64_t server_limit;
    std::uint64_t type_cap;
    RoomType type;
    std::size_t admitted;  // of 4 members
  };
  for (auto c : {Case{0, 2, RoomType::Meeting, 2}, Case{3, 2, RoomType::Meeting, 2}, Case{1, 2, RoomType::Meeting, 1},
                 Case{0, 0, RoomType::Meeting, 4}, Case{0, 2, RoomType::Basic, 4}}) {
    asio::io_context io;
    RoomSettings s;
    s.max_users_per_room = c.server_limit;
    auto svc = RoomService::create(io.get_executor(), s, nullptr);
    run(io, make_room_api(svc)->register_callbacks(RoomType::Meeting, std::make_shared<CountingCallbacks>(), c.type_cap));
    auto room = svc->get_or_create_room("m", c.type, false);
    std::size_t in = 0;
    JoinRefusal why = JoinRefusal::Closed;
    for (int i = 0; i < 4; ++i)
      if (room->add_user("u" + std::to_string(i), "n", "", RoleChoice::host_if_empty(), &why)) ++in;
    EXPECT_EQ(in, c.admitted) << c.server_limit << "/" << c.type_cap;
    if (in < 4) {
      EXPECT_EQ(why, JoinRefusal::Full) << c.server_limit << "/" << c.type_cap;
    }
    room->set_locked(true);
    EXPECT_FALSE(room->add_user("late", "n", "", RoleChoice::host_if_empty(), &why));
    EXPECT_EQ(why, in < 4 ? JoinRefusal::Full : JoinRefusal::Locked);
    room->close();
    io.restart();
    io.poll();
  }
  // Over the cap, the joining connection is told the room is full, with its cap, and is not listed.
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  run(io, make_room_api(svc)->register_callbacks(RoomType::Meeting, std::make_shared<CountingCallbacks>(), 1));
  auto room = svc->get_or_create_room("m", RoomType::Meeting, false);
  auto first = room->add_user("m1", "M", "", RoleChoice::host_if_empty());
  ASSERT_TRUE(first);
  auto out = std::make_shared<CollectingSender>();
  auto in = std::make_shared<ScriptedReceiver>(std::vector<std::string>{join_text(R"({"user_id":"u1"})")});
  run(io, make_room_websocket_handler(svc)->handle("/m", std::string("type=meeting"), {}, out, in, {}));
  ASSERT_FALSE(out->kinds().empty());
  EXPECT_EQ(out->kinds()[0], "error:Room is full (1 member)");
  EXPECT_EQ(room->user_count(), 1u);
  EXPECT_EQ(svc->user_room("u1"), std::nullopt);
  first.reset();
  room->close();
  io.restart();
  io.poll();
}

TEST(Lobby, EntriesKeepTheirDecision) {
  asio::io_context io;
  Room room("r", RoomType::Meeting, 0, io.get_executor());
  EXPECT_FALSE(room.admit_user("w"));
  room.enter_lobby(LobbyEntry{"w", "W", LobbyStatus::Waiting, 1}, nullptr);
  room.enter_lobby(LobbyEntry{"v", "V", LobbyStatus::Waiting, 1}, nullptr);
  EXPECT_TRUE(room.reject_user("w"));
  EXPECT_EQ(room.lobby_users().size(), 1u);
  EXPECT_EQ(room.lobby_status("w"), std::optional<LobbyStatus>(LobbyStatus::Rejected));
  EXPECT_TRUE(room.admit_user("w"));
  EXPECT_TRUE(room.remove_from_lobby("w"));
  EXPECT_FALSE(room.remove_from_lobby("w"));
  EXPECT_FALSE(room.is_idle());
}

}  // namespace
}  // namespace ostrivel::room

namespace ostrivel::room {
namespace {

// Without a database the reports of a connection land in the service's in-memory store: one
// heartbeat per ping of the joined member (the client's figures merged in), one leave report per
// stay although both the "leave" message and the end of the connection finish it, and counters.
TEST(Reports, PingsAndOneLeaveReportOfAConnection) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto handler = make_room_websocket_handler(svc);
  auto out = std::make_shared<CollectingSender>();
  const std::string ping =
      R"({"type":"ping","room_id":"r","payload":{"upstream":{"rtt":40,"audio_volume":0.8}},"timestamp":"t"})";
  auto in = std::make_shared<ScriptedReceiver>(std::vector<std::string>{
      "ping", join_text(R"({"user_id":"u1","sdk_version":" 2.0 "})"), "ping", ping,
      R"({"type":"leave","room_id":"r","timestamp":"t"})"});
  run(io, handler->handle("/r", std::nullopt, {}, out, in, {}));
  for (int i = 0; i < 50 && !svc->reporter()->wait_idle(std::chrono::milliseconds(0)); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  io.restart();
  io.poll();
  const auto& store = *svc->reporter()->store();
  auto beats = store.heartbeat_reports("r");
  ASSERT_EQ(beats.size(), 2u);  // the ping before the join reports nothing
  EXPECT_EQ(beats[0].str_sdk_version, "2.0");
  EXPECT_EQ(beats[0].msg_up_stream_info.msg_network_status.uint32_rtt, 0u);
  EXPECT_EQ(beats[1].msg_up_stream_info.msg_network_status.uint32_rtt, 40u);
  EXPECT_EQ(beats[1].msg_up_stream_info.audio->volume_level, 80u);
  auto leaves = store.leave_reports("r");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_GT(leaves[0].uint64_end_time, 0u);
  EXPECT_EQ(leaves[0].msg_client_join_info.str_sdk_version, " 2.0 ");
  EXPECT_EQ(store.kv_count(), 3u);  // two pings and the leave message; the end does not count it again
  EXPECT_EQ(svc->reporter()->dropped(), 0u);
}

// A room-created callback that takes its time: the joins and messages of its room wait for it.
class SlowCreation : public sdk::RoomCallbacks {
 public:
  explicit SlowCreation(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> on_room_created(RoomInfo room) override {
    order.push_back("created:" + room.id);
    asio::steady_timer t(ex_, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    order.push_back("created-done:" + room.id);
  }
  asio::awaitable<void> on_user_joined(RoomInfo room, RoomUserInfo u) override {
    order.push_back("joined:" + u.id);
    co_return;
  }
  asio::awaitable<void> on_room_message(RoomInfo, RoomUserInfo u, std::string raw) override {
    order.push_back("message:" + raw);
    co_return;
  }
  std::vector<std::string> order;

 private:
  asio::any_io_executor ex_;
};

TEST(Service, RoomCreatedCallbackFinishesBeforeTheRoomsOtherCallbacks) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto cb = std::make_shared<SlowCreation>(io.get_executor());
  svc->extensions().set(RoomType::Meeting, cb);
  auto room = svc->get_or_create_room("m1", RoomType::Meeting, true);
  RoomUserInfo u;
  u.id = "u1";
  svc->notify_user_joined(RoomType::Meeting, room->info_snapshot(), u);
  svc->notify_message(RoomType::Meeting, room->info_snapshot(), u, "x");
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(cb->order, (std::vector<std::string>{"created:m1", "created-done:m1", "joined:u1", "message:x"}));
  // Once created, a room's callbacks run at once again.
  svc->notify_user_joined(RoomType::Meeting, room->info_snapshot(), u);
  io.restart();
  io.poll();
  EXPECT_EQ(cb->order.back(), "joined:u1");
}

}  // namespace
}  // namespace ostrivel::room

namespace ostrivel::room {
namespace {

// Connections from one address with one bad message each write its warning once, whatever their
// number; the connection that wrote it counts its own later ones; another address has its own.
TEST(Signal, ParseFailuresAreWrittenOncePerAddress) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  ostrivel::testing::LogCapture cap;
  auto one = [&](const char* ip, std::vector<std::string> texts) {
    auto out = std::make_shared<CollectingSender>();
    auto in = std::make_shared<ScriptedReceiver>(std::move(texts));
    run(io, make_room_websocket_handler(svc)->handle("/r", std::nullopt, {}, out, in,
                                                     sdk::http::SocketAddr{ip, 40000}));
  };
  one("127.0.0.7", {"{bad", "{bad"});
  for (int i = 0; i < 20; ++i) one("127.0.0.7", {"{bad"});
  one("127.0.0.8", {"{bad"});
  EXPECT_EQ(cap.count("Failed to parse signal message: "), 3u);  // .7, its own repeat counted, .8
  EXPECT_EQ(cap.count("Failed to parse signal message: ... (repeated 1 more times)"), 1u);
}

}  // namespace
}  // namespace ostrivel::room
