/*
 * Tests the live plugin from its parsers and managers up to its HTTP routes, with in-memory fakes
 * for the room service, the access guard, the store and the sealer. Fixture drives LiveExtension
 * through room messages and callbacks, and the checks then read the extension's state and what
 * FakeRoomApi recorded. The router tests send requests through call(), which runs one request to
 * its end on an io_context of its own, so no server or second thread is involved. Each test builds
 * its own fixture or context and shares no live state with the others.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <unistd.h>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"
#include "live/config.hpp"
#include "live/event.hpp"
#include "live/extension.hpp"
#include "live/http.hpp"
#include "live/multipart.hpp"
#include "live/plugin.hpp"
#include "live/store.hpp"
#include "sdk/services/live_pull.hpp"
#include "sdk/testing/secret_urls.hpp"

using namespace plugin_live;
namespace fs = std::filesystem;
using ostrivel::sdk::RoomMemberRole;

namespace {

// The room service as the live plugin sees it: records what it was asked to do.
class FakeRoomApi : public ostrivel::sdk::RoomApi {
 public:
  std::vector<std::pair<std::string, std::string>> sent;  // room, text
  // Only one id of each call is kept: the user for removed, the room for ended. A test that kicks
  // in two rooms cannot tell from removed which room a kick belonged to.
  std::vector<std::string> removed, ended;
  boost::asio::awaitable<void> register_callbacks(ostrivel::sdk::RoomKind, std::shared_ptr<ostrivel::sdk::RoomCallbacks>,
                                                  std::uint64_t) override {
    co_return;
  }
  boost::asio::awaitable<void> unregister_callbacks(ostrivel::sdk::RoomKind) override { co_return; }
  void force_end_session(const std::string& r) override { ended.push_back(r); }
  bool broadcast(const std::string& r, const std::optional<std::string>&, const std::string& t) override {
    sent.emplace_back(r, t);
    return true;
  }
  std::optional<ostrivel::sdk::RoomSnapshot> room_info(const std::string&) override { return std::nullopt; }
  bool set_host(const std::string&, const std::optional<std::string>&) override { return true; }
  bool set_locked(const std::string&, bool) override { return true; }
  bool set_recording(const std::string&, bool) override { return true; }
  bool remove_user(const std::string&, const std::string& u) override {
    removed.push_back(u);
    return true;
  }
  bool set_mute_all(const std::string&, bool, bool) override { return true; }
  std::vector<std::string> muted;
  bool chat_mute(const std::string&, const std::string& u, std::optional<std::uint64_t>) override {
    muted.push_back(u);
    return true;
  }
  bool chat_unmute(const std::string&, const std::string&) override { return true; }
  bool ban_user(const std::string&, const std::string&) override { return true; }
  bool unban_user(const std::string&, const std::string&) override { return true; }
  bool set_lobby_enabled(const std::string&, bool) override { return true; }
  bool admit_user(const std::string&, const std::string&) override { return true; }
  bool reject_user(const std::string&, const std::string&) override { return true; }
  // Picks the recorded broadcasts of one type, from all rooms and in the order they were sent. A
  // broadcast that is not JSON makes the parse throw and so fails the test that asks.
  std::vector<json> messages(const std::string& type) const {
    std::vector<json> out;
    for (const auto& [r, t] : sent) {
      auto j = json::parse(t);
      if (j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
};

// Two registered rooms with members in the first. h joins r1 before v, so h becomes the host and v
// the audience, and r1 starts with one viewer counted; r2 has no members. Both rooms exist before
// the first join, so that join finds a state to write the host into.
struct Fixture {
  std::shared_ptr<LiveExtension> ext;
  std::shared_ptr<FakeRoomApi> api = std::make_shared<FakeRoomApi>();
  explicit Fixture(LiveConfig c = {}) : ext(std::make_shared<LiveExtension>(std::move(c))) {
    // api is declared after ext and therefore built after it; the constructor body is the first
    // place where both exist.
    ext->set_room_api(api);
    ext->get_or_create_live_room("r1");
    ext->get_or_create_live_room("r2");
    ext->on_user_joined("r1", "h", "Host");
    ext->on_user_joined("r1", "v", "Viewer");
  }
  void from_viewer(const std::string& text) { ext->handle_room_message("r1", "v", "Viewer", RoomMemberRole::Participant, text); }
  // The sender has the Host role in whatever room is named, even one that h has not joined. The
  // battle tests use this to send from r2 and r3, so a refusal there rests on the room and not on
  // the role.
  void from_host(const std::string& room, const std::string& text) {
    ext->handle_room_message(room, "h", "Host", RoomMemberRole::Host, text);
  }
};

// Sends one request through the router and returns the reply. co_spawn() only queues the
// coroutine; io.run() drives it until no work is left, so f.get() has the result at hand and
// rethrows an exception that the route let out.
HttpResponse call(LiveHttpContext& c, std::string method, std::string path, std::string body = {},
                  std::optional<std::string> query = std::nullopt) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.remote_addr = ostrivel::sdk::http::SocketAddr{};
  r.body = ostrivel::sdk::Bytes(std::move(body));
  // The empty deleter lets the route hold a shared_ptr to a context that the test owns. The
  // context outlives its use, because run() returns only after the coroutine is done.
  auto shared = std::shared_ptr<LiveHttpContext>(&c, [](LiveHttpContext*) {});
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, route_live_request(shared, std::move(r)), boost::asio::use_future);
  io.run();
  return f.get();
}

// A guard that lets everything act (the routes, not the guard, are under test here).
class OpenGuard : public ostrivel::sdk::http::AccessGuard {
 public:
  ostrivel::sdk::http::GuardDecision check(const HttpRequest&) const override { return {}; }
  ostrivel::sdk::http::GuardDecision check_read(const HttpRequest&) const override { return {}; }
  ostrivel::sdk::http::GuardDecision check_call(std::string_view, bool, bool) const override { return {}; }
  bool login_enabled() const override { return false; }
  bool login_matches(std::string_view) const override { return true; }
};
// Answers 401 wherever the router asks check(), and inherits the open check_read() and
// check_call(). Rooms can therefore still be read under this guard, which is how GuardAndStreamKey
// gets to see a room without its stream key.
class ClosedGuard : public OpenGuard {
 public:
  ostrivel::sdk::http::GuardDecision check(const HttpRequest&) const override {
    return ostrivel::sdk::http::GuardDecision::deny(401, "Authentication required");
  }
};

json body_of(const HttpResponse& r) { return json::parse(r.body.view()); }

}  // namespace

// An event comes as an object with its keys in free order, or as an array with the type first and
// the fields by position. Unknown keys such as "a" and "z" are passed over, but a repeated known
// key, a missing required field, null for a text, a type name in other letter case and text after
// the closing brace each refuse the event. White space after it is accepted.
TEST(LiveEvent, DecodesObjectsAndArraysByTheTable) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only for events that decode; in the refused rows it is filler.
    LiveEventKind kind;
  };
  // The number rows sit on the edges of their ranges. A duration of 4294967295 is the largest
  // unsigned 32-bit value and passes, 4294967296 does not; a gift value of 9223372036854775808 is
  // one more than int64 holds. In array form, "g" and 2 are enough for a gift, because the value
  // may be left out; "g" alone lacks the count, and four numbers run past the fields there are.
  const Case cases[] = {
      {R"({"type":"start_live"})", true, LiveEventKind::StartLive},
      {R"({"a":[1,{"b":2}],"type":"end_live","z":null})", true, LiveEventKind::EndLive},
      {R"({"count":5,"type":"like"})", true, LiveEventKind::Like},
      {R"({"type":"send_gift","gift_id":"g"})", false, LiveEventKind::SendGift},
      {R"({"type":"send_gift","gift_id":"g","count":1,"value":9223372036854775808})", false, LiveEventKind::SendGift},
      {R"({"type":"mute_user","user_id":"u","duration":4294967296})", false, LiveEventKind::MuteUser},
      {R"({"type":"mute_user","user_id":"u","duration":4294967295})", true, LiveEventKind::MuteUser},
      {R"({"type":"mute_user","user_id":"u","duration":1.5})", false, LiveEventKind::MuteUser},
      {R"({"type":"kick_user","user_id":"u","reason":null})", false, LiveEventKind::KickUser},
      {R"({"type":"kick_user","user_id":"u","user_id":"w"})", false, LiveEventKind::KickUser},
      {R"({"type":"start_live","type":"end_live"})", false, LiveEventKind::StartLive},
      {R"({"type":"StartLive"})", false, LiveEventKind::StartLive},
      {R"({"type":3})", false, LiveEventKind::StartLive},
      {R"(["send_gift","g",2])", true, LiveEventKind::SendGift},
      {R"(["send_gift","g"])", false, LiveEventKind::SendGift},
      {R"(["send_gift","g",1,2,3,4])", false, LiveEventKind::SendGift},
      {R"(["start_live",1])", false, LiveEventKind::StartLive},
      {R"(["request_link_mic"])", true, LiveEventKind::RequestLinkMic},
      {R"([])", false, LiveEventKind::StartLive},
      {R"("start_live")", false, LiveEventKind::StartLive},
      {"{\"type\":\"start_live\"} \n", true, LiveEventKind::StartLive},
      {R"({"type":"start_live"} x)", false, LiveEventKind::StartLive},
  };
  for (const auto& c : cases) {
    auto e = decode_live_event(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.text;
    if (e && c.ok) {
      EXPECT_EQ(e->kind, c.kind) << c.text;
    }
  }
  auto like = decode_live_event(R"({"count":5,"type":"like"})");
  EXPECT_EQ(like->count, 5u);
  // This invitation gives neither a duration nor a user, so the decoder fills in 300 seconds and
  // an empty user id.
  auto pk = decode_live_event(R"({"type":"pk_invite","target_room_id":"r2"})");
  EXPECT_EQ(pk->duration_secs, 300u);
  EXPECT_EQ(pk->target_user_id, "");
  // A negative value decodes without complaint. It does no harm later, because a gift is priced
  // from the catalogue when the event is dispatched.
  auto gift = decode_live_event(R"({"type":"send_gift","gift_id":"g","count":2,"value":-7})");
  EXPECT_EQ(gift->value, -7);
}

// decode_signal() reads the outer message with its type, room, user and payload;
// adapt_live_signal() rewrites that as the text of a live event. The second step gives nullopt for
// a type that has no event, such as "chat", or "Gift" with a capital letter.
TEST(LiveSignal, AdaptsPlainSignals) {
  struct Case {
    const char* text;
    std::optional<json> want;
  };
  // A payload field that does not fit falls back to its default and leaves the other fields alone:
  // a count of -1 becomes 1, a price above int64 becomes 0, a number given as color becomes
  // "#ffffff". The price of the signal turns into the value of the event. The duration of a battle
  // is not taken over, so 60 in the payload still gives 300. For link_mic_end the payload's
  // user_id goes first even when it is empty, and the outer one is used when there is no payload.
  const Case cases[] = {
      {R"({"type":"gift","room_id":"r"})", json{{"count", 1}, {"gift_id", ""}, {"type", "send_gift"}, {"value", 0}}},
      {R"({"type":"gift","room_id":"r","payload":{"gift_id":"rose","count":2,"price":-5}})",
       json{{"count", 2}, {"gift_id", "rose"}, {"type", "send_gift"}, {"value", -5}}},
      {R"({"type":"gift","room_id":"r","payload":{"count":4294967297,"price":18446744073709551615}})",
       json{{"count", 1}, {"gift_id", ""}, {"type", "send_gift"}, {"value", 0}}},
      {R"({"type":"gift","room_id":"r","payload":{"count":-1}})",
       json{{"count", 1}, {"gift_id", ""}, {"type", "send_gift"}, {"value", 0}}},
      {R"({"type":"danmaku","room_id":"r","payload":{"content":"hi","color":3}})",
       json{{"color", "#ffffff"}, {"content", "hi"}, {"type", "send_danmaku"}}},
      {R"({"type":"pk_invite","room_id":"r","payload":{"target_room_id":"r2","duration_secs":60}})",
       json{{"duration_secs", 300}, {"target_room_id", "r2"}, {"target_user_id", ""}, {"type", "pk_invite"}}},
      {R"({"type":"link_mic_end","room_id":"r","user_id":"u1","payload":{"user_id":""}})",
       json{{"type", "end_link_mic"}, {"user_id", ""}}},
      {R"({"type":"link_mic_end","room_id":"r","user_id":"u1"})", json{{"type", "end_link_mic"}, {"user_id", "u1"}}},
      {R"({"type":"Gift","room_id":"r"})", std::nullopt},
      {R"({"type":"chat","room_id":"r"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = decode_signal(c.text);
    // Rows without an expected event must pass this step too: their refusal has to come from the
    // adapter, not from the decoder.
    ASSERT_TRUE(s) << c.text;
    auto out = adapt_live_signal(*s);
    ASSERT_EQ(out.has_value(), c.want.has_value()) << c.text;
    if (out) {
      EXPECT_EQ(json::parse(*out), *c.want) << c.text;
    }
  }
  // Given a timestamp, it has to be text, so 5 refuses the signal. In array form the four places
  // must all be there, with null for what is absent: three are too few.
  EXPECT_FALSE(decode_signal(R"({"type":"gift","room_id":"r","timestamp":5})"));
  EXPECT_TRUE(decode_signal(R"(["gift","r",null,null])"));
  EXPECT_FALSE(decode_signal(R"(["gift","r",null])"));
}

TEST(LiveDispatch, GiftsArePricedFromTheCatalogue) {
  Fixture f;
  // The sender names a price of 1000, but a rose costs 1 in the catalogue. The announcement
  // carries that unit price as its value, and the room's total grows by 2 x 1 = 2.
  f.from_viewer(R"({"type":"gift","room_id":"r1","payload":{"gift_id":"rose","count":2,"price":1000},"timestamp":"t"})");
  auto gifts = f.api->messages("gift");
  ASSERT_EQ(gifts.size(), 1u);
  EXPECT_EQ(gifts[0], (json{{"count", 2}, {"gift_icon", "\U0001F339"}, {"gift_id", "rose"}, {"gift_name", "玫瑰"},
                             {"sender_id", "v"}, {"sender_name", "Viewer"}, {"type", "gift"}, {"value", 1}}));
  EXPECT_EQ(f.ext->get_live_room("r1")->gift_value, 2);
  auto ev = f.ext->events("r1");
  ASSERT_EQ(ev.size(), 1u);
  // The content is compared as text, so the order of the keys and the lack of spaces count as
  // well.
  EXPECT_EQ(ev[0].content, R"({"count":2,"gift_id":"rose","value":1})");
  // A gift the catalogue does not hold changes nothing and is not announced; nor is a negative price taken.
  f.from_viewer(R"({"type":"send_gift","gift_id":"nope","count":3,"value":-50})");
  f.from_viewer(R"({"type":"send_gift","gift_id":"rose","count":1,"value":-50})");
  // 2 from the first two roses and 1 from this one. The gift with the price of -50 is accepted at
  // the catalogue's price, which also explains the two announcements and two records below; the
  // unknown gift adds to none of them.
  EXPECT_EQ(f.ext->get_live_room("r1")->gift_value, 3);
  EXPECT_EQ(f.api->messages("gift").size(), 2u);
  EXPECT_EQ(f.ext->gift_manager->room_records("r1").size(), 2u);
}

TEST(LiveDispatch, LikesCountOneForZeroAndSaturate) {
  Fixture f;
  // The count of 3 in a signal's payload does not reach the like: the room counts one and
  // announces one.
  f.from_viewer(R"({"type":"like","room_id":"r1","payload":{"count":3},"timestamp":"t"})");
  auto likes = f.api->messages("like");
  ASSERT_EQ(likes.size(), 1u);
  EXPECT_EQ(likes[0]["count"], 1);
  EXPECT_EQ(likes[0]["total"], 1);
  // One below the 32-bit maximum. Five more likes would wrap around to 3, so the counter has to
  // stop at 0xffffffff.
  f.ext->update_room("r1", [](LiveRoomState& r) { r.like_count = 0xfffffffeu; });
  f.from_viewer(R"({"type":"like","count":5})");
  EXPECT_EQ(f.ext->get_live_room("r1")->like_count, 0xffffffffu);
  // A crown costs 500, so the gift below is worth 4294967295 x 500 = 2147483647500. That still
  // fits in 64 bits; it is the addition to the room's total that has to stop at INT64_MAX.
  f.ext->update_room("r1", [](LiveRoomState& r) { r.gift_value = INT64_MAX - 1; });
  f.from_viewer(R"({"type":"send_gift","gift_id":"crown","count":4294967295})");
  EXPECT_EQ(f.ext->get_live_room("r1")->gift_value, INT64_MAX);
}

TEST(LiveDispatch, ModerationNeedsAHost) {
  Fixture f;
  // v sends as a Participant, so neither message acts: nobody is removed, and the room is still
  // Preparing, as Fixture left it.
  f.from_viewer(R"({"type":"kick_user","room_id":"r1","user_id":"h","timestamp":"t"})");
  f.from_viewer(R"({"type":"end_live"})");
  EXPECT_TRUE(f.api->removed.empty());
  EXPECT_EQ(f.ext->get_live_room("r1")->status, LiveRoomStatus::Preparing);
  f.from_host("r1", R"({"type":"kick_user","room_id":"r1","user_id":"v","timestamp":"t"})");
  EXPECT_EQ(f.api->removed, std::vector<std::string>{"v"});
  // A ban reaches the room service as a removal too, here for u9, who has not joined the room.
  f.from_host("r1", R"({"type":"ban_user","room_id":"r1","payload":{"user_id":"u9"}})");
  EXPECT_EQ(f.api->removed.back(), "u9");
}

TEST(LiveDispatch, PkByMessageOnlyFromItsRooms) {
  Fixture f;
  // Both rooms are put on air first, since an invitation by message is refused for a room that is
  // not.
  for (const char* r : {"r1", "r2"}) f.ext->update_room(r, [](LiveRoomState& s) { s.status = LiveRoomStatus::Living; });
  f.from_host("r1", R"({"type":"pk_invite","target_room_id":"r2"})");
  auto s = f.ext->pk_manager->get_room_pk_session("r1");
  ASSERT_TRUE(s);
  const std::string id = s->id;
  // Only the invited room r2 may accept. Both senders have the Host role, so what stops them is
  // the room they send from, and the session stays Pending after both tries.
  f.from_host("r1", json{{"type", "pk_accept"}, {"pk_id", id}}.dump());  // the inviting room
  f.from_host("r3", json{{"type", "pk_accept"}, {"pk_id", id}}.dump());  // a third room
  EXPECT_EQ(f.ext->pk_manager->get_pk_session(id)->status, PkStatus::Pending);
  f.from_host("r2", json{{"type", "pk_accept"}, {"pk_id", id}}.dump());
  EXPECT_EQ(f.ext->pk_manager->get_pk_session(id)->status, PkStatus::InProgress);
  // A heart costs 5, so two of them sent in r1 during the battle give the inviting side 10 points.
  f.from_viewer(R"({"type":"send_gift","gift_id":"heart","count":2})");
  EXPECT_EQ(f.ext->pk_manager->get_pk_session(id)->initiator.score, 10);
  // Not being part of the battle, r3 cannot end it. r2 can, although r1 started it: either of the
  // two rooms may end.
  f.from_host("r3", json{{"type", "pk_end"}, {"pk_id", id}}.dump());
  EXPECT_EQ(f.ext->pk_manager->get_pk_session(id)->status, PkStatus::InProgress);
  f.from_host("r2", json{{"type", "pk_end"}, {"pk_id", id}}.dump());
  auto ended = f.ext->pk_manager->get_pk_session(id);
  EXPECT_EQ(ended->status, PkStatus::Ended);
  // The result is told from the inviting room's side: 10 points against none is a win for r1.
  EXPECT_EQ(ended->result, PkResult::Win);
}

// An invitation marks both rooms busy: a member who merely opened a room of a fresh id, a room
// not on air, a sender who is not the room's host or a target that is no live room cannot send one.
TEST(LiveDispatch, PkInviteByMessageOnlyFromTheHostOfARegisteredRoomOnAir) {
  struct Case {
    const char* name;
    const char* room;
    const char* sender;
    const char* target;
    bool living;
    // Says whether both rooms are busy afterwards. An invitation marks the sending and the target
    // room together, so one flag is enough for the two checks.
    bool invited;
  };
  const Case cases[] = {
      {"host of a registered room on air", "r1", "h", "r2", true, true},
      {"not on air", "r1", "h", "r2", false, false},
      {"not the room's host", "r1", "v", "r2", true, false},
      {"no such target", "r1", "h", "r404", true, false},
      {"a room only the room service made", "fresh", "x", "r2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // fresh comes into being through the callback, while Fixture registered r1 and r2. It also
    // gets a host and goes on air below, which leaves the missing registration as the only ground
    // for refusing its invitation.
    f.ext->on_room_created("fresh");
    f.ext->on_user_joined("fresh", "x", "X");
    for (const char* r : {"r1", "r2", "fresh"})
      f.ext->update_room(r, [&](LiveRoomState& s) { s.status = c.living ? LiveRoomStatus::Living : LiveRoomStatus::Preparing; });
    // The Host role is claimed in each row. The row with v therefore shows that the role alone
    // does not do: the sender must also be the host that the room's own state names.
    f.ext->handle_room_message(c.room, c.sender, c.sender, RoomMemberRole::Host,
                               json{{"type", "pk_invite"}, {"target_room_id", c.target}}.dump());
    EXPECT_EQ(f.ext->pk_manager->is_room_in_pk(c.target), c.invited);
    EXPECT_EQ(f.ext->pk_manager->is_room_in_pk(c.room), c.invited);
  }
}

// The room that sent an invitation leaves the service: the invited room is free again.
TEST(LiveCallbacks, RoomDestroyedCancelsItsPendingInvitation) {
  Fixture f;
  auto s = f.ext->pk_manager->create_pk_invite({"r1", "h", "H"}, {"r2", "", ""}, 60);
  ASSERT_TRUE(s);
  f.ext->on_room_destroyed("r1");
  // The session is not deleted; it can still be looked up as Cancelled. Once it is no longer
  // pending, r2 counts as free, and the invitation from r3 goes through.
  EXPECT_EQ(f.ext->pk_manager->get_pk_session(s.value().id)->status, PkStatus::Cancelled);
  EXPECT_FALSE(f.ext->pk_manager->is_room_in_pk("r2"));
  EXPECT_TRUE(f.ext->pk_manager->create_pk_invite({"r3"}, {"r2"}, 60));
}

// Walks PkManager alone through one battle, from invitation to result. The steps build on each
// other: a and b stay busy from the first invitation on, and the last line works only because the
// battle was ended before it.
TEST(LivePk, InvitationsAndEnds) {
  PkManager m;
  EXPECT_EQ(m.create_pk_invite({"a"}, {"a"}, 300).error().debug_text(), "InvalidParams(\"Cannot invite self\")");
  auto s = m.create_pk_invite({"a"}, {"b"}, 60);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value().id.size(), 39u);
  // b is busy from the moment it is invited, before it has accepted.
  EXPECT_EQ(m.create_pk_invite({"c"}, {"b"}, 60).error().kind, PkErrorKind::AlreadyInPK);
  // Only a battle in progress can be ended; this one is still Pending, and the error names that
  // status.
  EXPECT_EQ(m.end_pk_session(s.value().id).error().debug_text(), "InvalidStatus(Pending)");
  // The second argument is the accepting room, and the inviting room cannot accept its own
  // invitation.
  EXPECT_EQ(m.accept(s.value().id, std::string("a")).error().kind, PkErrorKind::NotAuthorized);
  ASSERT_TRUE(m.accept(s.value().id, std::string("b")));
  m.update_score("a", 3);
  m.update_score("b", 7);
  // a invited and has 3 points against 7, so the result, seen from a, is Lose.
  EXPECT_EQ(m.end_pk_session(s.value().id).value().result, PkResult::Lose);
  EXPECT_TRUE(m.create_pk_invite({"c"}, {"b"}, 60));
}

TEST(LiveLinkMic, LimitHoldsOnAcceptToo) {
  LiveConfig c;
  // The limit counts accepted link mics and not waiting requests. With a limit of 1, v and w can
  // both ask while nobody is accepted yet.
  c.max_link_mic = 1;
  Fixture f(c);
  auto a = f.ext->create_link_mic("r1", "v", "Viewer", "");
  auto b = f.ext->create_link_mic("r1", "w", "W", "");
  // A second request from v while the first one is waiting is a duplicate.
  auto dup = f.ext->create_link_mic("r1", "v", "Viewer", "");
  EXPECT_EQ(dup.kind, LiveExtension::LinkMicOutcome::Kind::Duplicate);
  LinkMicRequest out;
  std::size_t active = 0;
  EXPECT_EQ(f.ext->accept_link_mic("r1", a.request->id, out, active), LiveExtension::AcceptOutcome::Accepted);
  EXPECT_EQ(out.stream_id, "live/r1/linkmic/v");
  // v now takes the only place, so w's waiting request is refused on acceptance, and active
  // reports the one that fills the limit. A new request, from x below, is already refused when it
  // is made.
  EXPECT_EQ(f.ext->accept_link_mic("r1", b.request->id, out, active), LiveExtension::AcceptOutcome::Full);
  EXPECT_EQ(active, 1u);
  EXPECT_EQ(f.ext->create_link_mic("r1", "x", "X", "").kind, LiveExtension::LinkMicOutcome::Kind::Full);
  auto members = f.ext->room_members("r1");
  EXPECT_EQ(members[1].first, "v");
  // Accepting a link mic raises the member from audience to co-host.
  EXPECT_EQ(members[1].second.role, LiveRole::CoHost);
  // on_user_left() ends the accepted link mic as well as taking the member off the list. The
  // request itself is kept, so its status can still be read afterwards.
  f.ext->on_user_left("r1", "v");
  EXPECT_EQ(f.ext->link_mic("r1", a.request->id)->status, LinkMicStatus::Ended);
}

TEST(LiveCallbacks, RoomCreatedAfterTheFirstJoinKeepsItsHost) {
  Fixture f;
  // No state exists for r9 yet, so at this point the member map is what remembers the host.
  // on_room_created() must leave that map alone and copy the host from it into the state it makes.
  f.ext->on_user_joined("r9", "first", "F");
  f.ext->on_room_created("r9");
  ASSERT_EQ(f.ext->audience_count("r9"), 1u);
  f.ext->on_user_joined("r9", "second", "S");
  EXPECT_EQ(f.ext->get_live_room("r9")->host_id, "first");
  // The host is not a viewer, so only second counts here. audience_count() differs in this: it
  // counts the members, host included, and gave 1 above with the host alone.
  EXPECT_EQ(f.ext->get_live_room("r9")->total_viewers, 1u);
  f.ext->on_user_left("r9", "first");
  f.ext->on_user_left("r9", "second");
  EXPECT_EQ(f.ext->get_live_room("r9")->status, LiveRoomStatus::Ended);
  // The first departure leaves a member behind and ends nothing; the second empties the room, and
  // the room service is asked once to end the session.
  EXPECT_EQ(f.api->ended, std::vector<std::string>{"r9"});
}

// Viewers whose joins ran before room-created are counted by the state it makes; a room that
// already had a state counted them as they joined, and is not counted twice.
TEST(LiveCallbacks, RoomCreatedCountsViewersWhoJoinedFirst) {
  struct Case {
    bool state_before;
    int early_viewers;
    std::uint32_t viewers_after_one_more;
  };
  // The viewer total after the late join is the early viewers plus one, so 2 early ones give 3
  // with or without an earlier state. In the third row both joins were counted as they happened;
  // if on_room_created() added them again, the first check would see 4 instead of 2.
  for (auto c : {Case{false, 0, 1}, Case{false, 2, 3}, Case{true, 2, 3}}) {
    Fixture f;
    if (c.state_before) f.ext->get_or_create_live_room("r9");
    f.ext->on_user_joined("r9", "first", "F");
    for (int i = 0; i < c.early_viewers; ++i) f.ext->on_user_joined("r9", "v" + std::to_string(i), "V");
    f.ext->on_room_created("r9");
    EXPECT_EQ(f.ext->get_live_room("r9")->total_viewers, static_cast<std::uint32_t>(c.early_viewers))
        << c.state_before << c.early_viewers;
    EXPECT_EQ(f.ext->get_live_room("r9")->host_id, "first");
    f.ext->on_user_joined("r9", "late", "L");
    EXPECT_EQ(f.ext->get_live_room("r9")->total_viewers, c.viewers_after_one_more);
    // The 2 stands for first, the host, and late, who joined last.
    EXPECT_EQ(f.ext->audience_count("r9"), static_cast<std::size_t>(c.early_viewers + 2));
  }
}

namespace {
// Runs a callback that gives no result to its end. get() is there to bring out an exception, which
// would otherwise stay unseen in the future.
template <typename Op>
void run_op(Op op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  fut.get();
}
// Only the id and the kind are filled in, the two things the live callbacks read from a room.
ostrivel::sdk::RoomSnapshot room_of(const std::string& id, ostrivel::sdk::RoomKind kind) {
  ostrivel::sdk::RoomSnapshot r;
  r.id = id;
  r.room_type = kind;
  return r;
}
ostrivel::sdk::RoomMemberInfo member_of(const std::string& id, RoomMemberRole role = RoomMemberRole::Participant) {
  ostrivel::sdk::RoomMemberInfo m;
  m.id = id;
  m.user_name = id;
  m.role = role;
  return m;
}
}  // namespace

// A meeting's host mutes for 2 s and kicks only with a reason, by the meeting's rules: the live
// callbacks, handed the meeting room as well, change nothing of it.
TEST(LiveCallbacks, RoomsOfOtherTypesAreLeftAlone) {
  Fixture f;
  auto cb = make_live_callbacks(f.ext);
  // m1 is used again in each round, so anything that one kind of room leaves behind would also
  // show up in the checks of the next.
  for (auto kind : {ostrivel::sdk::RoomKind::Meeting, ostrivel::sdk::RoomKind::CustomerService,
                    ostrivel::sdk::RoomKind::Chat, ostrivel::sdk::RoomKind::Basic}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto room = room_of("m1", kind);
    run_op(cb->on_room_created(room));
    run_op(cb->on_user_joined(room, member_of("h", RoomMemberRole::Host)));
    run_op(cb->on_user_joined(room, member_of("p")));
    // A mute, a kick, a ban and one more mute, sent by a member with the Host role. With the role
    // in order, only the kind of the room can keep them from acting.
    for (const char* text : {R"({"type":"chat_mute_user","room_id":"m1","user_id":"p","duration_secs":2})",
                             R"({"type":"kick_user","room_id":"m1","user_id":"p","timestamp":"t"})",
                             R"({"type":"ban_user","room_id":"m1","payload":{"user_id":"p"}})",
                             R"({"type":"mute_user","room_id":"m1","user_id":"p"})"})
      run_op(cb->on_room_message(room, member_of("h", RoomMemberRole::Host), text));
    run_op(cb->on_user_left(room, member_of("p")));
    run_op(cb->on_user_left(room, member_of("h", RoomMemberRole::Host)));
    EXPECT_TRUE(f.api->muted.empty());
    EXPECT_TRUE(f.api->removed.empty());
    EXPECT_TRUE(f.api->ended.empty());
    // The joins were passed over too: there is neither a room state nor a list of members for m1.
    EXPECT_FALSE(f.ext->get_live_room("m1"));
    EXPECT_EQ(f.ext->audience_count("m1"), 0u);
  }
  // The same messages in a live room do act.
  auto live = room_of("r1", ostrivel::sdk::RoomKind::Live);
  // The same sender and the same kind of message take effect here, so it is the room's kind that
  // made the difference above.
  run_op(cb->on_room_message(live, member_of("h", RoomMemberRole::Host),
                             R"({"type":"kick_user","room_id":"r1","user_id":"v","timestamp":"t"})"));
  EXPECT_EQ(f.api->removed, std::vector<std::string>{"v"});
}

// Every departure (a kick among them) reaches the user-left callback: the member is unlisted,
// and the show ends with the last one; the room leaving the service takes what it made along.
TEST(LiveCallbacks, DeparturesUnlistAndTheRoomTakesItsStateAlong) {
  Fixture f;
  auto cb = make_live_callbacks(f.ext);
  auto room = room_of("k1", ostrivel::sdk::RoomKind::Live);
  run_op(cb->on_room_created(room));
  run_op(cb->on_user_joined(room, member_of("host", RoomMemberRole::Host)));
  run_op(cb->on_user_joined(room, member_of("kicked")));
  run_op(cb->on_user_joined(room, member_of("stays")));
  ASSERT_EQ(f.ext->audience_count("k1"), 3u);
  // The link mic and the event give on_room_destroyed() something to clear later; without them the
  // two empty checks at the end would prove nothing.
  f.ext->create_link_mic("k1", "kicked", "kicked", "");
  f.ext->append_event("k1", {new_uuid(), "chat", "host", "host", "hi", now_utc()});
  run_op(cb->on_user_left(room, member_of("kicked")));
  auto members = f.ext->room_members("k1");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "host");
  EXPECT_EQ(members[1].first, "stays");
  // The host's departure does not end the show as long as a viewer is there. The show ends when
  // the list of members becomes empty.
  run_op(cb->on_user_left(room, member_of("host", RoomMemberRole::Host)));
  EXPECT_NE(f.ext->get_live_room("k1")->status, LiveRoomStatus::Ended);
  run_op(cb->on_user_left(room, member_of("stays")));
  EXPECT_EQ(f.ext->get_live_room("k1")->status, LiveRoomStatus::Ended);
  EXPECT_EQ(f.api->ended, std::vector<std::string>{"k1"});

  run_op(cb->on_room_destroyed(room));
  // on_room_created() made the state of k1, so it belongs to the room service's room and goes with
  // it.
  EXPECT_FALSE(f.ext->get_live_room("k1"));
  EXPECT_TRUE(f.ext->link_mics_of("k1").empty());
  EXPECT_TRUE(f.ext->events("k1").empty());
  EXPECT_FALSE(f.ext->audience_counts().contains("k1"));
  // A registered room (its stream key, its counters) outlives the room that carried its show.
  auto registered = room_of("r1", ostrivel::sdk::RoomKind::Live);
  // Taken before the room is destroyed, to tell a kept state from one that was made anew with
  // another key.
  const auto key = f.ext->get_live_room("r1")->stream_key;
  run_op(cb->on_room_destroyed(registered));
  ASSERT_TRUE(f.ext->get_live_room("r1"));
  EXPECT_EQ(f.ext->get_live_room("r1")->stream_key, key);
  // Only the state of a registered room is kept. Its members are dropped like those of other
  // rooms.
  EXPECT_EQ(f.ext->audience_count("r1"), 0u);
}

TEST(LiveHistory, CapsRoomsAndGiftRecords) {
  Fixture f;
  // The history holds 200 events per room. After 250 the oldest 50, with the ids 0 to 49, are
  // gone, and "50" is the first one left.
  for (int i = 0; i < 250; ++i) f.ext->append_event("r1", {std::to_string(i), "chat", "u", "U", "x", now_utc()});
  auto ev = f.ext->events("r1");
  ASSERT_EQ(ev.size(), 200u);
  EXPECT_EQ(ev.front().id, "50");
  GiftManager g(builtin_gifts());
  // The roses come in turn from b, for even i, and from a, for odd i, at 1 each. Five more are
  // sent than the manager keeps as records.
  for (std::size_t i = 0; i < kMaxGiftRecords + 5; ++i) g.send_gift("r", "rose", i % 2 ? "a" : "b", "N", 1);
  g.send_gift("r", "crown", "c", "C", 1);
  EXPECT_EQ(g.room_records("r").size(), kMaxGiftRecords);
  auto rank = g.rankings("r");
  ASSERT_EQ(rank.size(), 3u);
  // The ranking runs from the highest total down. c comes last with 500, so a and b must each
  // stand above 500: this order holds only while kMaxGiftRecords is large enough for that.
  EXPECT_EQ(rank[2].user_id, "c");
  EXPECT_EQ(rank[2].total_value, 500);
  // The totals run on past the records the cap let go.
  EXPECT_EQ(rank[0].total_value + rank[1].total_value, static_cast<std::int64_t>(kMaxGiftRecords + 5));
  EXPECT_EQ(rank[2].rank, 3u);
}

TEST(LiveConfig, SectionIsReadWholeOrNotAtAll) {
  // The smallest section that is accepted in this test. The cases below copy it and change one
  // thing, so that a refusal has a single cause.
  json full = {{"max_audience", 5}, {"max_link_mic", 2}, {"enable_gifts", true}, {"enable_pk", false},
               {"enable_robots", true}, {"pk_duration_secs", 60}};
  auto c = read_live_config(full);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_link_mic, 2u);
  // Not given in the section, so it takes its default, which is true.
  EXPECT_TRUE(c->allow_any_user_start_live);
  // Without a gift part in the section the catalogue is the built-in one, with seven gifts.
  EXPECT_EQ(catalogue_of(*c).size(), 7u);
  EXPECT_FALSE(read_live_config(json{{"max_audience", 5}}));
  auto bad = full;
  bad["max_link_mic"] = 1.5;
  EXPECT_FALSE(read_live_config(bad));
  // Durations are bounded: ten years is taken, a period that would wrap in nanoseconds is not.
  auto longest = full;
  // 3650 days of 86400 seconds, the longest period taken.
  longest["pk_duration_secs"] = 315360000;
  EXPECT_TRUE(read_live_config(longest));
  // This is 2 to the power of 62. It fits an unsigned 64-bit field, but multiplied by a thousand
  // million for nanoseconds it would wrap around to exactly 0, so it has to be refused while still
  // in seconds.
  longest["pk_duration_secs"] = 4611686018427387904ULL;
  EXPECT_FALSE(read_live_config(longest));
  auto window = full;
  window["gift"] = {{"gifts", json::array()}, {"combo_window_secs", 4611686018427387904ULL}};
  EXPECT_FALSE(read_live_config(window));
  auto gifts = full;
  // Two gifts share the id x. The section is read with both, and catalogue_of() keeps the later
  // one, Y. A combo window of 0 seconds is accepted.
  gifts["gift"] = {{"gifts", json::array({{{"id", "x"}, {"name", "X"}, {"icon", "i"}, {"price", -3}, {"is_combo", false}},
                                          {{"id", "x"}, {"name", "Y"}, {"icon", "i"}, {"price", 2}, {"is_combo", false}}})},
                   {"combo_window_secs", 0}};
  auto g = read_live_config(gifts);
  ASSERT_TRUE(g);
  auto cat = catalogue_of(*g);
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].name, "Y");
  // The window may be absent only together with the whole gift part; once that is there, the
  // window is required.
  gifts["gift"].erase("combo_window_secs");
  EXPECT_FALSE(read_live_config(gifts));
}

TEST(LiveMultipart, FirstFilePartByTheByteRules) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The header is read byte by byte: the media type has to be in lower case, and quotes around a
  // boundary are kept as part of it.
  EXPECT_FALSE(multipart_boundary("Multipart/Form-Data; boundary=abc"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"q\""), "\"q\"");
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Lines may end in CRLF or in a bare LF. Exactly one line end before the next boundary belongs
  // to the boundary, so DATA followed by two LFs comes out as "DATA" with one LF. A part without a
  // file name is no file, and a file with no boundary after it is refused, while an empty file
  // counts as a file.
  const Case cases[] = {
      {"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"p.png\"\r\n\r\nDATA\r\n--b--", std::pair{"p.png", "DATA"}},
      {"--b\nContent-Disposition: form-data; filename=\"p\"\n\nDATA\n\n--b--", std::pair{"p", "DATA\n"}},
      {"--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--b\r\n", std::nullopt},
      {"--b\r\nfilename=\"x\"\r\n\r\nno end", std::nullopt},
      {"--b\r\nfilename=\"e\"\r\n\r\n\r\n--b--", std::pair{"e", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_multipart_file(c.body, "b"), c.want) << c.body;
  // The extension is what follows the last dot. A name without a dot comes back whole, so the
  // caller has to tell that case apart.
  EXPECT_EQ(upload_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(upload_extension("README"), "README");
  EXPECT_FALSE(safe_extension("x/y"));
  EXPECT_FALSE(safe_extension("x\\y"));
  // The length is given because a constructor from the bare literal would stop at the NUL and test
  // only "x".
  EXPECT_FALSE(safe_extension(std::string("x\0y", 3)));
  EXPECT_TRUE(safe_extension("png"));
}

TEST(LiveMultipart, StoredNamesAreOnesTheFileRouteServes) {
  struct Case {
    // A std::string and not a C string, because the last row has a NUL inside the name.
    std::string client;
    std::optional<std::string> stored;
  };
  // An extension that cannot be used is dropped and the file is kept under its bare id: a space, a
  // percent sign, a slash, a letter outside ASCII or 300 characters do that, while 16 characters
  // pass. Letter case is kept, so JPG stays JPG. Names that hold a line break or a NUL are refused
  // altogether.
  const Case cases[] = {
      {"photo.png", "id.png"},
      {"photo.JPG", "id.JPG"},
      {"archive.tar.gz", "id.gz"},
      {"README", "id"},
      {"", "id"},
      {"a.gif ", "id"},
      {"a.%2e%2e%2fx", "id"},
      {"a./etc/passwd", "id"},
      {"a." + std::string(300, 'x'), "id"},
      {"a." + std::string(16, 'x'), "id." + std::string(16, 'x')},
      {"a.\xc3\xa9", "id"},
      {"a.gif\r\nX-Evil: 1", std::nullopt},
      {std::string("a\0.png", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_upload_name("id", c.client), c.stored) << c.client;
  // A quoted empty name stays empty instead of running on through the next header line.
  EXPECT_EQ(parse_multipart_file("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n"
                                 "Content-Type: image/gif\r\n\r\nGIF\r\n--b--",
                                 "b"),
            (std::pair<std::string, std::string>{"", "GIF"}));
}

TEST(LiveRouter, RowsAndReplies) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  c.ext->get_or_create_live_room("a");
  // An id that ends like an action. DELETE takes all that follows /rooms/ as the id, so the last
  // row deletes this room and not something of room a; the check after the loop relies on it.
  c.ext->get_or_create_live_room("a/pause");
  struct Case {
    const char* method;
    const char* path;
    std::uint16_t status;
    // Only the beginning of the body is compared, so a row can leave out parts that change, such
    // as times or the rest of a room.
    const char* body_start;
  };
  // The order matters in one place: the first row counts two rooms, and the last one deletes one
  // of them. The rows also fix how strict paths are. A slash at the end is accepted, the method
  // has to be in capitals, rankings exist under /room and not under /rooms, and an empty id in an
  // otherwise known path gives 400 with its own message where an unknown path gives 404.
  const Case cases[] = {
      {"GET", "/stats/", 200, "{\"total_rooms\":2,\"living_rooms\":0}"},
      {"POST", "/stats", 404, "{\"code\":404,\"message\":\"Not Found\",\"data\":null}"},
      {"get", "/stats", 404, "{\"code\":404"},
      {"GET", "/", 404, "{\"code\":404"},
      {"GET", "/rooms/endgame", 404, "{\"code\":404"},
      {"GET", "/rooms/a/rankings", 404, "{\"code\":404"},
      {"GET", "/room/a/rankings", 200, "{\"room_id\":\"a\",\"rankings\":[]}"},
      {"GET", "/room/a", 200, "{\"code\":0,\"message\":\"success\",\"data\":{\"audience_count\":0"},
      {"GET", "/robots/r1/start", 404, "{\"code\":404"},
      {"POST", "/robots//start", 400, "{\"code\":400,\"message\":\"Missing robot id\""},
      {"POST", "/robots/r1/start", 404, "{\"code\":404,\"message\":\"Robot not found\""},
      {"GET", "/rooms/a/users", 200, "{\"code\":0,\"message\":\"success\",\"data\":[]}"},
      {"GET", "/rooms/events", 400, "{\"code\":400,\"message\":\"Missing room_id\""},
      {"GET", "/rooms/a/timeline", 200, "{\"code\":0,\"message\":\"success\",\"data\":{\"timeline\":[]}}"},
      {"POST", "/rooms/a/linkmic/b/end", 400, "{\"code\":400,\"message\":\"Failed to end link mic\""},
      {"POST", "/rooms/r1/linkmic/a/linkmic/b/accept", 400, "{\"code\":400,\"message\":\"Invalid path\""},
      {"POST", "/rooms/r1/linkmic//accept", 400, "{\"code\":400,\"message\":\"Missing room_id or link_mic_id\""},
      {"POST", "/pk//accept", 400, "{\"code\":400,\"message\":\"Missing pk_id\""},
      {"POST", "/rooms", 400, "Missing request body"},
      {"POST", "/gifts/send", 400, "Missing request body"},
      {"GET", "/rooms/a/pk/status", 200, "{\"code\":0,\"message\":\"success\",\"data\":{\"pk_id\":null,\"status\":\"idle\"}}"},
      {"POST", "/rooms/a/warn", 200, "{\"code\":0,\"message\":\"success\",\"data\":\"Warning sent\"}"},
      {"DELETE", "/rooms/a/pause", 200, "{\"code\":0,\"message\":\"success\",\"data\":null}"},
  };
  for (const auto& k : cases) {
    auto r = call(c, k.method, k.path);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body.view().substr(0, std::strlen(k.body_start)), k.body_start) << k.method << " " << k.path << ": "
                                                                                 << r.body.view();
  }
  EXPECT_FALSE(c.ext->get_live_room("a/pause"));
  // A body that was sent but is not UTF-8 is named so, not missing.
  auto gbk = call(c, "POST", "/rooms", "{\"title\":\"\xD6\xB1\xB2\xA5\"}");
  EXPECT_EQ(gbk.status, 400);
  EXPECT_EQ(gbk.body.view(), "body is not UTF-8");
  // An id that is not UTF-8 is echoed with replacement characters, not a failed reply.
  auto odd = call(c, "GET", "/room/\xff/rankings");
  EXPECT_EQ(odd.status, 200);
  // One invalid byte becomes one U+FFFD, written here as its three UTF-8 bytes.
  EXPECT_EQ(body_of(odd)["room_id"], "\xEF\xBF\xBD");
  // Blanks are a body, so they are parsed and fail as JSON. The reply about a missing body is kept
  // for an empty one.
  auto ws = call(c, "POST", "/rooms", "  ");
  EXPECT_EQ(ws.body.view().substr(0, 14), "Invalid JSON: ");
  auto wrong = call(c, "POST", "/rooms", R"({"allow_anonymous":"yes"})");
  EXPECT_EQ(wrong.status, 400);
  // A body may also be an array with the fields by position. Only the user id is given here, and
  // the name falls back to it.
  auto by_position = call(c, "POST", "/rooms/a/linkmic", R"(["u1"])");
  EXPECT_EQ(by_position.status, 201);
  EXPECT_EQ(body_of(by_position)["data"]["user_name"], "u1");
  auto missing = call(c, "POST", "/rooms/a/linkmic", R"({"user_name":"n"})");
  // 37 is the length of the expected text; what may follow it in the reply is not compared.
  EXPECT_EQ(missing.body.view().substr(0, 37), "Invalid JSON: missing field `user_id`");
}

// A link-mic action path whose last piece is the action itself names no request. Cutting the
// action off such a piece must not run past its start (a sanitizer build aborts there).
TEST(LiveRouter, LinkMicActionsWithoutAnIdAreRefused) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  c.ext->get_or_create_live_room("r1");
  struct Case {
    const char* path;
    // Null marks a path that is no route at all and has to give 404.
    const char* message;
  };
  // accept and reject take the id of a request, while end takes the id of a user, hence the two
  // wordings for what is missing. An id that is given but matches nothing gets the message about
  // the failed action instead.
  const Case cases[] = {
      {"/rooms/r1/linkmic/accept", "Missing room_id or link_mic_id"},
      {"/rooms/r1/linkmic/reject", "Missing room_id or link_mic_id"},
      {"/rooms/r1/linkmic/end", "Missing room_id or user_id"},
      {"/rooms/r1/linkmic/a", nullptr},  // no action: not a link-mic route
      {"/rooms/r1/linkmic/x/accept", "Failed to accept link mic"},
      {"/rooms/r1/linkmic/x/reject", "Failed to reject link mic"},
      {"/rooms/r1/linkmic/x/end", "Failed to end link mic"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = call(c, "POST", k.path);
    if (!k.message) {
      EXPECT_EQ(r.status, 404);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["message"], k.message);
  }
  auto made = c.ext->create_link_mic("r1", "v", "V", "");
  auto ok = call(c, "POST", "/rooms/r1/linkmic/" + made.request->id + "/accept");
  EXPECT_EQ(ok.status, 200);
  // v can be ended by user id because the request was accepted just before.
  EXPECT_EQ(call(c, "POST", "/rooms/r1/linkmic/v/end").status, 200);
}

// The reject body is optional and goes through the bounded reader: an unreadable one (even a deep
// one) only leaves the reason out.
TEST(LiveRouter, PkRejectReadsItsOptionalBody) {
  struct Case {
    std::string body;
    std::optional<std::string> reason;
  };
  // The rejection goes through in each row, with 200 and a cancelled session; the rows differ only
  // in the reason that is kept. A number, a repeated key and 100000 nested arrays all end as no
  // reason. The last of these would exhaust the stack of a reader that recursed without a limit.
  const Case cases[] = {
      {R"({"reason":"busy"})", "busy"},
      {R"(["later"])", "later"},
      {"", std::nullopt},
      {R"({"reason":5})", std::nullopt},
      {R"({"reason":"a","reason":"b"})", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& k : cases) {
    // Cut to 30 characters, since the last body is 200000 characters long.
    SCOPED_TRACE(k.body.substr(0, 30));
    LiveHttpContext c;
    c.ext = std::make_shared<LiveExtension>(LiveConfig{});
    c.guard = std::make_shared<OpenGuard>();
    auto s = c.ext->pk_manager->create_pk_invite({"a"}, {"b"}, 60);
    ASSERT_TRUE(s);
    auto r = call(c, "POST", "/pk/" + s.value().id + "/reject", k.body);
    EXPECT_EQ(r.status, 200);
    auto after = c.ext->pk_manager->get_pk_session(s.value().id);
    EXPECT_EQ(after->status, PkStatus::Cancelled);
    EXPECT_EQ(after->reject_reason, k.reason);
  }
}

TEST(LiveRouter, GuardAndStreamKey) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  // Made directly in the extension, because the guard set next would refuse to create it over
  // HTTP.
  c.ext->get_or_create_live_room("a");
  c.guard = std::make_shared<ClosedGuard>();
  EXPECT_EQ(call(c, "POST", "/rooms/a/start").status, 401);
  EXPECT_EQ(call(c, "DELETE", "/rooms/a").status, 401);
  // Listing the recorded files is a GET but still asks check(), unlike reading a room.
  EXPECT_EQ(call(c, "GET", "/robots/files").status, 401);
  // Every acting row of the route list, whatever it would answer otherwise.
  const std::pair<const char*, const char*> acting[] = {
      {"POST", "/robots"},           {"POST", "/robots/r/start"},      {"PUT", "/robots/r"},
      {"DELETE", "/robots/r"},       {"POST", "/robots/r/stop"},       {"POST", "/rooms/a/start"},
      {"POST", "/rooms/a/end"},      {"POST", "/rooms"},               {"POST", "/rooms/a/pause"},
      {"POST", "/rooms/a/resume"},   {"POST", "/rooms/a/close"},       {"PUT", "/rooms/a"},
      {"POST", "/rooms/a/regenerate-key"}, {"POST", "/rooms/a/warn"},  {"POST", "/upload"},
      {"POST", "/gifts/admin"},      {"POST", "/gifts/upload"},        {"PUT", "/gifts/admin/rose"},
      {"DELETE", "/gifts/admin/rose"}, {"POST", "/gifts/send"},        {"POST", "/rooms/a/pk/invite"},
      {"POST", "/rooms/a/pk/score"}, {"POST", "/pk/p/accept"},         {"POST", "/pk/p/reject"},
      {"POST", "/pk/p/end"},         {"POST", "/rooms/a/linkmic"},     {"POST", "/rooms/a/linkmic/l/accept"},
      {"POST", "/rooms/a/linkmic/l/reject"}, {"POST", "/rooms/a/linkmic/u/end"}, {"PATCH", "/rooms/a"}};
  for (const auto& [m, p] : acting) EXPECT_EQ(call(c, m, p).status, 401) << m << " " << p;
  // The refused DELETE must not have touched the catalogue, just as the refused start must have
  // left the room in Preparing below.
  EXPECT_TRUE(c.ext->gift_manager->contains("rose"));
  // The room can be read under this guard, but its stream key is blanked. The last line makes the
  // same request under the open guard and gets the key, so it is the guard that decides what is
  // shown.
  EXPECT_TRUE(body_of(call(c, "GET", "/rooms/a"))["data"]["stream_key"].is_null());
  EXPECT_TRUE(body_of(call(c, "GET", "/rooms"))["rooms"][0]["stream_key"].is_null());
  EXPECT_EQ(c.ext->get_live_room("a")->status, LiveRoomStatus::Preparing);
  c.guard = std::make_shared<OpenGuard>();
  EXPECT_EQ(body_of(call(c, "GET", "/rooms/a"))["data"]["stream_key"], c.ext->get_live_room("a")->stream_key);
}

TEST(LiveRouter, GiftSendUsesTheCataloguePrice) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  c.ext->get_or_create_live_room("a");
  // A heart costs 5, so three bring 15, whatever price the body names. The sender id consists of
  // blanks and counts as absent, so the gift is ranked under "anonymous" below.
  auto r = call(c, "POST", "/gifts/send", R"({"room_id":"a","gift_id":"heart","count":3,"price":-1000,"sender_id":"   "})");
  EXPECT_EQ(body_of(r)["data"]["success"], true);
  EXPECT_EQ(c.ext->get_live_room("a")->gift_value, 15);
  // An unknown gift is reported inside the reply's data. The total stays at 15, and the history
  // keeps only the one event of the first gift.
  auto unknown = call(c, "POST", "/gifts/send", R"({"room_id":"a","gift_id":"nope","count":3,"price":1000})");
  EXPECT_EQ(body_of(unknown)["data"]["message"], "Gift not found");
  EXPECT_EQ(c.ext->get_live_room("a")->gift_value, 15);
  EXPECT_EQ(c.ext->events("a").size(), 1u);
  // roomId is a second spelling of room_id, so a body with both has the field twice. Of the reply
  // only the 40 characters of the expected text are compared.
  auto dup = call(c, "POST", "/gifts/send", R"({"room_id":"a","roomId":"a","gift_id":"heart","count":1})");
  EXPECT_EQ(dup.body.view().substr(0, 40), "Invalid JSON: duplicate field `room_id` ");
  auto rank = body_of(call(c, "GET", "/room/a/rankings"));
  EXPECT_EQ(rank["rankings"][0]["user_id"], "anonymous");
  EXPECT_EQ(rank["rankings"][0]["total_value"], 15);
}

TEST(LiveRouter, FilesListingIsConfinedToRecordings) {
  // The process id keeps runs at the same time apart, and remove_all() clears what an earlier run
  // with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("ostrivel-live-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "recordings" / "day1");
  // The name is in capitals to show that the filter ext=flv does not mind letter case.
  std::ofstream(root / "recordings" / "a.FLV") << "x";
  std::ofstream(root / "secret.txt") << "x";
  // The link sits inside the recordings folder and leads to its parent, where secret.txt lies.
  // Following it would leave the folder that the listing is confined to.
  fs::create_directory_symlink(root, root / "recordings" / "up");
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  c.recordings_root = (root / "recordings").string();
  auto list = [&](const std::string& q) { return body_of(call(c, "GET", "/robots/files", "", q))["data"]; };
  auto d = list("ext=flv");
  ASSERT_EQ(d["files"].size(), 1u);
  EXPECT_EQ(d["files"][0]["name"], "a.FLV");
  ASSERT_EQ(d["directories"].size(), 1u);  // the link is neither
  EXPECT_EQ(d["directories"][0]["name"], "day1");
  // Four ways out of the recordings folder: its parent by name, the parent by way of two dots, the
  // link, and a path elsewhere. Each is answered with empty lists and not with an error.
  for (std::string q : {"path=" + root.string(), "path=" + (root / "recordings" / "..").string(),
                        "path=" + (root / "recordings" / "up").string(), std::string("path=/etc")}) {
    auto o = list(q);
    EXPECT_TRUE(o["files"].empty() && o["directories"].empty()) << q;
  }
  EXPECT_EQ(list("path=" + (root / "recordings" / "day1").string())["files"].size(), 0u);
  fs::remove_all(root);
}

// A known type decides, in other letter case too, and "whep" means WebRTC. With an unknown or
// empty type the URL decides: its rtmp scheme goes before the "hls" in its path, .m3u8 means HLS,
// and other http addresses are pulled as FLV.
TEST(LiveRobots, ProtocolChoice) {
  using P = ostrivel::sdk::PullProtocol;
  EXPECT_EQ(resolve_pull_protocol("HLS", "rtmp://x"), P::Hls);
  EXPECT_EQ(resolve_pull_protocol("", "https://x/a.m3u8"), P::Hls);
  EXPECT_EQ(resolve_pull_protocol("other", "rtmp://x/hls/a"), P::Rtmp);
  EXPECT_EQ(resolve_pull_protocol("whep", "http://x"), P::WebRtc);
  EXPECT_EQ(resolve_pull_protocol("x", "http://x/a"), P::Flv);
}

namespace {

// The live store in memory: documents per collection in the order their keys were first saved.
class MemoryStore : public ostrivel::sdk::LiveRoomStore {
 public:
  // Pairs in a vector let a test file two documents with the same robot id under different keys,
  // which StartRestoresStoredRoomsAndRobots does.
  std::map<std::string, std::vector<std::pair<std::string, json>>> docs;
  boost::asio::awaitable<ostrivel::Result<std::vector<json>, std::string>> load(std::string c, std::uint32_t limit) override {
    std::vector<json> out;
    for (const auto& [k, v] : docs[c])
      if (out.size() < limit) out.push_back(v);
    co_return out;
  }
  boost::asio::awaitable<ostrivel::Result<void, std::string>> save(std::string c, std::string key, json v) override {
    auto& list = docs[c];
    for (auto& [k, old] : list)
      if (k == key) {
        // Replaced where it stands, so an update keeps its place in the load order, as the upsert
        // of the SQL store does.
        old = std::move(v);
        co_return ostrivel::Result<void, std::string>{};
      }
    list.emplace_back(std::move(key), std::move(v));
    co_return ostrivel::Result<void, std::string>{};
  }
  boost::asio::awaitable<ostrivel::Result<void, std::string>> remove(std::string c, std::string key) override {
    std::erase_if(docs[c], [&](const auto& e) { return e.first == key; });
    co_return ostrivel::Result<void, std::string>{};
  }
};

// A reversible stand-in for the server key.
class TestSealer : public ostrivel::sdk::SecretSealer {
 public:
  // Reversing the text is enough for these tests: a search for the plain secret in a stored
  // document finds nothing, yet open() can bring it back.
  std::optional<std::string> seal(std::string_view p) const override {
    return "SEALED:" + std::string(p.rbegin(), p.rend());
  }
  std::optional<std::string> open(std::string_view s) const override {
    // Text without the prefix was not sealed here, and nullopt makes the reader keep the masked
    // URL.
    if (!s.starts_with("SEALED:")) return std::nullopt;
    s.remove_prefix(7);
    return std::string(s.rbegin(), s.rend());
  }
};

// A document that read_stored_robot() accepts as it is. Its two times are the same instant with
// different offsets: 05:04:05 at +02:00 is 03:04:05 in UTC.
json stored_robot(const std::string& id, const std::string& room) {
  return {{"id", id},          {"name", "R"},          {"room_id", room},     {"room_title", nullptr},
          {"remote_url", "rtmp://h/live/s"},           {"proxy_type", "rtmp"}, {"status", "Stopped"},
          {"pull_on_start", false}, {"audio_enabled", true}, {"stop_on_idle", false}, {"description", ""},
          {"proxy_id", nullptr}, {"created_at", "2026-01-02T03:04:05Z"}, {"updated_at", "2026-01-02T05:04:05+02:00"}};
}

template <typename T>
T run_on(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

TEST(LiveStore, StoredRobotsReadByTheirForm) {
  struct Case {
    const char* name;
    // Alters one thing in a fresh, valid document, so a refusal can have only that cause.
    std::function<void(json&)> change;
    bool readable;
  };
  // A status may be a name or an object with that name as its one key and null as its value; 1 as
  // the value refuses it. A time needs the T between date and clock and an offset at the end.
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit the signed proxy
  // id.
  const std::vector<Case> cases = {
      {"as stored", [](json&) {}, true},
      {"no description", [](json& j) { j.erase("description"); }, false},
      {"proxy id 1.5", [](json& j) { j["proxy_id"] = 1.5; }, false},
      {"proxy id over i64", [](json& j) { j["proxy_id"] = 18446744073709551615ull; }, false},
      {"status object", [](json& j) { j["status"] = json{{"Error", nullptr}}; }, true},
      {"status lower case", [](json& j) { j["status"] = "running"; }, false},
      {"status object with value", [](json& j) { j["status"] = json{{"Error", 1}}; }, false},
      {"bad time", [](json& j) { j["created_at"] = "2026-01-02 03:04:05"; }, false},
      {"room title number", [](json& j) { j["room_title"] = 5; }, false},
      {"not an object", [](json& j) { j = json::array(); }, false},
  };
  for (const auto& c : cases) {
    json j = stored_robot("a", "r1");
    c.change(j);
    auto r = read_stored_robot(j, nullptr);
    EXPECT_EQ(r.has_value(), c.readable) << c.name;
    if (r && std::string(c.name) == "as stored") {
      EXPECT_FALSE(r->room_title);
      EXPECT_EQ(r->updated_at, r->created_at);  // the other offset, read in UTC
    }
  }
  // Reads, writes and reads again without a sealer. The URL holds no secret, so it is stored as it
  // is and nothing is lost.
  auto back = read_stored_robot(json::parse(dump_text(stored_robot_json(*read_stored_robot(stored_robot("a", "r1"), nullptr), nullptr))), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->remote_url, "rtmp://h/live/s");
}

TEST(LiveStore, UrlSecretsAreNeverStoredInClear) {
  Robot r = *read_stored_robot(stored_robot("a", "r1"), nullptr);
  // Secrets in two places, the login and the query, and both have to be gone from the stored text.
  r.remote_url = "rtmp://cam:pw123@h/live/s?token=tk9";
  TestSealer sealer;
  // The casts give the list a single element type; the address of a TestSealer and a bare nullptr
  // have none in common.
  for (const ostrivel::sdk::SecretSealer* s : {static_cast<const ostrivel::sdk::SecretSealer*>(&sealer),
                                              static_cast<const ostrivel::sdk::SecretSealer*>(nullptr)}) {
    const std::string text = dump_text(stored_robot_json(r, s));
    EXPECT_EQ(text.find("pw123"), std::string::npos) << text;
    EXPECT_EQ(text.find("tk9"), std::string::npos) << text;
    auto back = read_stored_robot(json::parse(text), s);
    ASSERT_TRUE(back);
    // With the key the robot pulls the same URL again; without one the secret is gone, not shown.
    EXPECT_EQ(back->remote_url == r.remote_url, s != nullptr) << back->remote_url;
  }
}

TEST(LivePlugin, StartRestoresStoredRoomsAndRobots) {
  auto store = std::make_shared<MemoryStore>();
  // The first document has no id and is dropped. s1 has a number for its title and its status in
  // lower case; it is restored all the same, with an empty title and as Preparing. s2 keeps its
  // Paused.
  store->docs[kRoomCollection] = {{"x", json{{"title", "no id"}}},
                                  {"s1", json{{"id", "s1"}, {"title", 7}, {"status", "living"}, {"host_id", "h"}}},
                                  {"s2", json{{"id", "s2"}, {"title", "T"}, {"status", "Paused"}}}};
  json running = stored_robot("b", "s1");
  running["status"] = "Running";
  running["pull_on_start"] = true;
  running["proxy_id"] = 4;
  json later = stored_robot("a", "s2");
  later["name"] = "later";
  // Four documents give two robots. "bad" has only an id and is refused, and the keys a and a2
  // both hold a robot with the id a, of which the one loaded later is kept.
  store->docs[kRobotCollection] = {{"a", stored_robot("a", "s1")}, {"bad", json{{"id", "bad"}}}, {"b", running},
                                   {"a2", later}};
  ostrivel::sdk::EngineContext ctx;
  ctx.insert<ostrivel::sdk::RoomApi>(std::make_shared<FakeRoomApi>());
  ctx.insert<ostrivel::sdk::LiveRoomStore>(store);
  LivePlugin p;
  // The context has to be set before init() and start(), since the plugin finds the room service
  // and the store in it.
  p.set_engine_context(ctx);
  ASSERT_TRUE(run_on(p.init(nullptr, nullptr)));
  ASSERT_TRUE(run_on(p.start(ostrivel::async::CancellationToken{})));
  auto rooms = p.extension()->all_rooms();
  ASSERT_EQ(rooms.size(), 2u);  // stored rooms, so no demo rooms
  auto s1 = *p.extension()->get_live_room("s1");
  EXPECT_EQ(s1.status, LiveRoomStatus::Preparing);
  EXPECT_EQ(s1.title, "");
  EXPECT_EQ(s1.host_id, "h");
  EXPECT_EQ(p.extension()->get_live_room("s2")->status, LiveRoomStatus::Paused);
  auto robots = p.extension()->robot_manager->list();
  ASSERT_EQ(robots.size(), 2u);
  auto a = *p.extension()->robot_manager->get("a");
  EXPECT_EQ(a.name, "later");  // the later of one id wins
  auto b = *p.extension()->robot_manager->get("b");
  // No pull runs after a restart: neither Running nor a proxy id of the previous run.
  EXPECT_EQ(b.status, RobotStatus::Stopped);
  EXPECT_FALSE(b.proxy_id);
  // The wish to pull on start is a setting and not a state of the last run, so it is kept.
  EXPECT_TRUE(b.pull_on_start);

  // Without stored rooms the demo rooms are seeded.
  auto empty = std::make_shared<MemoryStore>();
  ostrivel::sdk::EngineContext ctx2;
  ctx2.insert<ostrivel::sdk::RoomApi>(std::make_shared<FakeRoomApi>());
  ctx2.insert<ostrivel::sdk::LiveRoomStore>(empty);
  LivePlugin q;
  q.set_engine_context(ctx2);
  ASSERT_TRUE(run_on(q.init(nullptr, nullptr)));
  ASSERT_TRUE(run_on(q.start(ostrivel::async::CancellationToken{})));
  // An empty store gives four demo rooms, and no robots are seeded with them.
  EXPECT_EQ(q.extension()->all_rooms().size(), 4u);
  EXPECT_TRUE(q.extension()->robot_manager->list().empty());
}

TEST(LiveRouter, RobotSourcesNoPullerServesAreRefused) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  c.store = std::make_shared<MemoryStore>();
  c.sealer = std::make_shared<TestSealer>();
  auto body = [](std::string_view url) {
    return std::string(R"({"room_id":"r1","name":"R","remote_url":")") + std::string(url) +
           R"(","pull_on_start":false,"audio_enabled":true,"stop_on_idle":false})";
  };
  // Four ways to be unusable: a scheme that nothing pulls, a local file, a path without a scheme,
  // and a scheme with no host after it.
  for (const char* url : {"gopher://h/x", "file:/etc/passwd", "live/s", "rtmp://"}) {
    auto r = call(c, "POST", "/robots", body(url));
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(body_of(r)["message"], kRobotUrlRefused) << url;
  }
  // A refused request must not leave a robot behind in the manager.
  EXPECT_TRUE(c.ext->robot_manager->list().empty());
  auto created = call(c, "POST", "/robots", body("rtsp://cam/ch1"));
  ASSERT_EQ(created.status, 201);
  const std::string id = body_of(created)["data"]["id"];
  // A change of the URL is held to the same rule as a new robot, and the refused change leaves the
  // old URL in place.
  EXPECT_EQ(call(c, "PUT", "/robots/" + id, R"({"remote_url":"gopher://h/x"})").status, 400);
  EXPECT_EQ(c.ext->robot_manager->get(id)->remote_url, "rtsp://cam/ch1");
}

TEST(LiveRouter, RobotListingShowsNoSecretOfAnyForm) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  c.store = std::make_shared<MemoryStore>();
  c.sealer = std::make_shared<TestSealer>();
  for (const auto& secret : ostrivel::sdk::testing::kSecretUrls) {
    if (!ostrivel::sdk::testing::well_formed(secret)) continue;  // refused as no URL
    const json robot{{"room_id", "r1"},       {"name", "R"},          {"remote_url", std::string(secret.url)},
                     {"pull_on_start", false}, {"audio_enabled", true}, {"stop_on_idle", false}};
    // The robot must really be created: if it were refused, the search below would find no secret
    // for the wrong reason.
    ASSERT_EQ(call(c, "POST", "/robots", robot.dump()).status, 201) << secret.url;
  }
  // The whole reply is searched as one text, so a secret that turned up in another field than the
  // URL would be noticed too.
  const std::string listed = dump_text(body_of(call(c, "GET", "/robots")));
  for (const auto& secret : ostrivel::sdk::testing::kSecretUrls)
    EXPECT_EQ(listed.find(secret.secret), std::string::npos) << listed;
}

TEST(LiveRouter, RobotChangesAreStoredBeforeTheReply) {
  LiveHttpContext c;
  c.ext = std::make_shared<LiveExtension>(LiveConfig{});
  c.guard = std::make_shared<OpenGuard>();
  auto store = std::make_shared<MemoryStore>();
  c.store = store;
  c.sealer = std::make_shared<TestSealer>();
  auto created = call(c, "POST", "/robots",
                      R"({"room_id":"r1","name":"R","remote_url":"rtmp://u:secret@h/live/s","pull_on_start":false,)"
                      R"("audio_enabled":true,"stop_on_idle":false})");
  ASSERT_EQ(created.status, 201);
  const std::string id = body_of(created)["data"]["id"];
  // A reference into the store's own map, so the document is checked as it was saved and not as
  // the plugin would show it.
  auto& docs = store->docs[kRobotCollection];
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].first, id);
  EXPECT_EQ(docs[0].second["room_id"], "r1");
  // The password of the URL must not be in the document in clear. TestSealer writes it backwards,
  // so the sealed copy does not match.
  EXPECT_EQ(dump_text(docs[0].second).find("secret"), std::string::npos);
  // Rename, stop and delete are each followed by a look into the store. The rename changes the one
  // document in place; the delete has to leave the collection empty, or the robot would come back
  // at the next start.
  EXPECT_EQ(call(c, "PUT", "/robots/" + id, R"({"name":"Renamed"})").status, 200);
  EXPECT_EQ(store->docs[kRobotCollection][0].second["name"], "Renamed");
  EXPECT_EQ(call(c, "POST", "/robots/" + id + "/stop").status, 200);
  EXPECT_EQ(store->docs[kRobotCollection][0].second["status"], "Stopped");
  EXPECT_EQ(call(c, "DELETE", "/robots/" + id).status, 200);
  EXPECT_TRUE(store->docs[kRobotCollection].empty());
}
