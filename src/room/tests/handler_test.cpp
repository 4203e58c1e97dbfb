// The members' message handlers on a context of their own: what each one changes, who hears of it,
// and what a sender without the right role, a join or a clean payload gets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "room/handler/message_handler.hpp"
#include "room/handler/sent_reports.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
using json = nlohmann::json;
using sdk::http::WsMessage;

// Stands in for a connection's sender. Only text frames are kept; others are accepted and
// forgotten, so the counts in the tests are counts of JSON messages.
class Outbox : public sdk::http::WsSender {
 public:
  bool try_send(WsMessage m) override {
    // The view is copied into a string because the message it points into ends with this call.
    if (m.kind == WsMessage::Kind::Text) texts.emplace_back(m.data.view());
    return true;
  }
  boost::asio::awaitable<bool> send(WsMessage m) override { co_return try_send(std::move(m)); }
  std::deque<std::string> texts;
};

// A member hears through two paths: replies go straight to out through ctx.sender, while room
// messages arrive in the queue that add_user returned. One who has not joined has no queue, so the
// pointer stays null.
struct Member {
  ConnectionContext ctx;
  std::shared_ptr<Outbox> out = std::make_shared<Outbox>();
  std::shared_ptr<MemberQueue> queue;

  // What reached this member: its own replies and the room's messages, parsed, in order.
  std::vector<json> take() {
    std::vector<json> v;
    // Replies are put before the queued room messages. Order holds within each of the two sources,
    // but says nothing about which source spoke first.
    for (auto& t : out->texts) v.push_back(json::parse(t));
    // Emptied on each call, so a take() shows what arrived since the last one and also serves to
    // discard earlier traffic.
    out->texts.clear();
    if (queue)
      while (true) {
        std::optional<WsMessage> got;
        // The handler fills got only if a message is waiting. An untouched got therefore means the
        // queue is empty and ends the loop.
        queue->try_receive([&](boost::system::error_code, WsMessage m) { got = std::move(m); });
        if (!got) break;
        if (got->kind == WsMessage::Kind::Text) v.push_back(json::parse(std::string(got->data.view())));
      }
    return v;
  }
};

// The members are initialised in declaration order: the service needs io and the room needs the
// service, so keep them in this sequence.
struct RoomFixture {
  asio::io_context io;
  std::shared_ptr<RoomService> service = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  std::shared_ptr<Room> room = service->get_or_create_room("r1", RoomType::Meeting, false);
  Clock::time_point now = Clock::now();

  RoomFixture() {
    // The clock reads now through this, so tests move time by adding to f.now. The fixture must
    // stay at its address and not be copied or moved.
    service->set_clock([this] { return now; }, [] { return std::chrono::system_clock::now(); });
  }
  // With a role the member is added to the room and marked as joined. Without one the context
  // still names the room and service but joined is not set, which is how a connection looks before
  // its join.
  Member member(const std::string& id, std::optional<RoomRole> role) {
    Member m;
    m.ctx.user_id = id;
    m.ctx.user_name = id;
    m.ctx.room_id = "r1";
    m.ctx.room = room;
    m.ctx.service = service;
    m.ctx.sender = m.out;
    m.ctx.room_type = RoomType::Meeting;
    if (role) {
      auto added = room->add_user(id, id, "", RoleChoice::exactly(*role));
      EXPECT_TRUE(added);
      m.queue = added->queue;
      m.ctx.joined = true;
    }
    return m;
  }
  // The message names no user, so any sender id in a handler's output has to come from the
  // context.
  static SignalMessage msg(const std::string& type, std::optional<json> payload) {
    return SignalMessage::make(type, "r1", std::nullopt, std::move(payload));
  }
};

// A message without a type gives an empty string, which keeps the list the same length as the
// input.
std::vector<std::string> types(const std::vector<json>& v) {
  std::vector<std::string> out;
  for (const auto& j : v) out.push_back(j.value("type", ""));
  return out;
}

TEST(Actions, ParseFormsAndDiagnostics) {
  struct C {
    const char* payload;
    const char* diagnostic;  // nullptr: a parse failure
  };
  // Action names are case-sensitive, every field of an action is required, and unknown keys are
  // ignored. duration_secs must be a whole number that fits 32 bits: -1, 5.0 and 4294967296 (2^32)
  // all fail. The array form is the name followed by the fields in order.
  for (auto c : {C{R"({"action":"lock_room","locked":true})", "LockRoom { locked: true }"},
                 C{R"({"action":"start_recording","x":1})", "StartRecording"},
                 C{R"({"action":"LOCK_ROOM","locked":true})", nullptr},
                 C{R"({"action":"kick_user","user_id":"a"})", nullptr},
                 C{R"({"action":"chat_mute_user","user_id":"a","duration_secs":-1,"reason":""})", nullptr},
                 C{R"({"action":"chat_mute_user","user_id":"a","duration_secs":5.0,"reason":""})", nullptr},
                 C{R"({"action":"chat_mute_user","user_id":"a","duration_secs":4294967296,"reason":""})", nullptr},
                 C{R"({"action":"chat_mute_user","user_id":"a","duration_secs":60,"reason":"x"})",
                   R"(ChatMuteUser { user_id: "a", duration_secs: 60, reason: "x" })"},
                 C{R"(["ban_user","u","spam"])", R"(BanUser { user_id: "u", reason: "spam" })"},
                 C{R"(["ban_user","u"])", nullptr}, C{R"("lock_room")", nullptr}, C{R"({"locked":true})", nullptr}}) {
    auto r = parse_room_action(json::parse(c.payload));
    if (!c.diagnostic) {
      EXPECT_FALSE(r) << c.payload;
      continue;
    }
    ASSERT_TRUE(r) << c.payload << ": " << r.error();
    EXPECT_EQ(r.value().diagnostic(), c.diagnostic);
  }
  // The array form comes back as an object: true becomes muted and false becomes
  // allow_unmute_self. nlohmann sorts object keys, which gives the alphabetical order in the text.
  EXPECT_EQ(parse_room_action(json::parse(R"(["mute_all",true,false])")).value().echo().dump(),
            R"({"action":"mute_all","allow_unmute_self":false,"muted":true})");
}

TEST(Actions, PermissionRule) {
  struct C {
    const char* action;
    RoomRole role;
    bool allow_self_unmute, host_only_recording, mute_all, mute_all_allows;
    bool permitted;
  };
  using R = RoomRole;
  const char* unmute_self = R"({"action":"mute_user","user_id":"me","muted":false})";
  const char* mute_self = R"({"action":"mute_user","user_id":"me","muted":true})";
  // While mute-all is on, its own flag decides about unmuting oneself and allow_self_unmute is not
  // consulted: with the setting true but the flag false the answer is no. Muting oneself is
  // allowed in either case shown here for a participant, and a co-host may even kick the host or
  // make itself host.
  for (auto c : {C{R"({"action":"raise_hand","raised":true})", R::Audience, false, false, false, false, true},
                 C{R"({"action":"start_recording"})", R::Audience, false, false, false, false, true},
                 C{R"({"action":"start_recording"})", R::Audience, false, true, false, false, false},
                 C{R"({"action":"start_recording"})", R::CoHost, false, true, false, false, true},
                 C{mute_self, R::Participant, false, false, false, false, true},
                 C{unmute_self, R::Participant, false, false, false, false, false},
                 C{unmute_self, R::Participant, true, false, false, false, true},
                 C{unmute_self, R::Participant, false, false, true, true, true},
                 C{unmute_self, R::Participant, true, false, true, false, false},
                 C{R"({"action":"mute_user","user_id":"other","muted":true})", R::Participant, true, false, false, false, false},
                 C{R"({"action":"kick_user","user_id":"host","reason":""})", R::CoHost, false, false, false, false, true},
                 C{R"({"action":"lock_room","locked":true})", R::Participant, true, false, false, false, false},
                 C{R"({"action":"set_role","user_id":"me","role":"host"})", R::CoHost, false, false, false, false, true}}) {
    // Built anew for each row, so no flag carries over from the row before.
    PermissionInputs in;
    in.role = c.role;
    in.moderation.allow_self_unmute = c.allow_self_unmute;
    in.moderation.host_only_recording = c.host_only_recording;
    in.mute_all = c.mute_all;
    in.mute_all_allows_unmute_self = c.mute_all_allows;
    in.sender_id = "me";
    EXPECT_EQ(is_action_permitted(parse_room_action(json::parse(c.action)).value(), in), c.permitted)
        << c.action << " as " << role_log(c.role);
  }
  // Upper and lower case are treated alike, but the underscore is required and spaces are not
  // trimmed.
  for (auto [t, r] : {std::pair{"Host", R::Host}, std::pair{"HOST", R::Host}, std::pair{"co_host", R::CoHost}})
    EXPECT_EQ(role_from_text(t), r) << t;
  for (auto t : {"co-host", "moderator", " host", ""}) EXPECT_FALSE(role_from_text(t)) << t;
}

TEST(Actions, OutcomesReachTheWholeRoom) {
  RoomFixture f;
  auto host = f.member("host1", RoomRole::Host);
  auto view = f.member("viewer1", RoomRole::Participant);
  // A refused action is announced to the room and not just to its sender, so host and viewer each
  // get exactly one result, and the lock stays as it was.
  handle_execute_action(view.ctx, RoomFixture::msg("execute_action", json{{"action", "lock_room"}, {"locked", true}}));
  EXPECT_FALSE(f.room->locked());
  for (auto* m : {&host, &view}) {
    auto got = m->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "action_result");
    EXPECT_EQ(got[0]["payload"]["success"], false);
    // The reason is assembled from the sender's id, its role and the action's diagnostic text, so
    // a change to diagnostic() changes what clients receive.
    EXPECT_EQ(got[0]["payload"]["result"]["PermissionDenied"]["reason"],
              "User viewer1 with role Participant cannot execute action LockRoom { locked: true }");
  }
  struct C {
    json action;
    std::vector<std::string> seen;  // by the viewer
    bool success;
  };
  // The rows share one room and run in order, so each starts from what the last one left. Kicking
  // an absent user fails while banning one succeeds. After the fourth row viewer1 is the host, yet
  // host1 can still admit and ban in the last two.
  for (auto& c : std::vector<C>{
           {json{{"action", "lock_room"}, {"locked", true}}, {"room_lock_changed", "action_result"}, true},
           {json{{"action", "kick_user"}, {"user_id", "nobody"}, {"reason", ""}}, {"action_result"}, false},
           {json{{"action", "set_role"}, {"user_id", "nobody"}, {"role", "boss"}}, {"action_result"}, false},
           {json{{"action", "set_role"}, {"user_id", "viewer1"}, {"role", "Host"}}, {"role_changed", "action_result"}, true},
           {json{{"action", "admit_all"}}, {"action_result"}, true},
           {json{{"action", "ban_user"}, {"user_id", "ghost"}, {"reason", "x"}}, {"action_result"}, true}}) {
    handle_execute_action(host.ctx, RoomFixture::msg("execute_action", c.action));
    // Where an action changes something, the change is announced first and action_result follows,
    // so the result is read from the back of the list.
    auto got = view.take();
    EXPECT_EQ(types(got), c.seen) << c.action.dump();
    EXPECT_EQ(got.back()["payload"]["success"], c.success) << c.action.dump();
    // Discards the host's copies, so that the empty check at the end of the test speaks only of
    // the stranger's attempt.
    host.take();
  }
  EXPECT_EQ(f.room->host_id(), "viewer1");
  // The ban is stored by id and needs no membership: ghost was never in the room.
  EXPECT_TRUE(f.room->is_banned("ghost"));
  // A sender who is no member hears of it alone.
  auto stranger = f.member("x", std::nullopt);
  handle_execute_action(stranger.ctx, RoomFixture::msg("execute_action", json{{"action", "admit_all"}}));
  EXPECT_EQ(stranger.take().at(0)["payload"]["type"], "user_not_found");
  EXPECT_TRUE(host.take().empty());
}

TEST(Media, MuteAllHoldsAgainstASelfUnmute) {
  RoomFixture f;
  auto host = f.member("host1", RoomRole::Host);
  auto view = f.member("viewer1", RoomRole::Participant);
  handle_execute_action(host.ctx, RoomFixture::msg("execute_action",
                                                   json{{"action", "mute_all"}, {"muted", true}, {"allow_unmute_self", false}}));
  // In this message false asks to unmute and true asks to mute. Mute-all has already muted the
  // audio and forbids undoing it, so the audio half is dropped while the video half is carried
  // out.
  handle_mute(view.ctx, RoomFixture::msg("mute", json{{"audio", false}, {"video", true}}));
  auto m = f.room->get_user("viewer1")->media();
  EXPECT_TRUE(m.audio_muted);
  EXPECT_TRUE(m.video_muted);  // the rest of the message applies
  // Where members may unmute themselves, they can; privileged members always can.
  handle_execute_action(host.ctx, RoomFixture::msg("execute_action",
                                                   json{{"action", "mute_all"}, {"muted", true}, {"allow_unmute_self", true}}));
  // Only audio is sent this time. The second mute-all allowed members to unmute themselves, so the
  // same request that failed above now succeeds.
  handle_mute(view.ctx, RoomFixture::msg("mute", json{{"audio", false}}));
  EXPECT_FALSE(f.room->get_user("viewer1")->media().audio_muted);
  handle_mute(host.ctx, RoomFixture::msg("mute", json{{"audio", false}}));
  EXPECT_FALSE(f.room->get_user("host1")->media().audio_muted);
}

TEST(Media, AnnouncementsAndRelay) {
  RoomFixture f;
  auto host = f.member("host1", RoomRole::Host);
  auto mod = f.member("mod1", RoomRole::CoHost);
  auto view = f.member("viewer1", RoomRole::Participant);
  // A value that is not a boolean reads as false, so "yes" announces has_audio false. The
  // announcement goes to the host and the co-host, and the publisher itself hears nothing.
  handle_publish(view.ctx, RoomFixture::msg("publish", json{{"has_audio", "yes"}, {"has_video", true}}));
  EXPECT_TRUE(view.take().empty());
  for (auto* m : {&host, &mod}) {
    auto got = m->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["payload"], (json{{"user_id", "viewer1"}, {"stream_path", nullptr}, {"has_audio", false},
                                       {"has_video", true}, {"small_stream", false}}));
  }
  handle_publish(view.ctx, RoomFixture::msg("publish", std::nullopt));  // no payload: nothing at all
  EXPECT_TRUE(host.take().empty());
  // Relayed to the named target alone. The payload is passed on, and user_id is filled in from the
  // sender's context, because the message itself carries none.
  handle_signaling(host.ctx, RoomFixture::msg("offer", json{{"target_user_id", "viewer1"}, {"sdp", "v=0"}}));
  auto got = view.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["user_id"], "host1");
  EXPECT_EQ(got[0]["payload"]["sdp"], "v=0");
  EXPECT_TRUE(mod.take().empty());
  EXPECT_TRUE(host.take().empty());
  // An empty target matches no one, so the message is dropped rather than sent to the room.
  handle_signaling(host.ctx, RoomFixture::msg("offer", json{{"target_user_id", ""}}));
  EXPECT_TRUE(view.take().empty());
}

TEST(Queries, MembersOnlyForStatsMembersOrWaitingForLobby) {
  RoomFixture f;
  auto host = f.member("host1", RoomRole::Host);
  auto stranger = f.member("x", std::nullopt);
  // These three queries stay silent for someone who is neither a member nor waiting: no answer and
  // no error. The moderation settings below are answered for anyone connected to the room.
  handle_get_room_stats(stranger.ctx);
  handle_get_lobby_status(stranger.ctx);
  handle_get_user_state(stranger.ctx, RoomFixture::msg("get_user_state", json::object()));
  EXPECT_TRUE(stranger.take().empty());
  handle_get_moderation(stranger.ctx);
  EXPECT_EQ(stranger.take().at(0)["type"], "moderation_settings");

  // Of the two entries w2 is admitted at once, which leaves one waiting and one admitted for the
  // counts below.
  f.room->enter_lobby(LobbyEntry{"w1", "W", LobbyStatus::Waiting, 1}, stranger.out);
  f.room->enter_lobby(LobbyEntry{"w2", "W2", LobbyStatus::Waiting, 1}, nullptr);
  f.room->admit_user("w2");
  auto waiting = f.member("w1", std::nullopt);
  // Waiting in the lobby is enough to ask for its status without being joined.
  waiting.ctx.in_lobby = true;
  handle_get_lobby_status(waiting.ctx);
  auto lobby = waiting.take().at(0)["payload"];
  // Only w1 is listed, as an admitted entry is no longer part of the waiting list.
  EXPECT_EQ(lobby["users"].size(), 1u);
  EXPECT_FALSE(lobby["users"][0].contains("token"));

  handle_get_room_stats(host.ctx);
  auto stats = host.take().at(0)["payload"]["stats"];
  // The lobby entries are not members, so the host is the only user counted.
  EXPECT_EQ(stats["user_stats"]["total_users"], 1);
  EXPECT_EQ(stats["lobby_stats"]["waiting_count"], 1);
  EXPECT_EQ(stats["lobby_stats"]["admitted_count"], 1);
  EXPECT_EQ(stats["info"]["host_id"], "host1");
  // A target that is not text is treated as absent, and the query then falls back to the sender's
  // own state.
  handle_get_user_state(host.ctx, RoomFixture::msg("get_user_state", json{{"target_user_id", 5}}));
  EXPECT_EQ(host.take().at(0)["user_id"], "host1");
}

TEST(Lobby, OnlyPrivilegedMembersWorkIt) {
  RoomFixture f;
  auto host = f.member("host1", RoomRole::Host);
  auto view = f.member("viewer1", RoomRole::Participant);
  auto waiting_out = std::make_shared<Outbox>();
  // The sender given here is how the lobby reaches someone who has no member queue yet.
  f.room->enter_lobby(LobbyEntry{"w1", "W", LobbyStatus::Waiting, 1}, waiting_out);
  // The refusal comes back as an error payload that names the action, and the entry must remain
  // waiting.
  handle_admit_user(view.ctx, RoomFixture::msg("admit_user", json{{"user_id", "w1"}}));
  auto refused = view.take().at(0)["payload"];
  EXPECT_EQ(refused, (json{{"type", "permission_denied"}, {"message", "Only host, co-host or admin can admit users"},
                           {"action", "admit_user"}}));
  EXPECT_EQ(f.room->lobby_status("w1"), LobbyStatus::Waiting);
  handle_admit_user(host.ctx, RoomFixture::msg("admit_user", json{{"user_id", "w1"}}));
  EXPECT_EQ(f.room->lobby_status("w1"), LobbyStatus::Admitted);
  // Admission sends two different messages: you_are_admitted goes to the waiting connection, and
  // user_admitted to the members of the room.
  ASSERT_EQ(waiting_out->texts.size(), 1u);
  EXPECT_EQ(json::parse(waiting_out->texts[0])["type"], "you_are_admitted");
  EXPECT_EQ(types(view.take()), std::vector<std::string>{"user_admitted"});
  // The text "true" is not a boolean, so the lobby stays off.
  handle_toggle_lobby(host.ctx, RoomFixture::msg("toggle_lobby", json{{"enabled", "true"}}));
  EXPECT_FALSE(f.room->lobby_enabled());
  handle_admit_all(host.ctx);
  // With nobody left waiting the result is still announced, with a count of 0. It is read from the
  // back because earlier messages may be queued before it.
  EXPECT_EQ(view.take().back()["payload"]["count"], 0);
}

TEST(Chat, LimitsPenaltiesAndMutes) {
  RoomFixture f;
  auto view = f.member("viewer1", RoomRole::Participant);
  auto other = f.member("other", RoomRole::Participant);
  auto chat = [&](std::optional<json> p) { handle_chat(view.ctx, RoomFixture::msg("chat", std::move(p))); };
  // Empties the member's messages and returns the payload of the last. An empty list gives a null
  // json, so back() is not called on nothing.
  auto last_error = [&]() {
    auto v = view.take();
    EXPECT_FALSE(v.empty());
    return v.empty() ? json() : v.back()["payload"];
  };
  // The test clock stands still, so all ten messages fall in the same instant, and ten is exactly
  // what the window allows.
  for (int i = 0; i < 10; ++i) chat(json{{"content", "hi"}});
  EXPECT_EQ(other.take().size(), 10u);
  view.take();
  // The eleventh message starts a 30 s penalty, which then answers for any further message until
  // it runs out.
  chat(json{{"content", "hi"}});
  EXPECT_EQ(last_error(), (json{{"type", "penalized"}, {"message", "Rate limit exceeded: 10 messages per 60 seconds"},
                                {"remaining_secs", 30}}));
  f.now += std::chrono::milliseconds(12700);
  chat(json{{"content", "hi"}});
  // 30 - 12.7 leaves 17.3 s, rounded up to 18, so a client that waits the stated time does not
  // come back too early.
  EXPECT_EQ(last_error()["remaining_secs"], 18);
  f.now += std::chrono::milliseconds(17300);  // 30 s after the penalty, the ten are still in the window
  chat(json{{"content", "hi"}});
  // 12.7 + 17.3 = 30 s: the penalty is over, but the first ten are only 30 s old in a 60 s window,
  // so this message breaks the limit again and starts a new penalty.
  EXPECT_EQ(last_error()["message"], "Rate limit exceeded: 10 messages per 60 seconds");
  EXPECT_TRUE(other.take().empty());

  // Now both the second penalty and the ten old messages are past, and the length checks below
  // start with a free window.
  f.now += std::chrono::seconds(61);
  struct T {
    std::string text;
    const char* refusal;  // nullptr: accepted
  };
  std::string three_bytes;
  // 400 characters of three UTF-8 bytes each are 1200 bytes. Being accepted shows that the limit
  // of 1000 counts characters and not bytes.
  for (int i = 0; i < 400; ++i) three_bytes += "\u4e2d";
  // Length is checked before blankness: 1001 spaces are too long, not empty. The ideographic space
  // U+3000 counts as blank, like an ordinary one.
  for (const auto& c : {T{std::string(1000, 'a'), nullptr}, T{std::string(1001, 'a'), "Message too long: 1001 characters (max: 1000)"},
                        T{three_bytes, nullptr}, T{"   \u3000", "Cannot send empty message"},
                        T{std::string(1001, ' '), "Message too long: 1001 characters (max: 1000)"}}) {
    chat(json{{"content", c.text}});
    auto v = view.take();
    // The sender receives its own chat message back, so an accepted text and a refused one both
    // yield exactly one message.
    ASSERT_EQ(v.size(), 1u);
    if (c.refusal) {
      EXPECT_EQ(v[0]["payload"]["type"], "rate_limited");
      EXPECT_EQ(v[0]["payload"]["message"], c.refusal);
      EXPECT_EQ(v[0]["payload"]["retry_after_secs"], 0);
    } else {
      EXPECT_EQ(v[0]["type"], "chat");
    }
  }
  // Content that is not text is handled as empty text and gets an error, whereas a message with no
  // payload at all gets no answer.
  chat(json{{"content", 5}});
  EXPECT_EQ(last_error()["message"], "Cannot send empty message");
  chat(std::nullopt);
  EXPECT_TRUE(view.take().empty());
  // Mutes: one until lifted refuses; an expired one is removed and the message goes through.
  f.room->chat_mute("viewer1", std::nullopt);
  chat(json{{"content", "hi"}});
  EXPECT_EQ(last_error()["type"], "chat_muted");
  // Replaces the open-ended mute with one that ends in 1 s. Two seconds later it has expired, and
  // the chat call itself removes the entry instead of some timer.
  f.room->chat_mute("viewer1", f.now + std::chrono::seconds(1));
  f.now += std::chrono::seconds(2);
  chat(json{{"content", "hi"}});
  EXPECT_EQ(view.take().at(0)["type"], "chat");
  EXPECT_FALSE(f.room->chat_mute_entry("viewer1"));
}

TEST(Chat, IdleLimiterEntriesAreSwept) {
  ChatRateLimiter l;
  auto t = Clock::now();
  for (int i = 0; i < 50; ++i) {
    const auto id = "u" + std::to_string(i);
    // check only judges a message; record is what adds it to the user's window. A caller has to do
    // both, in this order.
    ASSERT_TRUE(std::holds_alternative<ChatAllowed>(l.check(id, "hi", t)));
    l.record(id, t);
  }
  EXPECT_EQ(l.tracked_users(), 50u);
  // Even a check without a record creates an entry, hence 50 + 1 = 51.
  l.check("late", "hi", t + std::chrono::seconds(30));  // within a minute of the last sweep: nothing dropped
  EXPECT_EQ(l.tracked_users(), 51u);
  // Sweeping happens inside check and not on a timer. By now the 50 recorded users are idle, and
  // only the one asking is left.
  l.check("late", "hi", t + std::chrono::seconds(120));
  EXPECT_EQ(l.tracked_users(), 1u);
}

TEST(KvCounters, RangesTimersAndDrain) {
  KvStats kv;
  kv.count(500001);
  kv.count(500001);
  kv.count(500700);      // a distribution code: ignored by count
  kv.distribute(500001, 0);  // a counter code: ignored by distribute
  kv.count(500650);
  kv.distribute(500700, 1);
  kv.distribute(500700, 1);
  // The bucket is the cost divided by 100 and rounded down: 250 falls in bucket 2 and 99 in bucket
  // 0.
  kv.cost(500800, 250);
  kv.cost(500800, 99);
  EXPECT_EQ(kv.count_of(500001), 2u);
  EXPECT_EQ(kv.count_of(500700), 2u);
  EXPECT_EQ(kv.distribution_of(500700, 1), 2u);
  // This code is ignored by count as well, so it adds nothing to the drained report.
  EXPECT_EQ(kv.count_of(500650), 0u);
  EXPECT_EQ(kv.distribution_of(500800, 2), 1u);
  EXPECT_EQ(kv.distribution_of(500800, 0), 1u);
  auto r = kv.drain();
  ASSERT_TRUE(r);
  // The three codes are 500001, 500700 and 500800. Draining takes them out, so a second drain has
  // nothing to give.
  EXPECT_EQ(r->counts.size(), 3u);
  EXPECT_FALSE(kv.drain());
  // The first timer is used up by take_timer. The second is still running when the drain comes,
  // and must be gone after it.
  kv.count_and_start_timer(521011, Clock::now());
  kv.take_timer(521011);
  kv.count_and_start_timer(521011, Clock::now());
  ASSERT_TRUE(kv.drain());
  EXPECT_FALSE(kv.take_timer(521011));  // a drain empties the timers

  // A failed join counts once; a successful one counts its admission time.
  const auto t0 = Clock::now();
  kv.count_and_start_timer(500000, t0);
  kv.join_failed();
  // The value is 1 and not 3, because the earlier drain reset the two distributions counted
  // before.
  EXPECT_EQ(kv.count_of(500700), 1u);
  EXPECT_EQ(kv.distribution_of(500700, 1), 1u);
  kv.count_and_start_timer(500000, t0);
  kv.join_succeeded(t0 + std::chrono::milliseconds(320));
  EXPECT_EQ(kv.distribution_of(500700, 0), 1u);
  // 320 ms falls in bucket 3. The success also counts 500700 with value 0, where the failure used
  // value 1.
  EXPECT_EQ(kv.distribution_of(500800, 3), 1u);
}

TEST(KvCounters, HandlersCountOfferToAnswerAndLeaveDrains) {
  RoomFixture f;
  auto host = f.member("host1", RoomRole::Host);
  auto view = f.member("viewer1", RoomRole::Participant);
  std::vector<std::pair<std::string, KvReport>> reports;
  f.service->kv_stats().set_sink([&](std::string room, KvReport r) { reports.emplace_back(std::move(room), std::move(r)); });
  // The offer starts a timer kept with the room's counters rather than with the member, which is
  // why an answer from another member can end it.
  handle_signaling(host.ctx, RoomFixture::msg("offer", json{{"target_user_id", ""}}));  // not relayed, still counted
  f.now += std::chrono::milliseconds(250);
  handle_signaling(view.ctx, RoomFixture::msg("answer", json{{"target_user_id", "host1"}}));
  // Counted in 521711 like the first answer, making 2, but the timer is already taken, so 521811
  // stays at 1.
  handle_signaling(view.ctx, RoomFixture::msg("answer", json{{"target_user_id", "host1"}}));  // no timer left
  handle_publish(view.ctx, RoomFixture::msg("publish", json{{"has_audio", true}}));
  handle_unpublish(view.ctx);
  auto stranger = f.member("x", std::nullopt);
  handle_signaling(stranger.ctx, RoomFixture::msg("offer", json::object()));  // before a join: not counted
  f.service->kv_stats().step("r1", [](KvStats& kv) {
    EXPECT_EQ(kv.count_of(521011), 1u);
    EXPECT_EQ(kv.count_of(521711), 2u);
    EXPECT_EQ(kv.count_of(521811), 1u);
    // 250 ms between offer and answer falls in bucket 2.
    EXPECT_EQ(kv.distribution_of(521811, 2), 1u);
    EXPECT_EQ(kv.count_of(500004), 1u);
    EXPECT_EQ(kv.count_of(500006), 1u);
    EXPECT_EQ(kv.count_of(500009), 0u);
  });
  // Leaving counts 500001 and drains the room's counters into the sink, here even for a connection
  // that never joined.
  handle_leave(stranger.ctx);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "r1");
  bool left = false;
  // Searches the counts instead of indexing them, so the test does not depend on their order.
  for (auto [code, n] : reports[0].second.counts) left |= code == 500001 && n == 1;
  EXPECT_TRUE(left);
}

TEST(LeaveReports, OneReportPerStayAndOldKeysGo) {
  SentReportKeys keys;
  EXPECT_EQ(SentReportKeys::key("r1", "u7", 17), "r1:u7:17");
  // now is ten days, so now - day below cannot wrap round in unsigned arithmetic.
  const std::uint64_t day = SentReportKeys::kMaxAgeMs, now = 10 * day;
  // Two callers racing for one key: exactly one wins.
  std::atomic<int> wins{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i)
    racers.emplace_back([&] { wins += keys.claim("r1:u1:5", now, now); });
  for (auto& t : racers) t.join();
  // Read after the joins, when no claim can still be running. A claim must test and insert in one
  // step, or two racers could both win.
  EXPECT_EQ(wins.load(), 1);
  // Up to 2000 entries nothing is swept; the 2001st insertion sweeps what is a day old.
  for (int i = 1; i < 1999; ++i) keys.claim("old" + std::to_string(i), now - day, now);
  EXPECT_TRUE(keys.claim("fresh", now, now));
  // 1999 + 1 is exactly the threshold, so the old keys are still held.
  EXPECT_EQ(keys.size(), 2000u);
  EXPECT_TRUE(keys.claim("one more", now, now));
  // The sweep removes the 1998 old keys, since an age equal to the limit already counts as old.
  // The race key, "fresh" and "one more" remain.
  EXPECT_EQ(keys.size(), 3u);
  // A sweep must not forget young keys, or a report already sent could be claimed and sent again.
  EXPECT_FALSE(keys.claim("fresh", now, now));
}

}  // namespace
}  // namespace ostrivel::room
