/*
 * Drives the meeting code from outside: configuration and message parsing, room events, the HTTP
 * routes, the reservation store and the plugin's life cycle. Coroutines run to their end on a
 * local io_context through run and run_void, so each test is single-threaded and sees finished
 * results. RecordingRoomApi, FixedGuard and FakeDb stand in for the room service, the access check
 * and the database; what the code asked of them is compared as text. Many tests are tables of
 * inputs with the expected verdict, and several tables depend on their order, because the rows
 * share one extension.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <set>

#include "base/async/cancellation.hpp"
#include "codec/media_error.hpp"

#include "meeting/extension.hpp"
#include "meeting/features.hpp"
#include "meeting/http.hpp"
#include "meeting/plugin.hpp"

namespace plugin_meeting {
namespace {
namespace asio = boost::asio;
using json = nlohmann::json;
using ostrivel::sdk::RoomMemberInfo;
using ostrivel::sdk::RoomMemberRole;
using ostrivel::sdk::RoomSnapshot;
using ostrivel::sdk::http::GuardDecision;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;

// Carries the result out of the coroutine. The optional lets T go without a default constructor,
// and out has to outlive the coroutine; in run it does, since io.run() returns first.
template <typename T>
asio::awaitable<void> into(asio::awaitable<T> op, std::optional<T>* out) {
  auto r = co_await std::move(op);
  out->emplace(std::move(r));
}
// Blocks until op is done and returns its value. op has to finish with the work queued on io
// alone, since nothing else feeds it.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, into(std::move(op), &out), asio::detached);
  // An io_context that has run out of work stays stopped, and run() would then return at once;
  // restart() lets the tests use one io for many calls.
  io.restart();
  io.run();
  return std::move(*out);
}
// A message whose result the test does not look at.
void feed(asio::io_context& io, asio::awaitable<Handled> op) { (void)run(io, std::move(op)); }
// The future hands an exception from op on to get(), so it surfaces in the test that made the
// call.
void run_void(asio::io_context& io, asio::awaitable<void> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  f.get();
}

// Records what the meeting code asks of the room service.
class RecordingRoomApi final : public ostrivel::sdk::RoomApi {
 public:
  // One line of text for each recorded call, in call order, so a test can compare the whole
  // sequence at once. Booleans appear as 1 or 0.
  std::vector<std::string> calls;
  asio::awaitable<void> register_callbacks(ostrivel::sdk::RoomKind type, std::shared_ptr<ostrivel::sdk::RoomCallbacks>,
                                           std::uint64_t max_participants) override {
    // The room kind is written as its enum number, followed by the limit, as in "register 2 100".
    calls.push_back("register " + std::to_string(static_cast<int>(type)) + " " + std::to_string(max_participants));
    co_return;
  }
  asio::awaitable<void> unregister_callbacks(ostrivel::sdk::RoomKind) override { co_return; }
  void force_end_session(const std::string& r) override { calls.push_back("end_session " + r); }
  // Broadcasts succeed but leave no line in calls, so the expected lists hold only the acting
  // calls.
  bool broadcast(const std::string&, const std::optional<std::string>&, const std::string&) override { return true; }
  // The service knows no room here; what the tests read back comes from the extension's own
  // records.
  std::optional<RoomSnapshot> room_info(const std::string&) override { return std::nullopt; }
  bool set_host(const std::string& r, const std::optional<std::string>& u) override {
    return add("set_host " + r + " " + u.value_or("(none)"));
  }
  bool set_locked(const std::string& r, bool v) override { return add("set_locked " + r + " " + std::to_string(v)); }
  bool set_recording(const std::string& r, bool v) override { return add("set_recording " + r + " " + std::to_string(v)); }
  bool remove_user(const std::string& r, const std::string& u) override { return add("remove_user " + r + " " + u); }
  bool set_mute_all(const std::string& r, bool m, bool a) override {
    // The two flags stand side by side: muted with no self-unmute gives "mute_all r 10".
    return add("mute_all " + r + " " + std::to_string(m) + std::to_string(a));
  }
  bool chat_mute(const std::string& r, const std::string& u, std::optional<std::uint64_t> d) override {
    // A dash marks a mute without a duration, which keeps it apart from one of 0 seconds.
    return add("chat_mute " + r + " " + u + " " + (d ? std::to_string(*d) : "-"));
  }
  bool chat_unmute(const std::string& r, const std::string& u) override { return add("chat_unmute " + r + " " + u); }
  bool ban_user(const std::string& r, const std::string& u) override { return add("ban " + r + " " + u); }
  bool unban_user(const std::string& r, const std::string& u) override { return add("unban " + r + " " + u); }
  bool set_lobby_enabled(const std::string& r, bool v) override { return add("lobby " + r + " " + std::to_string(v)); }
  bool admit_user(const std::string& r, const std::string& u) override { return add("admit " + r + " " + u); }
  bool reject_user(const std::string& r, const std::string& u) override { return add("reject " + r + " " + u); }

 private:
  // Reports success each time, so the tests do not cover a refusal by the room service.
  bool add(std::string s) {
    calls.push_back(std::move(s));
    return true;
  }
};

class FixedGuard final : public ostrivel::sdk::http::AccessGuard {
 public:
  // One flag settles both check and check_read; check_call allows regardless, so a denial seen in
  // a test comes from one of the other two.
  explicit FixedGuard(bool allow) : allow_(allow) {}
  GuardDecision check(const HttpRequest&) const override {
    return allow_ ? GuardDecision::allow() : GuardDecision::deny(401, "Authentication required");
  }
  GuardDecision check_read(const HttpRequest& r) const override { return check(r); }
  GuardDecision check_call(std::string_view, bool, bool) const override { return GuardDecision::allow(); }
  bool login_enabled() const override { return !allow_; }
  bool login_matches(std::string_view) const override { return allow_; }

 private:
  bool allow_;
};

// An extension with default configuration and the built-in features, but no database, so
// reservations stay in memory unless a test sets a pool. Without an api the extension has no room
// service to call.
std::shared_ptr<MeetingExtension> make_ext(std::shared_ptr<RecordingRoomApi> api = nullptr) {
  auto ext = std::make_shared<MeetingExtension>(MeetingConfig{});
  register_builtin_features(*ext->feature_registry());
  if (api) ext->set_room_api(api);
  return ext;
}

TEST(MeetingConfig, AllSevenKeysOrTheArrayOfSeven) {
  // A complete section that the cases below copy and spoil in one place, so a refusal can be
  // traced to that one change. It also carries "enable", which the reader has to put up with.
  const json full = {{"max_participants", 0},  {"lobby_enabled", true}, {"auto_record", false},
                     {"recording_dir", "/r"},  {"enable_ai_features", false}, {"cli_tool", "t"},
                     {"cli_timeout_secs", 5},  {"enable", true}};
  // Numbers have to be integers in the JSON itself: 100.0 is refused although its value is whole,
  // and so are "100" and -1. A flag given as 1 is refused too. The array form goes by position and
  // needs all seven values; six are too few. For the timeout, 315360000 passes and
  // 4611686018427387904, which is 2^62, does not.
  struct Case {
    json section;
    bool ok;
  } cases[] = {
      {full, true},
      {json{{"max_participants", 5}}, false},
      {json::array({1, false, false, "/d", false, "c", 2}), true},
      {json::array({1, false, false, "/d", false, "c"}), false},
      {[&] { auto j = full; j["max_participants"] = -1; return j; }(), false},
      {[&] { auto j = full; j["max_participants"] = 2.5; return j; }(), false},
      {[&] { auto j = full; j["max_participants"] = 100.0; return j; }(), false},
      {[&] { auto j = full; j["max_participants"] = "100"; return j; }(), false},
      {[&] { auto j = full; j["lobby_enabled"] = 1; return j; }(), false},
      {[&] { auto j = full; j["cli_timeout_secs"] = 315360000; return j; }(), true},
      {[&] { auto j = full; j["cli_timeout_secs"] = 4611686018427387904ULL; return j; }(), false},
      {json(nullptr), false},
      {json("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_meeting_config(c.section).has_value(), c.ok) << c.section.dump();
  // Zero participants and an enabled lobby must come through as given, not be replaced by
  // defaults.
  auto c = read_meeting_config(full);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_participants, 0u);
  EXPECT_TRUE(c->lobby_enabled);
}

TEST(MeetingEvents, WireForms) {
  // Members sit beside "type", not under "payload", and unknown ones are ignored. A missing
  // member, a wrong type, a second "type" or text after the closing brace refuses the message,
  // while white space around it does not. duration_secs ends at 4294967295, the largest unsigned
  // 32-bit value. In the array form the type comes first and the count must match: ["admit_all",1]
  // has one value too many.
  struct Case {
    const char* text;
    bool event;
  } cases[] = {
      {R"({"type":"mute_user","user_id":"u2","muted":true})", true},
      {R"({"type":"kick_user","user_id":"u2"})", false},  // reason missing
      {R"({"type":"lock_room","locked":true,"room_id":"other","timestamp":1})", true},
      {R"({"type":"lock_room","payload":{"locked":true}})", false},
      {R"({"type":"chat_mute_user","user_id":"u","duration_secs":4294967295,"reason":"r"})", true},
      {R"({"type":"chat_mute_user","user_id":"u","duration_secs":4294967296,"reason":"r"})", false},
      {R"({"type":"chat_mute_user","user_id":"u","duration_secs":-1,"reason":"r"})", false},
      {R"({"type":"chat_mute_user","user_id":"u","duration_secs":1.5,"reason":"r"})", false},
      {R"({"type":"mute_user","user_id":"u","muted":"true"})", false},
      {R"({"type":"mute_user","user_id":7,"muted":true})", false},
      {R"({"type":"admit_all","anything":[1,2]})", true},
      {R"({"type":"lock_room","type":"lock_room","locked":true})", false},
      {R"({"type":"lock_room","locked":true} x)", false},
      {R"(  {"type":"start_recording"}  )", true},
      {R"(["lock_room",true])", true},
      {R"(["lock_room"])", false},
      {R"(["admit_all",1])", false},
      {R"({"type":"Lock_room","locked":true})", false},
      {R"("lock_room")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meeting_event(c.text).has_value(), c.event) << c.text;
  // For mute_all the first flag holds "muted" and the second "allow_unmute_self"; the values
  // differ here so that a swap would show.
  auto e = parse_meeting_event(R"({"type":"mute_all","muted":true,"allow_unmute_self":false})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, EventType::MuteAll);
  EXPECT_TRUE(e->flag);
  EXPECT_FALSE(e->flag2);
}

// Sets only the id and the role; the other members keep their defaults.
RoomMemberInfo member(const std::string& id, RoomMemberRole role) {
  RoomMemberInfo m;
  m.id = id;
  m.role = role;
  return m;
}

// The rights come from the sender, not from the message: the same lock_room is ignored from a
// participant and carried out for the host. A co-host may act as well.
TEST(MeetingEvents, OnlyModeratorsActAndModeratedFeaturesFollow) {
  asio::io_context io;
  auto api = std::make_shared<RecordingRoomApi>();
  auto ext = make_ext(api);
  RoomSnapshot room;
  room.id = "m1";
  room.host_id = "h";
  const auto participant = member("p", RoomMemberRole::Participant);
  const auto host = member("h", RoomMemberRole::Participant);  // host by the room's host id
  const auto cohost = member("c", RoomMemberRole::CoHost);
  run_void(io, ext->handle_room_message(room, participant, R"({"type":"lock_room","locked":true})"));
  // Checked before the host's turn, because afterwards a call let through for the participant
  // would be hard to tell from the host's own.
  EXPECT_TRUE(api->calls.empty());
  run_void(io, ext->handle_room_message(room, host, R"({"type":"lock_room","locked":true})"));
  run_void(io, ext->handle_room_message(room, cohost, R"({"type":"kick_user","user_id":"p","reason":"x"})"));
  run_void(io, ext->handle_room_message(room, host, R"({"type":"ban_user","user_id":"p","reason":"x"})"));
  // Zero seconds stands for no time limit: the room service is given no duration, hence the dash
  // in the expected "chat_mute m1 p -".
  run_void(io, ext->handle_room_message(room, host, R"({"type":"chat_mute_user","user_id":"p","duration_secs":0,"reason":""})"));
  run_void(io, ext->handle_room_message(room, host, R"({"type":"set_role","user_id":"p","role":"admin"})"));
  run_void(io, ext->handle_room_message(room, participant, R"({"type":"raise_hand","raised":true})"));
  // Five lines from seven messages: the ban gives two, the ban itself and the removal of the user,
  // while the participant's lock, set_role and raise_hand give none.
  EXPECT_EQ(api->calls, (std::vector<std::string>{"set_locked m1 1", "remove_user m1 p", "ban m1 p", "remove_user m1 p",
                                                  "chat_mute m1 p -"}));

  // The registry is asked by id and the result cast to the concrete feature, whose state the
  // checks below read.
  auto rec = std::dynamic_pointer_cast<RecordingFeature>(ext->feature_registry()->find("recording"));
  auto lobby = std::dynamic_pointer_cast<LobbyFeature>(ext->feature_registry()->find("lobby"));
  auto timer = std::dynamic_pointer_cast<TimerFeature>(ext->feature_registry()->find("timer"));
  // Recording and lobby messages from a participant must leave no state behind, while the timer
  // takes the same sender's message.
  run_void(io, ext->handle_room_message(room, participant, R"({"type":"recording_start"})"));
  run_void(io, ext->handle_room_message(room, participant, R"({"type":"lobby_enable"})"));
  run_void(io, ext->handle_room_message(room, participant, R"({"type":"timer_start","data":{"duration_secs":60}})"));
  EXPECT_FALSE(rec->recording("m1"));
  EXPECT_FALSE(lobby->lobby("m1"));
  ASSERT_TRUE(timer->timer("m1"));  // other features stay open to members
  EXPECT_EQ(timer->timer("m1")->duration, std::chrono::seconds(60));
  run_void(io, ext->handle_room_message(room, host, R"({"type":"recording_start"})"));
  // auto_admit travels under "data", unlike the members of the meeting events above, which stand
  // beside "type".
  run_void(io, ext->handle_room_message(room, cohost, R"({"type":"lobby_enable","data":{"auto_admit":true}})"));
  ASSERT_TRUE(rec->recording("m1"));
  EXPECT_EQ(rec->recording("m1")->state, RecordingFeature::State::Recording);
  ASSERT_TRUE(lobby->lobby("m1"));
  EXPECT_TRUE(lobby->lobby("m1")->auto_admit);
}

// Follows one room through its joins and departures: "a" comes first and hosts, "b" inherits when
// "a" leaves, and "c" takes over from an absent "b".
TEST(MeetingExtension, FirstUserHostsAndTheHostIsHandedOver) {
  asio::io_context io;
  auto ext = make_ext();
  run_void(io, ext->on_room_created("m1"));
  run_void(io, ext->on_user_joined("m1", "a"));
  run_void(io, ext->on_user_joined("m1", "b"));
  EXPECT_EQ(ext->room_state("m1")->host_id, "a");
  EXPECT_EQ(ext->user_role("m1", "a"), MeetingRole::Host);
  EXPECT_EQ(ext->user_role("m1", "b"), MeetingRole::Participant);
  EXPECT_EQ(ext->room_record("m1")->user_ids.size(), 2u);
  run_void(io, ext->on_user_left("m1", "a"));
  EXPECT_EQ(ext->room_state("m1")->host_id, "b");
  EXPECT_EQ(ext->user_role("m1", "b"), MeetingRole::Host);
  run_void(io, ext->on_user_left("m1", "b"));
  EXPECT_EQ(ext->room_state("m1")->host_id, "b");  // the last one leaves: kept until the next joins
  run_void(io, ext->on_user_joined("m1", "c"));
  // The kept host_id "b" does not block "c": the next one to join an empty room becomes its host.
  EXPECT_EQ(ext->room_state("m1")->host_id, "c");
}

// A kicked member leaves through the same user-left callback as any other: whichever of the two
// departures is handled first, the host role ends with the member still present.
TEST(MeetingExtension, KickedMemberIsGoneAndTheHostGoesToOneStillPresent) {
  // The order matters in the middle only. If the host leaves first, the role may pass to p1 for a
  // moment and moves on when p1 leaves; both runs must end with p2.
  for (bool kicked_first : {true, false}) {
    SCOPED_TRACE(kicked_first);
    asio::io_context io;
    auto api = std::make_shared<RecordingRoomApi>();
    auto ext = make_ext(api);
    auto cb = make_meeting_callbacks(ext);
    RoomSnapshot room;
    room.id = "kk1";
    room.room_type = ostrivel::sdk::RoomKind::Meeting;
    room.host_id = "h";
    run_void(io, cb->on_room_created(room));
    // "h" joins first, so the extension's own record makes it the host, in line with the host_id
    // of the snapshot.
    for (const char* u : {"h", "p1", "p2"}) run_void(io, cb->on_user_joined(room, member(u, RoomMemberRole::Participant)));
    ASSERT_EQ(ext->room_state("kk1")->host_id, "h");
    run_void(io, cb->on_room_message(room, member("h", RoomMemberRole::Host),
                                     R"({"type":"kick_user","user_id":"p1","reason":"x"})"));
    // The kick only asks the room service to remove the user. The extension's record changes
    // later, with the user-left callback, which the test sends itself.
    EXPECT_EQ(api->calls, std::vector<std::string>{"remove_user kk1 p1"});
    if (kicked_first) run_void(io, cb->on_user_left(room, member("p1", RoomMemberRole::Participant)));
    run_void(io, cb->on_user_left(room, member("h", RoomMemberRole::Host)));
    if (!kicked_first) run_void(io, cb->on_user_left(room, member("p1", RoomMemberRole::Participant)));
    EXPECT_EQ(ext->room_state("kk1")->host_id, "p2");
    EXPECT_EQ(ext->user_role("kk1", "p2"), MeetingRole::Host);
    EXPECT_FALSE(ext->user_role("kk1", "p1"));
    // Exactly one member may remain; a kicked p1 still in the set could be given the host role
    // later.
    EXPECT_EQ(ext->room_record("kk1")->user_ids, (std::unordered_set<std::string>{"p2"}));
    // Destroying the room drops both the state and the record, so a later room with the same id
    // starts afresh.
    run_void(io, cb->on_room_destroyed(room));
    EXPECT_FALSE(ext->room_state("kk1"));
    EXPECT_FALSE(ext->room_record("kk1"));
  }
}

// Rooms of other types reach these callbacks only by mistake; nothing of them is kept or acted on.
TEST(MeetingExtension, RoomsOfOtherTypesAreLeftAlone) {
  asio::io_context io;
  auto api = std::make_shared<RecordingRoomApi>();
  auto ext = make_ext(api);
  auto cb = make_meeting_callbacks(ext);
  RoomSnapshot room;
  room.id = "l1";
  // The kind is the one thing that sets this room apart: the sender is a host and the message is
  // valid, so in a meeting room it would reach the room service.
  room.room_type = ostrivel::sdk::RoomKind::Live;
  run_void(io, cb->on_room_created(room));
  run_void(io, cb->on_user_joined(room, member("h", RoomMemberRole::Host)));
  run_void(io, cb->on_room_message(room, member("h", RoomMemberRole::Host),
                                   R"({"type":"chat_mute_user","user_id":"p","duration_secs":2,"reason":""})"));
  EXPECT_TRUE(api->calls.empty());
  EXPECT_FALSE(ext->room_state("l1"));
  EXPECT_FALSE(ext->room_record("l1"));
  EXPECT_FALSE(ext->user_role("l1", "h"));
}

// A segment with one of its own keys given twice is no segment; a key repeated anywhere else
// (inside a member the segment ignores, an ignored member itself, the envelope's other members,
// an earlier "data" that a later one replaces) leaves a valid segment standing.
TEST(MeetingFeatures, SegmentWithARepeatedKeyIsRefused) {
  asio::io_context io;
  auto ext = make_ext();
  // The room has to exist first: a segment for a room without a transcript is dropped, and the
  // accepted cases would then store nothing.
  run_void(io, ext->on_room_created("m1"));
  auto transcript = std::dynamic_pointer_cast<TranscriptFeature>(ext->feature_registry()->find("transcript"));
  RoomSnapshot room;
  room.id = "m1";
  room.room_type = ostrivel::sdk::RoomKind::Meeting;
  // The members shared by the cases, without id and braces, so that each case can add its own id
  // and repeat a key where it wants.
  const std::string seg = R"("user_id":"u","text":"t","timestamp_secs":1,"confidence":1,"language":"en")";
  struct Case {
    std::string text;
    bool stored;
  };
  // Where "data" comes twice, the last one counts: a broken first one is replaced and "h" is
  // stored, while a broken second one loses the sound "i". The array form has no keys to repeat;
  // its values run id, user_id, user_name, text, timestamp_secs, confidence, language.
  const Case cases[] = {
      {R"({"type":"transcript_segment","data":{"id":"a",)" + seg + "}}", true},
      {R"({"type":"transcript_segment","data":{"id":"a","id":"b",)" + seg + "}}", false},
      {R"({"type":"transcript_segment","data":{"id":"c",)" + seg + R"(,"language":"de"}})", false},
      {R"({"type":"transcript_segment","data":{"id":"c","user_name":null,"user_name":"n",)" + seg + "}}", false},
      {R"({"type":"x","type":"transcript_segment","data":{"id":"d",)" + seg + "}}", true},
      {R"({"type":"transcript_segment","data":{"id":"e","extra":{"k":1,"k":2},)" + seg + "}}", true},
      {R"({"type":"transcript_segment","data":{"id":"f","extra":1,"extra":[2],)" + seg + "}}", true},
      {R"({"type":"transcript_segment","meta":{"k":1,"k":2},"n":1,"n":2,"data":{"id":"g",)" + seg + "}}", true},
      {R"({"type":"transcript_segment","data":{"id":"x","id":"y",)" + seg + R"(},"data":{"id":"h",)" + seg + "}}", true},
      {R"({"type":"transcript_segment","data":{"id":"i",)" + seg + R"(},"data":{"id":"x","id":"y",)" + seg + "}}", false},
      {R"({"type":"transcript_segment","data":["k","u",null,"t",1,0.5,"en"],"x":{"k":1,"k":2}})", true},
  };
  // The ids stored so far. The cases share one transcript, so a refused segment shows as a size
  // that did not grow.
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    run_void(io, ext->handle_room_message(room, member("u", RoomMemberRole::Participant), c.text));
    ASSERT_TRUE(transcript->transcript("m1"));
    const auto segments = transcript->transcript("m1")->segments;
    // Takes the id actually stored last, so the final comparison also catches a segment stored
    // under the wrong id. The empty string keeps back() away from an empty list.
    if (c.stored) want.push_back(segments.empty() ? "" : segments.back().id);
    EXPECT_EQ(segments.size(), want.size());
  }
  EXPECT_EQ(want, (std::vector<std::string>{"a", "d", "e", "f", "g", "h", "k"}));
}

TEST(MeetingRecords, RequestBodies) {
  // Left without its closing brace, so that a case can append further members before closing it.
  const std::string ok =
      R"({"room_id":"r","room_name":"n","host_user_id":"h","host_user_name":"hn","start_time":"2024-05-01T08:30:00Z",)"
      R"("duration_minutes":30,"timezone":"UTC","participants":["a"],"has_password":false,"mute_all":false,"mute_video_all":false)";
  // An unknown member is ignored, but a repeated one or text after the object refuses the body.
  // The array form needs all eleven values. Its duration of -5 passes, since decoding checks only
  // that the number is an integer that fits.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {ok + "}", true},
      {ok + R"(,"note":{"x":1}})", true},
      {ok + R"(,"room_id":"again"})", false},
      {ok + "} x", false},
      {"", false},
      {R"(["r","n","h","hn","2024-05-01T08:30:00Z",-5,"UTC",[],true,false,false])", true},
      {R"(["r","n","h","hn","2024-05-01T08:30:00Z",-5,"UTC",[],true,false])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reservation(c.body).has_value(), c.ok) << c.body;
  // The body is parsed and dumped again, so 3e1 reaches the decoder as 30.0, which is a
  // floating-point number and refused like the first case. 2147483648 is one more than a signed
  // 32-bit integer holds.
  for (const char* dur : {"30.0", "\"30\"", "3e1", "2147483648"}) {
    auto j = json::parse(ok + "}");
    j["duration_minutes"] = json::parse(dur);
    EXPECT_FALSE(decode_reservation(j.dump())) << dur;
  }
  // One wrong entry refuses the whole request here, unlike in a stored row, where it only empties
  // the list. Null does not stand for an empty list either.
  for (const char* parts : {"[\"a\",1]", "null"}) {
    auto j = json::parse(ok + "}");
    j["participants"] = json::parse(parts);
    EXPECT_FALSE(decode_reservation(j.dump())) << parts;
  }
  // A request must name its timezone; the default in the table does not fill the gap.
  auto j = json::parse(ok + "}");
  j.erase("timezone");
  EXPECT_FALSE(decode_reservation(j.dump()));

  EXPECT_TRUE(decode_template_create(
      R"({"name":"t","max_participants":5,"auto_record":false,"auto_lock":false,"enabled":true,"sort_order":-3})"));
  EXPECT_FALSE(decode_template_create(R"({"name":"t","max_participants":5})"));
  // An empty patch is valid and changes nothing, whereas a create request must carry all its
  // required members.
  EXPECT_TRUE(decode_template_patch("{}"));
  EXPECT_FALSE(decode_template_patch(R"({"max_participants":-1})"));
  EXPECT_FALSE(decode_control("{}"));
  EXPECT_TRUE(decode_control(R"(["r","u"])"));

  // Null stands for absent only where the member is optional; arrays hold every member; a member
  // given twice is refused at any depth.
  const auto create = decode_template_create(
      R"({"name":"t","description":null,"max_participants":5,"default_password":"p","auto_record":false,)"
      R"("auto_lock":false,"enabled":true,"sort_order":-3})");
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->description);
  EXPECT_EQ(create->default_password, std::optional<std::string>("p"));
  EXPECT_EQ(create->sort_order, -3);
  EXPECT_FALSE(decode_template_create(
      R"({"name":null,"max_participants":5,"auto_record":false,"auto_lock":false,"enabled":true,"sort_order":1})"));
  // By position: name, description, max_participants, default_password, auto_record, auto_lock,
  // enabled, sort_order. The last value is tried at the 32-bit limit and one past it.
  EXPECT_TRUE(decode_template_create(R"(["t",null,5,null,false,false,true,2147483647])"));
  EXPECT_FALSE(decode_template_create(R"(["t",null,5,null,false,false,true,2147483648])"));
  // In a patch a null name means "leave as it is", so it reads back as absent. The sort order is
  // the lowest 32-bit value; one lower is refused below.
  const auto patch = decode_template_patch(R"({"name":null,"enabled":false,"sort_order":-2147483648})");
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch->name);
  EXPECT_EQ(patch->enabled, std::optional<bool>(false));
  EXPECT_EQ(patch->sort_order, std::optional<std::int32_t>(-2147483648));
  // A patch has no array form, even for a single value.
  EXPECT_FALSE(decode_template_patch(R"(["t"])"));
  EXPECT_FALSE(decode_template_patch(R"({"sort_order":-2147483649})"));
  EXPECT_FALSE(decode_control(R"(["r"])"));
  // The repeated key sits inside a member that is not used, and the body is refused all the same;
  // a transcript segment is more lenient here.
  EXPECT_FALSE(decode_control(R"({"room_id":"r","user_id":"u","x":{"a":1,"a":2}})"));
  EXPECT_FALSE(decode_create_room(R"({"room_id":null})"));
  EXPECT_TRUE(decode_create_room(R"(["r"])"));
}

TEST(MeetingRecords, TimeTexts) {
  using namespace std::chrono;
  // 08:30 UTC on 1 May 2024, the instant that the texts below are compared with.
  const auto t = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{30};
  // The fraction appears only when there is one, with three digits for milliseconds and six for
  // microseconds; the offset is always written as +00:00.
  EXPECT_EQ(format_rfc3339_utc(t), "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(t + milliseconds{250}), "2024-05-01T08:30:00.250+00:00");
  EXPECT_EQ(format_rfc3339_utc(t + microseconds{1}), "2024-05-01T08:30:00.000001+00:00");
  // A blank or a lower-case t may stand between date and time, but the offset is required and
  // needs its colon. Month 13 and a trailing blank are refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2024-05-01T08:30:00Z", true},          {"2024-05-01 08:30:00Z", true},
               {"2024-05-01T16:30:00.5+08:00", true},   {"2024-05-01t08:30:00z", true},
               {"2024-05-01T08:30:00", false},          {"2024-05-01 08:30", false},
               {"2024-13-01T08:30:00Z", false},         {"2024-05-01T08:30:00Z ", false},
               {"2024-05-01T08:30:00+0800", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.ok) << c.text;
  // The offset is taken off: 16:30:00.5 at +08:00 is 08:30:00.5 UTC.
  EXPECT_EQ(*parse_rfc3339("2024-05-01T16:30:00.5+08:00"), t + hours{0} + milliseconds{500});
  MeetingReservation r;
  r.start_time = "2025-01-01T10:00:00+08:00";
  r.duration_minutes = 60;
  // 10:00 at +08:00 is 02:00 UTC, so the hour ends at 03:00 UTC.
  const auto start = sys_days{year{2025} / 1 / 1} + hours{2};
  EXPECT_TRUE(reservation_in_progress(r, start));
  // The last instant still belongs to the meeting; one nanosecond later it has expired.
  EXPECT_TRUE(reservation_in_progress(r, start + hours{1}));
  EXPECT_FALSE(reservation_expired(r, start + hours{1}));
  EXPECT_TRUE(reservation_expired(r, start + hours{1} + nanoseconds{1}));
  r.duration_minutes = 0;  // counts as one minute
  EXPECT_TRUE(reservation_in_progress(r, start + seconds{60}));
  // An end past the clock's last instant (a row stored before ends were checked) is held there.
  r.start_time = "2262-04-11T00:00:00Z";
  // A nanosecond clock ends on 2262-04-11 at about 23:47, which leaves 1427 minutes from midnight.
  // The sum would wrap into the past and make the reservation look expired, so the end is held at
  // the last instant instead.
  r.duration_minutes = 2147483647;
  const auto now = system_clock::now();
  EXPECT_FALSE(reservation_expired(r, now));
  EXPECT_FALSE(reservation_in_progress(r, now));
  // 23:00 on that day lies between the start and the held end, so the meeting counts as running.
  EXPECT_TRUE(reservation_in_progress(r, sys_days{year{2262} / 4 / 11} + hours{23}));
  // Before 1970 and at the clock's first instant the end is the start and the duration.
  r.start_time = "1969-12-31T23:00:00Z";
  r.duration_minutes = 30;
  // 23:00 and 30 minutes give an end at 23:30 on the last day of 1969, which still counts; at
  // 23:31 it is over.
  EXPECT_TRUE(reservation_in_progress(r, sys_days{year{1969} / 12 / 31} + hours{23} + minutes{30}));
  EXPECT_TRUE(reservation_expired(r, sys_days{year{1969} / 12 / 31} + hours{23} + minutes{31}));
  // The values hold for nanosecond ticks, rounded down to whole minutes: none left at the last
  // instant, 2^63 - 1 ticks from 1970, and 2^64 - 1 ticks from the first instant. The last is more
  // than a signed 64-bit tick count can hold.
  EXPECT_EQ(minutes_left_on_clock(system_clock::time_point::max()), 0);
  EXPECT_EQ(minutes_left_on_clock(system_clock::time_point{}), 153722867);
  EXPECT_EQ(minutes_left_on_clock(system_clock::time_point::min()), 307445734);
  // The text begins with an ideographic space, U+3000, which is three bytes in UTF-8, so trimming
  // by single ASCII characters would leave it in place.
  EXPECT_EQ(trim_white("\u3000 u1 \t"), "u1");
  // The quote inside the name must come out escaped, or the text could not be read back as JSON.
  EXPECT_EQ(participants_json({"a", "b\"c"}), R"(["a","b\"c"])");
}

struct Call {
  std::string method;
  std::string path;
  std::string body;
  // The expected status; tests that look at the reply themselves put 0 or 200 here, and call()
  // does not read it.
  int status;
  std::string reply;  // the whole body, or empty to skip
};

// Sends one request straight into the router, with no server in between. The guard is new for each
// call, so anything that lasts from one call to the next lives in ext.
HttpResponse call(asio::io_context& io, const std::shared_ptr<MeetingExtension>& ext, const Call& c,
                  bool allow = true) {
  HttpRequest req;
  req.method = c.method;
  req.path = c.path;
  req.body = ostrivel::sdk::Bytes(c.body);
  return run(io, meeting_api_router(ext, std::make_shared<FixedGuard>(allow), std::move(req)));
}

TEST(MeetingRouter, RoutesInOrder) {
  asio::io_context io;
  auto api = std::make_shared<RecordingRoomApi>();
  auto ext = make_ext(api);
  // The rows build on each other: r1 is created, locked, read, unlocked and at last deleted. A
  // trailing slash is accepted, /room/r1 reads the same as /rooms/r1, and methods are
  // case-sensitive, so "get" finds no route. Creating a room trims its id, which turns "   " into
  // an empty one and a 400. An empty path is reported as "/".
  const Call calls[] = {
      {"GET", "/rooms", "", 200, R"({"rooms":[],"total":0})"},
      {"POST", "/rooms/", R"({"room_id":"  r1  "})", 200,
       R"({"id":"r1","user_count":0,"is_locked":false,"is_recording":false,"host_id":null})"},
      {"POST", "/rooms", R"({"room_id":"   "})", 400, "room_id is required"},
      {"POST", "/rooms", "{}", 400, "invalid json body"},
      {"POST", "/rooms/r1/lock", "", 200, "{}"},
      {"GET", "/room/r1", "", 200, R"({"id":"r1","user_count":0,"is_locked":true,"is_recording":false,"host_id":null})"},
      {"POST", "/rooms/r1/unlock", "", 200, "{}"},
      {"POST", "/rooms//lock", "", 200, "{}"},
      {"GET", "/rooms/r1/users", "", 200, "[]"},
      {"GET", "/rooms/reservations", "", 404,
       R"({"error":"room_not_found","hint":"Reservation list is GET /meeting/api/reservations. Room metadata is GET /meeting/api/rooms/{roomId}.","room_id":"reservations"})"},
      {"GET", "/rooms/r2", "", 404, R"({"error":"room_not_found","room_id":"r2"})"},
      {"PATCH", "/rooms", "", 404, R"({"error":"meeting_route_not_found","method":"PATCH","path":"/rooms"})"},
      {"get", "/rooms", "", 404, R"({"error":"meeting_route_not_found","method":"get","path":"/rooms"})"},
      {"GET", "", "", 404, R"({"error":"meeting_route_not_found","method":"GET","path":"/"})"},
      {"DELETE", "/room/r1", "", 404, ""},
      {"GET", "/stats", "", 200, R"({"total_rooms":1,"total_users":0})"},
      {"GET", "/recordings", "", 200, R"({"recordings":[],"total":0})"},
      {"GET", "/recordings/x/play", "", 404, "Recording not found"},
      {"POST", "/recordings/x/play", "", 404, ""},
      {"PUT", "/templates/a/b", "{}", 404, "Not Found"},
      {"GET", "/templates/t1", "", 404, ""},
      {"DELETE", "/reservations/x/y", "", 404, "Not Found"},
      {"POST", "/control/kick", "{}", 400, "invalid json body"},
      {"POST", "/control/kick", R"({"room_id":" r1","user_id":"u9"})", 200, "{}"},
      {"DELETE", "/rooms/r1", "", 200, "{}"},
      {"DELETE", "/rooms/r1", "", 200, "{}"},
      {"GET", "/rooms/r1", "", 404, ""},
      {"GET", "/reservations/", "", 200, R"({"reservations":[],"total":0})"},
  };
  for (const auto& c : calls) {
    auto r = call(io, ext, c);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Rows without a reply check the status alone.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body.view(), c.reply) << c.method << " " << c.path;
    }
  }
  // The kick passes its room_id on untrimmed, hence the two blanks in "remove_user  r1 u9". The
  // second delete finds no room record, yet it answers 200 and ends the session again.
  EXPECT_EQ(api->calls, (std::vector<std::string>{"remove_user  r1 u9", "end_session r1", "end_session r1"}));
  auto features = json::parse(call(io, ext, {"GET", "/features", "", 200, ""}).body.view());
  // One entry for each built-in feature registered by make_ext.
  EXPECT_EQ(features.size(), 7u);
}

// A denying guard must stop the request before it has any effect, not just change the status.
TEST(MeetingRouter, ActingRoutesAskTheGuard) {
  asio::io_context io;
  auto ext = make_ext();
  EXPECT_EQ(call(io, ext, {"POST", "/rooms", R"({"room_id":"r1"})", 0, ""}, false).status, 401);
  EXPECT_EQ(call(io, ext, {"DELETE", "/templates/x", "", 0, ""}, false).status, 401);
  // The refused POST must not have created the room.
  EXPECT_FALSE(ext->room_record("r1"));
  // The rooms name their hosts and users: refused by the read check; templates stay open.
  for (const char* path : {"/rooms", "/rooms/r1", "/room/r1", "/rooms/r1/users"})
    EXPECT_EQ(call(io, ext, {"GET", path, "", 0, ""}, false).status, 401) << path;
  // Templates and statistics are served even though the guard refuses every read.
  EXPECT_EQ(call(io, ext, {"GET", "/templates", "", 0, ""}, false).status, 200);
  EXPECT_EQ(call(io, ext, {"GET", "/stats", "", 0, ""}, false).status, 200);
}

// The password goes in as plain text and comes out as "****" in every reply checked here;
// ext->templates() shows what is really stored.
TEST(MeetingRouter, TemplatesHideThePassword) {
  asio::io_context io;
  auto ext = make_ext();
  auto created = call(io, ext,
                      {"POST", "/templates",
                       R"({"name":"t","default_password":"p1","max_participants":5,"auto_record":false,"auto_lock":false,"enabled":true,"sort_order":1})",
                       200, ""});
  ASSERT_EQ(created.status, 200);
  auto t = json::parse(created.body.view());
  EXPECT_EQ(t["default_password"], "****");
  EXPECT_TRUE(t["description"].is_null());
  const std::string id = t["id"];
  // An editor that loads a template and sends it back returns the mask as the password. It must
  // not be stored, while the new name in the same request is sent to be applied.
  auto patched = call(io, ext, {"PUT", "/templates/" + id, R"({"default_password":"****","name":"u"})", 200, ""});
  EXPECT_EQ(json::parse(patched.body.view())["default_password"], "****");
  EXPECT_EQ(ext->templates()[0].default_password, "p1");  // sending the mask back keeps it
  EXPECT_EQ(call(io, ext, {"GET", "/templates", "", 200, ""}).body.view().find("p1"), std::string_view::npos);
  // An empty password removes the stored one, which differs from both the mask and a missing
  // member.
  call(io, ext, {"PUT", "/templates/" + id, R"({"default_password":""})", 200, ""});
  EXPECT_FALSE(ext->templates()[0].default_password);
  EXPECT_EQ(call(io, ext, {"DELETE", "/templates/" + id, "", 0, ""}).status, 200);
  // The second delete finds nothing and says so, unlike the delete of a room.
  EXPECT_EQ(call(io, ext, {"DELETE", "/templates/" + id, "", 0, ""}).body.view(), "Template not found");
}

TEST(MeetingRouter, ReservationsValidateTrimAndProtectMeetingsInProgress) {
  asio::io_context io;
  auto ext = make_ext();
  // A body with blanks to trim in the room id, the host name and the participants; only the start
  // and the duration change from case to case.
  auto body = [](const std::string& start, int minutes) {
    return json{{"room_id", " r1 "},         {"room_name", "n"},     {"host_user_id", "h"},
                {"host_user_name", "   "},   {"start_time", start},  {"duration_minutes", minutes},
                {"timezone", "UTC+08:00"},    {"participants", {" u1 ", "", "   ", "u2"}},
                {"has_password", false},     {"mute_all", false},    {"mute_video_all", false}}
        .dump();
  };
  // The time has no offset and so names no definite instant.
  EXPECT_EQ(call(io, ext, {"POST", "/reservations", body("2024-05-01T08:30:00", 30), 0, ""}).body.view(),
            "start_time must be RFC3339 format");
  // A start or an end the clock cannot hold is refused, and so stored nothing that would wrap.
  struct Refused {
    std::string start;
    int minutes;
    std::string why;
  };
  // A start that is well within range, so that the last case below can fail by its duration only.
  const std::string next_year = format_rfc3339_utc(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
  // The clock ends on 2262-04-11 shortly after 23:47. The next day is therefore out of range as a
  // start, while 23:30 on that day is a valid start with only 17 minutes left for its 30.
  // Comparing the start of the text shows which of the two checks refused the request.
  for (const auto& c : {Refused{"2263-01-01T00:00:00Z", 30, "start_time is out of range"},
                        Refused{"9999-12-31T00:00:00Z", 30, "start_time is out of range"},
                        Refused{"2262-04-12T00:00:00Z", 30, "start_time is out of range"},
                        Refused{"2262-04-11T23:30:00Z", 30, "duration_minutes is out of range"},
                        Refused{next_year, 2147483647, "duration_minutes is out of range"}}) {
    auto refused = call(io, ext, {"POST", "/reservations", body(c.start, c.minutes), 0, ""});
    EXPECT_EQ(refused.status, 400) << c.start;
    EXPECT_TRUE(std::string(refused.body.view()).starts_with(c.why)) << c.start << ": " << refused.body.view();
  }
  // None of the refused requests may have left an entry behind.
  EXPECT_EQ(json::parse(call(io, ext, {"GET", "/reservations", "", 0, ""}).body.view())["total"], 0);
  // A start before 1970 is read as any other: its end fits, and it has ended (gone with the next
  // request).
  auto early = call(io, ext, {"POST", "/reservations", body("1969-12-31T23:00:00Z", 30), 0, ""});
  EXPECT_EQ(early.status, 200) << early.body.view();
  EXPECT_EQ(json::parse(call(io, ext, {"GET", "/reservations", "", 0, ""}).body.view())["total"], 0);
  // The reservations below are placed around this one instant: one in two hours, one running since
  // a minute ago and one long over.
  const auto now = std::chrono::system_clock::now();
  // A duration of 0 is stored as 1 minute, as the check below shows.
  auto later = call(io, ext, {"POST", "/reservations", body(format_rfc3339_utc(now + std::chrono::hours(2)), 0), 0, ""});
  ASSERT_EQ(later.status, 200);
  auto r = json::parse(later.body.view());
  EXPECT_EQ(r["room_id"], "r1");
  // A host name of blanks is trimmed to an empty one and accepted.
  EXPECT_EQ(r["host_user_name"], "");
  EXPECT_EQ(r["duration_minutes"], 1);
  // Each participant is trimmed and the empty ones are dropped, so four entries become two.
  EXPECT_EQ(r["participants"], json({"u1", "u2"}));
  auto running = call(io, ext, {"POST", "/reservations", body(format_rfc3339_utc(now - std::chrono::minutes(1)), 30), 0, ""});
  const std::string rid = json::parse(running.body.view())["id"];
  // The texts say that the meeting is in progress and cannot be changed or, below, cancelled. The
  // stored reservation decides this, not the new start in 2030 that the body asks for.
  EXPECT_EQ(call(io, ext, {"PUT", "/reservations/" + rid, body("2030-01-01T00:00:00Z", 5), 0, ""}).body.view(),
            "会议进行中，无法修改");
  EXPECT_EQ(call(io, ext, {"DELETE", "/reservations/" + rid, "", 0, ""}).body.view(), "会议进行中，无法取消");
  EXPECT_EQ(call(io, ext, {"PUT", "/reservations/nope", body("2030-01-01T00:00:00Z", 5), 0, ""}).status, 404);
  // Started two hours ago for 30 minutes, so it has been over for an hour and a half; storing it
  // is still allowed.
  call(io, ext, {"POST", "/reservations", body(format_rfc3339_utc(now - std::chrono::hours(2)), 30), 0, ""});
  // The ended one goes with the next request.
  EXPECT_EQ(json::parse(call(io, ext, {"GET", "/reservations", "", 0, ""}).body.view())["total"], 2);
}

TEST(MeetingIds, NeverTheSameIdTwice) {
  MeetingExtension ext{MeetingConfig{}};
  std::set<std::string> ids;
  // The loop takes far less than 2000 milliseconds, so an id made from the clock alone would
  // repeat; each id has to move past the one before.
  for (int i = 0; i < 2000; ++i) ids.insert(ext.next_id("resv-"));
  EXPECT_EQ(ids.size(), 2000u);
  const auto first = ext.next_id("tpl-");
  // A noted number ahead of the clock wins: the next id is that number plus one, 100000000000000,
  // and not the current time.
  ext.note_id("tpl-99999999999999");
  EXPECT_EQ(ext.next_id("tpl-"), "tpl-100000000000000");
  EXPECT_TRUE(first.starts_with("tpl-"));
}

// Uses the feature directly, without the registry or the role checks of the extension.
TEST(MeetingFeatures, TranscriptIsBoundedAndSegmentsAreStrict) {
  asio::io_context io;
  TranscriptFeature f;
  auto seg = [](int i) {
    return json{{"id", std::to_string(i)}, {"user_id", "u"}, {"text", "t"},
                {"timestamp_secs", i},     {"confidence", 1}, {"language", "en"}};
  };
  // True means that the message was understood, not that it was stored: no transcript exists yet,
  // and this one does not create it.
  EXPECT_TRUE(run(io, f.handle_message("r", "u", "transcript_segment", seg(0))).value());  // no room: dropped
  EXPECT_FALSE(f.transcript("r"));
  // A language that is not a string falls back to the default and does not stop the transcript
  // from starting.
  feed(io, f.handle_message("r", "u", "transcript_start", json{{"language", 5}}));
  EXPECT_EQ(f.transcript("r")->language, "zh-CN");
  // Five segments more than fit: ids 0 to 4 are pushed out and "5" becomes the oldest one kept.
  for (int i = 0; i < static_cast<int>(TranscriptFeature::kMaxSegments) + 5; ++i)
    feed(io, f.handle_message("r", "u", "transcript_segment", seg(i)));
  auto t = f.transcript("r");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->segments.size(), TranscriptFeature::kMaxSegments);
  EXPECT_EQ(t->segments.front().id, "5");
  auto bad = seg(1);
  // A malformed segment is answered with false, not with an error.
  bad["timestamp_secs"] = -5;
  EXPECT_FALSE(run(io, f.handle_message("r", "u", "transcript_segment", bad)).value());
  bad = seg(1);
  bad.erase("language");
  EXPECT_FALSE(read_segment(bad));
  // Null stands for the missing user_name, since the array form has a place for every member.
  EXPECT_TRUE(read_segment(json::array({"i", "u", nullptr, "t", 1, 0.5, "en"})));
}

// The features are used one by one with room "r", each holding its own state. A message out of
// turn gives an error, while data of the wrong form mostly gives false or a default.
TEST(MeetingFeatures, RecordingLobbyAgendaTimer) {
  asio::io_context io;
  RecordingFeature rec;
  // Stopping what was never started is an error that names the room.
  auto fail = run(io, rec.handle_message("r", "u", "recording_stop", nullptr));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text(), "Operation failed: Recording not found for room r");
  feed(io, rec.handle_message("r", "u", "recording_start", nullptr));
  EXPECT_TRUE(rec.recording("r")->file_path.starts_with("/tmp/recordings/recording_r_"));
  EXPECT_TRUE(run(io, rec.handle_message("r", "u", "recording_pause", nullptr)));
  // The first pause has already changed the state, so the second finds nothing that is being
  // recorded.
  EXPECT_EQ(run(io, rec.handle_message("r", "u", "recording_pause", nullptr)).error().text(),
            "Invalid state: Recording is not in recording state");

  LobbyFeature lobby;
  // A user_id of the wrong type is treated like a missing one.
  EXPECT_EQ(run(io, lobby.handle_message("r", "u", "lobby_admit_user", json{{"user_id", 42}})).error().text(),
            "Invalid configuration: Missing user_id");
  EXPECT_EQ(run(io, lobby.handle_message("r", "u", "lobby_admit_user", json{{"user_id", "u1"}})).error().text(),
            "Operation failed: User u1 not found in lobby");
  // Disabling a lobby that does not exist succeeds and must not create one.
  EXPECT_TRUE(run(io, lobby.handle_message("r", "u", "lobby_disable", nullptr)).value());
  EXPECT_FALSE(lobby.lobby("r"));

  AgendaFeature agenda;
  const json item = {{"id", "1"}, {"title", "t"}, {"duration_mins", 10}, {"status", "Pending"}, {"notes", ""}};
  EXPECT_TRUE(run(io, agenda.handle_message("r", "u", "agenda_create", json{{"items", {item, item, item}}})).value());
  // Three steps from position 0 over three items: 1, 2, and then it stays at 2, the last item.
  for (int i = 0; i < 3; ++i) feed(io, agenda.handle_message("r", "u", "agenda_next", nullptr));
  EXPECT_EQ(agenda.position("r"), 2u);
  auto lower = item;
  // Status names are case-sensitive. The refused agenda must not replace the earlier one, which
  // keeps its three items.
  lower["status"] = "pending";
  EXPECT_FALSE(run(io, agenda.handle_message("r", "u", "agenda_create", json{{"items", {lower}}})).value());
  EXPECT_EQ(agenda.agenda_size("r"), 3u);
  // The two nulls hold the places of optional members. The next check gives the status as an
  // object with one key, which is accepted as well as the plain string.
  EXPECT_TRUE(read_agenda_item(json::array({"1", "t", 10, nullptr, nullptr, "Pending", ""})));
  EXPECT_TRUE(read_agenda_item(json{{"id", "1"}, {"title", "t"}, {"duration_mins", 1}, {"status", {{"Completed", nullptr}}}, {"notes", ""}}));

  TimerFeature timer;
  // A negative duration gives the default of 300 seconds and the timer still starts.
  feed(io, timer.handle_message("r", "u", "timer_start", json{{"duration_secs", -5}}));
  EXPECT_EQ(timer.timer("r")->duration, std::chrono::seconds(300));
  // Without data there is no duration to set, so the message is answered with false.
  EXPECT_FALSE(run(io, timer.handle_message("r", "u", "timer_set_duration", nullptr)).value());
}


// Canned rows for the start-up load; statements recorded, failing on demand.
class FakeDb final : public ostrivel::sdk::SqlDatabase {
 public:
  // Returned by every query, whatever its SQL; a test fills it before the load.
  std::vector<ostrivel::sdk::SqlRow> rows;
  std::vector<std::string> statements;
  // Affects execute only, so reading still works while writes fail.
  bool fail = false;
  asio::awaitable<ostrivel::Result<std::int64_t, std::string>> execute(
      std::string sql, std::vector<ostrivel::sdk::SqlValue>) override {
    // Keeps the first two words. The verbs used here have six letters, so the second word begins
    // at index 7 and the search finds the blank after it: "CREATE TABLE IF NOT ..." becomes
    // "CREATE TABLE". It is recorded before the failure, so a failed statement shows up too.
    statements.push_back(sql.substr(0, sql.find(' ', 7)));
    if (fail) co_return ostrivel::Err{std::string("disk full")};
    co_return std::int64_t{1};
  }
  asio::awaitable<ostrivel::Result<std::vector<ostrivel::sdk::SqlRow>, std::string>> query(
      std::string, std::vector<ostrivel::sdk::SqlValue>) override {
    co_return rows;
  }
};

TEST(MeetingStore, LoadFallsBackPerColumnAndWritesGoToTheTableFirst) {
  using ostrivel::sdk::SqlNull;
  using ostrivel::sdk::SqlRow;
  asio::io_context io;
  auto ext = make_ext();
  auto db = std::make_shared<FakeDb>();
  // Each column has its proper type. has_password is 5 to show that any value but 0 counts as yes.
  const SqlRow good = {std::string("resv-5"), std::string("r"), std::string("n"), std::string("h"), std::string("hn"),
                       std::string("2099-01-01T00:00:00Z"), std::int64_t{45}, std::string("UTC"),
                       std::string(R"(["a","b"])"), std::int64_t{5}, std::int64_t{0}, std::int64_t{1},
                       std::string("c")};
  // Almost every optional reading goes wrong here: NULL for the name, the timezone and
  // has_password, text for the duration, a real number for mute_all and a mixed participants list.
  // The row must still load, each bad cell with its own fallback.
  const SqlRow odd = {std::string("resv-9"), std::string("r"), SqlNull{}, std::string("h"), std::string("hn"),
                      std::string("not a time"), std::string("ten"), SqlNull{}, std::string(R"(["a",1])"),
                      SqlNull{}, 2.5, std::int64_t{0}, std::string("c")};
  db->rows = {good, odd};
  ext->set_db_pool(db);
  // The pool and its rows have to be in place first, since this call reads them once.
  run_void(io, ext->init_reservation_store());
  auto list = ext->list_reservations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].duration_minutes, 45);
  EXPECT_EQ(list[0].participants, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list[0].has_password);
  EXPECT_TRUE(list[0].mute_video_all);
  EXPECT_EQ(list[1].room_name, "");
  EXPECT_EQ(list[1].duration_minutes, 30);
  EXPECT_EQ(list[1].timezone, "UTC+08:00");
  EXPECT_TRUE(list[1].participants.empty());
  EXPECT_FALSE(list[1].mute_all);
  // Compared before any write, so the list holds the statements of the start-up alone.
  EXPECT_EQ(db->statements, (std::vector<std::string>{"CREATE TABLE", "CREATE INDEX", "CREATE INDEX"}));
  // Loaded ids stay taken.
  EXPECT_EQ(ext->next_id("resv-").size(), std::string("resv-").size() + 13);

  // The database refuses the insert, so its text reaches the caller and the list keeps its two
  // entries.
  db->fail = true;
  MeetingReservation r;
  r.id = "resv-10";
  auto saved = run(io, ext->save_reservation(r));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "disk full");
  EXPECT_EQ(ext->list_reservations().size(), 2u);
  db->fail = false;
  // The database accepts this UPDATE, but resv-10 was never added to the list, and that is what
  // makes it not found.
  auto gone = run(io, ext->update_reservation(r));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().not_found);
  EXPECT_TRUE(run(io, ext->delete_reservation("resv-9")));
  EXPECT_EQ(ext->list_reservations().size(), 1u);
}

// The plugin has to come up with null arguments and no room service; the state moves one step with
// each call.
TEST(MeetingPlugin, LifecycleWithoutAnEngineContext) {
  asio::io_context io;
  MeetingPlugin p;
  // Routes exist only after init.
  EXPECT_TRUE(p.routes().empty());
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Created);
  EXPECT_TRUE(run(io, p.init(nullptr, nullptr)));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Initialized);
  auto routes = p.routes();
  // One route for all methods and paths: telling them apart is the router's work, not the plugin
  // host's.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].path, "api");
  EXPECT_TRUE(routes[0].any_method);
  EXPECT_EQ(p.extension()->feature_registry()->feature_ids().size(), 7u);
  EXPECT_TRUE(run(io, p.start(ostrivel::async::CancellationToken{})));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Running);
  EXPECT_TRUE(run(io, p.stop()));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
}

// The participant limit of the configuration is what the room service is told for meeting rooms.
TEST(MeetingPlugin, InitHandsItsParticipantLimitToTheRoomService) {
  asio::io_context io;
  auto api = std::make_shared<RecordingRoomApi>();
  ostrivel::sdk::EngineContext ctx;
  ctx.insert<ostrivel::sdk::RoomApi>(api);
  MeetingPlugin p;
  // Set before init, which is where the room service is looked up and the callbacks are
  // registered.
  p.set_engine_context(ctx);
  EXPECT_TRUE(run(io, p.init(nullptr, nullptr)));
  // With no configuration passed in, the limit is the default of 100; the 2 is the number of the
  // room kind.
  EXPECT_EQ(api->calls, std::vector<std::string>{"register 2 100"});
}

}  // namespace
}  // namespace plugin_meeting
