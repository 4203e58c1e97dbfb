// Stored bans and mutes against a real database file, the moderation API's routes, bodies, pages
// and guard, and rooms taking the stored rows in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/repos/room_moderation.hpp"
#include "db/seed.hpp"
#include "room/api.hpp"
#include "room/moderation_api.hpp"
#include "sdk/http/guard.hpp"

#include "io_support.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
using json = nlohmann::json;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

using testing::run;

// Test bench shared by the tests below: a temporary SQLite file with migrations applied, a
// RoomService and the moderation handler, both on the same pool. No thread runs io. Work posted to
// it moves only while a test drives it, mostly through run(). io is declared first, so it is
// destroyed last, after the members that were given its executor.
struct Fixture {
  asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<db::DbPool> pool;
  std::shared_ptr<RoomService> rooms;
  std::shared_ptr<sdk::http::PluginHttpHandler> api;
  // Starts with the login off and one allowed origin. Tests may assign another guard later, and
  // the acting and reading checks follow that change.
  std::shared_ptr<const sdk::http::AccessGuard> guard =
      sdk::http::make_access_guard({.cors_origins = {"http://app.example"}});

  Fixture() {
    static int seq = 0;
    // The process id keeps parallel test processes apart and seq keeps fixtures within one process
    // apart. A directory left behind under the same name is cleared before use.
    dir = std::filesystem::temp_directory_path() / ("ostrivel-roommod-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db::DbSettings s;
    s.dsn = "sqlite:" + (dir / "t.db").string() + "?mode=rwc";
    auto p = db::connect_database(s);
    EXPECT_TRUE(p) << p.error().message;
    db::SeedSettings seed;
    seed.admin_password = "x";
    // EXPECT is used here because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(db::run_migrations(p.value(), db::seed_parameters(seed).value()));
    pool = p.value();
    rooms = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
    rooms->set_moderation_pool(pool);
    ModerationApiDeps d;
    d.rooms = rooms;
    d.pool = pool;
    // Captures this and reads guard on each request, so assigning f.guard in a test takes effect
    // without rebuilding api. The Fixture must therefore stay where it is while api is in use.
    // d.cors_guard below is instead set once, from the initial guard.
    d.acting_guard = [this](const HttpRequest& r) { return sdk::http::refuse_act(guard.get(), r); };
    d.reading_guard = [this](const HttpRequest& r) { return sdk::http::refuse_read(guard.get(), r); };
    d.cors_guard = guard;
    api = make_moderation_api(std::move(d));
  }
  ~Fixture() {
    // The pool is closed before its database file is removed. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    pool->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Sends one request as a loopback client and drives io until the reply is there. The query goes
  // in its own argument, without a question mark, and an absent origin sends no Origin header at
  // all.
  HttpResponse call(std::string method, std::string path, std::string body = "", std::optional<std::string> query = {},
                    std::optional<std::string> origin = {}) {
    HttpRequest r;
    if (origin) r.headers.emplace("Origin", *origin);
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.remote_addr = {"127.0.0.1", 40000};
    r.body = sdk::Bytes(body);
    return run(io, api->handle(std::move(r)));
  }
  static json body(const HttpResponse& r) { return json::parse(std::string(r.body.view())); }
  // Reads the tables directly, past the API. A failed query is recorded as a test failure and
  // gives no rows, so callers check the size before indexing.
  std::vector<std::vector<db::Value>> rows(const std::string& sql) {
    auto r = pool->run_blocking([&](db::Connection& c) { return c.query(sql); });
    EXPECT_TRUE(r);
    return r ? r.value() : std::vector<std::vector<db::Value>>{};
  }
};

TEST(ModerationApi, RoutesBodiesAndReplies) {
  Fixture f;
  struct C {
    const char* method;
    const char* path;
    const char* body;
    int status;
    // A null message stands for any text that starts with "Invalid request: ".
    const char* message;
  };
  // The rows share one database, so order counts: the DELETEs of r1/u1 expect nothing active and
  // must come before the two successful POSTs at the end. The bodies mark the edges: a repeated
  // key or an explicit null user_name is refused, an array is taken by position but not when
  // empty, and duration_secs accepts 4294967295, the largest unsigned 32-bit value, but not one
  // more.
  for (auto c : {C{"PUT", "/bans", "", 404, "Not found"}, C{"GET", "/", "", 404, "Not found"},
                 C{"DELETE", "/bans", "", 404, "Not found"}, C{"DELETE", "/bans/r1/u1/extra", "", 404, "Not found"},
                 C{"DELETE", "/bans//u1", "", 404, "Not found"}, C{"DELETE", "/bans/r1", "", 404, "Not found"},
                 C{"DELETE", "/bans/r1/u1", "", 404, "No active ban found"},
                 C{"DELETE", "/mutes/r1/u1", "", 404, "No active mute found"},
                 C{"POST", "/bans", R"({"room_id":"r1"})", 400, nullptr},
                 C{"POST", "/bans", R"({"room_id":"r1","user_id":"u1","user_name":null})", 400, nullptr},
                 C{"POST", "/bans", "[]", 400, nullptr},
                 C{"POST", "/bans", R"({"room_id":"r1","user_id":"u1","user_id":"u2"})", 400, nullptr},
                 C{"POST", "/mutes", R"({"room_id":"r1","user_id":"u1","duration_secs":-5})", 400, nullptr},
                 C{"POST", "/mutes", R"({"room_id":"r1","user_id":"u1","duration_secs":1.5})", 400, nullptr},
                 C{"POST", "/mutes", R"({"room_id":"r1","user_id":"u1","duration_secs":"5"})", 400, nullptr},
                 C{"POST", "/mutes", R"({"room_id":"r1","user_id":"u1","duration_secs":4294967296})", 400, nullptr},
                 C{"POST", "/bans", R"(["r1","u1"])", 200, "success"},
                 C{"POST", "/mutes", R"({"room_id":"r1","user_id":"u1","duration_secs":4294967295})", 200, "success"}}) {
    auto r = f.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    auto b = Fixture::body(r);
    // The body's code repeats the HTTP status on errors but is 0, not 200, on success.
    EXPECT_EQ(b["code"], c.status == 200 ? 0 : c.status);
    if (c.message) EXPECT_EQ(b["message"], c.message) << c.path;
    else EXPECT_TRUE(b["message"].get<std::string>().starts_with("Invalid request: ")) << b.dump();
    // No Origin asked for one: no CORS header at all.
    EXPECT_FALSE(r.headers.contains("Access-Control-Allow-Origin")) << c.path;
  }
  // The lists give out users and reasons: CORS headers for a configured origin only, whatever the outcome.
  for (const char* path : {"/bans", "/mutes", "/nothing"}) {
    auto own = f.call("GET", path, "", {}, "http://app.example");
    EXPECT_EQ(own.headers.at("Access-Control-Allow-Origin"), "http://app.example") << path;
    EXPECT_EQ(own.headers.at("Vary"), "Origin") << path;
    auto foreign = f.call("GET", path, "", {}, "http://evil.example");
    EXPECT_FALSE(foreign.headers.contains("Access-Control-Allow-Origin")) << path;
    EXPECT_FALSE(foreign.server_cors) << path;
  }
  // The envelope keeps its members in the order code, message, data.
  auto r = f.call("POST", "/bans", R"({"room_id":"r2","user_id":"u2"})");
  // Compared as raw text, because a parsed nlohmann::json object sorts its keys and would hide the
  // order.
  EXPECT_EQ(std::string(r.body.view()), R"({"code":0,"message":"success","data":"User banned"})");
  auto stored = f.rows("SELECT banned_by, user_name, reason, created_at FROM room_bans WHERE room_id = 'r2'");
  ASSERT_EQ(stored.size(), 1u);
  // The request named no one as the banning party, so the stored row gets "admin".
  EXPECT_EQ(db::as_text(stored[0][0]), "admin");
  EXPECT_TRUE(db::as_text(stored[0][3]).ends_with("+00:00"));
  auto list = Fixture::body(f.call("GET", "/bans", "", "room_id=r2"));
  EXPECT_EQ(list["data"]["total"], 1);
  // The same instant has two spellings: the table keeps the +00:00 offset, the API gives it out
  // with Z.
  EXPECT_TRUE(list["data"]["bans"][0]["created_at"].get<std::string>().ends_with("Z"));
  // A trailing slash is accepted and reaches the same pair. The second DELETE, without the slash,
  // then finds no active ban left.
  EXPECT_EQ(f.call("DELETE", "/bans/r2/u2/").status, 200);
  EXPECT_EQ(f.call("DELETE", "/bans/r2/u2").status, 404);
}

TEST(ModerationApi, PagesAndQueryParameters) {
  struct P {
    std::optional<std::string> page, size;
    std::int64_t limit;
    std::optional<std::int64_t> offset;
  };
  // The offset is (page - 1) * size: page 3 of size 10 skips 20. A page that is missing or below 1
  // counts as 1. A size that is missing, empty, unreadable or negative becomes 20, while 0 stays
  // 0. For the largest 64-bit page the product does not fit, so there is no offset instead of a
  // wrapped one.
  for (auto c : {P{{}, {}, 20, 0}, P{"0", {}, 20, 0}, P{"-3", {}, 20, 0}, P{"3", "10", 10, 20}, P{"+2", "abc", 20, 20},
                 P{"2", "", 20, 20}, P{"1", "0", 0, 0}, P{"2", "-5", 20, 20},
                 P{"9223372036854775807", "10", 10, std::nullopt}}) {
    auto w = page_window(c.page, c.size);
    EXPECT_EQ(w.limit, c.limit) << c.page.value_or("-") << "/" << c.size.value_or("-");
    EXPECT_EQ(w.offset, c.offset) << c.page.value_or("-") << "/" << c.size.value_or("-");
  }
  // Values come back still percent-encoded. A value holding a second equals sign counts as absent,
  // the first of repeated keys wins, and an empty value is an empty string, distinct from nullopt.
  EXPECT_EQ(moderation_query_param("room_id=a%20b", "room_id"), "a%20b");
  EXPECT_EQ(moderation_query_param("room_id=a=b", "room_id"), std::nullopt);
  EXPECT_EQ(moderation_query_param("room_id=x&room_id=y", "room_id"), "x");
  EXPECT_EQ(moderation_query_param("room_id=", "room_id"), "");

  Fixture f;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f.call("POST", "/bans", fmt::format(R"({{"room_id":"r","user_id":"u{}"}})", i)).status, 200);
  // Three bans are stored. Size -1 falls back to 20 and lists all three, size 0 lists none, and
  // page 2 of size 2 skips two and lists one. The page too large for an offset gives an empty
  // list, not an error. The total stays 3 whatever the page.
  for (auto [q, n] : {std::pair{"page_size=-1", 3}, std::pair{"page_size=0", 0}, std::pair{"page=2&page_size=2", 1},
                      std::pair{"page=9223372036854775807&page_size=10", 0}}) {
    auto b = Fixture::body(f.call("GET", "/bans", "", std::string(q)));
    EXPECT_EQ(b["data"]["bans"].size(), static_cast<std::size_t>(n)) << q;
    EXPECT_EQ(b["data"]["total"], 3) << q;
  }
}

TEST(ModerationApi, RecordingIsOneTransactionAndKeepsOneActiveRow) {
  Fixture f;
  db::RoomModerationRepo repo(f.pool);
  // Two recordings of one pair running together both succeed, leaving one active row.
  auto both = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto a = asio::co_spawn(f.io, repo.ban_user("r", "u", "", "first", "m"), asio::use_awaitable);
    auto b = co_await repo.ban_user("r", "u", "", "second", "m");
    auto ra = co_await std::move(a);
    co_return std::pair{static_cast<bool>(ra), static_cast<bool>(b)};
  };
  // The closure is a named local because its coroutine reaches f and repo through it, so it has to
  // outlive this run.
  auto [a, b] = run(f.io, both());
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(f.rows("SELECT id FROM room_bans WHERE revoked_at IS NULL").size(), 1u);
  // The replaced ban is kept as a revoked row, not deleted, so the table holds both.
  EXPECT_EQ(f.rows("SELECT id FROM room_bans").size(), 2u);
  // A failed insert leaves the earlier active row in place.
  ASSERT_TRUE(f.pool->run_blocking([](db::Connection& c) {
    // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves the transaction open.
    // The active row found below therefore shows that whatever was revoked earlier in that
    // transaction was rolled back too.
    return c.execute("CREATE TRIGGER no_more BEFORE INSERT ON room_bans BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  auto r = run(f.io, repo.ban_user("r", "u", "", "third", "m"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("configuration error: Failed to insert ban: ")) << r.error();
  auto active = f.rows("SELECT reason FROM room_bans WHERE revoked_at IS NULL");
  ASSERT_EQ(active.size(), 1u);
}

TEST(ModerationApi, LiveAndLaterRoomsApplyStoredRows) {
  Fixture f;
  // A room that exists at the time of the request applies it at once.
  auto live = f.rooms->get_or_create_room("r1", RoomType::Basic, false);
  auto added = live->add_user("v1", "V", "", RoleChoice::exactly(RoomRole::Participant));
  ASSERT_TRUE(added);
  EXPECT_EQ(f.call("POST", "/bans", R"({"room_id":"r1","user_id":"v1"})").status, 200);
  EXPECT_TRUE(live->is_banned("v1"));
  // A ban also takes a user who is present out of the room.
  EXPECT_FALSE(live->get_user("v1"));
  // The mute goes by user id: c1 was never added to the room.
  EXPECT_EQ(f.call("POST", "/mutes", R"({"room_id":"r1","user_id":"c1","duration_secs":60})").status, 200);
  EXPECT_TRUE(live->is_chat_muted("c1", f.rooms->now()));
  // The check takes the time as an argument, so expiry is tested without waiting: a 60-second mute
  // no longer holds 61 seconds on.
  EXPECT_FALSE(live->is_chat_muted("c1", f.rooms->now() + std::chrono::seconds(61)));

  // Rows for rooms created later: active bans and mutes are taken in, past mutes are not.
  EXPECT_EQ(f.call("POST", "/bans", R"({"room_id":"later","user_id":"b1"})").status, 200);
  EXPECT_EQ(f.call("POST", "/mutes", R"({"room_id":"later","user_id":"m1"})").status, 200);
  // Written by SQL, since the API takes a duration, refuses negative ones and so gives no way to
  // ask for an expiry in the past.
  ASSERT_TRUE(f.pool->run_blocking([](db::Connection& c) {
    return c.execute("INSERT INTO room_mutes (room_id, user_id, muted_by, duration_secs, expires_at, created_at) "
                     "VALUES ('later', 'gone', 'admin', 5, '2001-01-01T00:00:00+00:00', '2001-01-01T00:00:00+00:00')");
  }));
  // Leaves a revoked row for b1, which loading must skip while it takes in b2.
  EXPECT_EQ(f.call("DELETE", "/bans/later/b1").status, 200);
  EXPECT_EQ(f.call("POST", "/bans", R"({"room_id":"later","user_id":"b2"})").status, 200);
  auto later = f.rooms->get_or_create_room("later", RoomType::Basic, false);
  // Loading is a coroutine of its own, run to its end here before the checks on the room's bans
  // and mutes.
  run(f.io, f.rooms->load_moderation(later));
  EXPECT_TRUE(later->moderation_loaded());
  EXPECT_FALSE(later->is_banned("b1"));
  EXPECT_TRUE(later->is_banned("b2"));
  // A mute stored without a duration has no end.
  EXPECT_TRUE(later->is_chat_muted("m1", f.rooms->now() + std::chrono::hours(1)));
  // The expired row must leave no entry at all, which is stricter than not being muted now.
  EXPECT_FALSE(later->chat_mute_entry("gone").has_value());
}

// A ban or an endless chat mute given inside a room does not hold the empty room in memory: the
// stored rows bring both back when the room is used again.
TEST(ModerationApi, AnIdleRoomWithBansAndMutesLeavesAndTakesThemBack) {
  Fixture f;
  RoomSettings s;
  s.ping_timeout = std::chrono::seconds(2);
  // A second service with a two-second timeout replaces the fixture's. It needs the pool set
  // again, and f.api still belongs to the first one, so this test goes through make_room_api.
  f.rooms = RoomService::create(f.io.get_executor(), s, nullptr);
  f.rooms->set_moderation_pool(f.pool);
  auto now = Clock::now();
  // The first clock reads the local now by reference, so changing now moves the service's time at
  // once. The second clock stays on real wall time.
  f.rooms->set_clock([&now] { return now; }, [] { return std::chrono::system_clock::now(); });
  auto room = f.rooms->get_or_create_room("kept", RoomType::Basic, false);
  auto api = make_room_api(f.rooms);
  EXPECT_TRUE(api->ban_user("kept", "b1"));
  EXPECT_TRUE(api->chat_mute("kept", "m1", std::nullopt));
  EXPECT_TRUE(api->chat_mute("kept", "m2", 1));  // runs out
  auto written = [&] {
    return f.rows("SELECT user_id FROM room_mutes WHERE room_id = 'kept'").size() == 2 &&
           f.rows("SELECT user_id FROM room_bans WHERE room_id = 'kept'").size() == 1;
  };
  // A true result above does not show that the rows are written, so io is driven in slices of at
  // most 5 ms until two mutes and one ban appear. 2000 slices bound the wait to about ten seconds
  // of driving.
  for (int i = 0; i < 2000 && !written(); ++i) f.io.run_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.rows("SELECT user_id FROM room_bans WHERE room_id = 'kept' AND revoked_at IS NULL").size(), 1u);
  Clock::time_point idle = now;
  EXPECT_TRUE(run(f.io, f.rooms->heartbeat_pass(room, idle)));
  // The first pass saw no time go by and kept the room. Three seconds exceed the two-second
  // timeout, so the next pass returns false and the service no longer finds the room.
  now += std::chrono::seconds(3);
  EXPECT_FALSE(run(f.io, f.rooms->heartbeat_pass(room, idle)));
  EXPECT_EQ(f.rooms->find_room("kept"), nullptr);
  // The old room is gone from the service, so this is a fresh one, and what it knows of bans and
  // mutes comes from the load below.
  auto again = f.rooms->get_or_create_room("kept", RoomType::Basic, false);
  run(f.io, f.rooms->load_moderation(again));
  EXPECT_TRUE(again->is_banned("b1"));
  EXPECT_TRUE(again->is_chat_muted("m1", now + std::chrono::hours(24)));
  // m2's one-second mute may or may not have run out in real time when the rows are loaded. Both
  // outcomes pass: no entry, or an entry that is over two seconds from now.
  EXPECT_FALSE(again->chat_mute_entry("m2").has_value() && again->is_chat_muted("m2", now + std::chrono::seconds(2)));
}

TEST(ModerationApi, ChangesPassTheGuardListsOnlyRead) {
  Fixture f;
  sdk::http::GuardSettings g;
  g.enable_login = true;
  g.username = "admin";
  g.password = "secret";
  f.guard = sdk::http::make_access_guard(g);
  struct C {
    const char* method;
    const char* path;
    std::optional<std::string> auth, origin;
    std::string peer;
    int status;
  };
  const std::string basic = "Basic YWRtaW46c2VjcmV0";  // admin:secret
  // A loopback peer is not enough once the login is on: without credentials even the list answers
  // 401. With them, a list may be read from another address, but a change that carries a foreign
  // Origin gets 403.
  for (auto c : {C{"POST", "/bans", {}, {}, "127.0.0.1", 401}, C{"POST", "/bans", basic, {}, "127.0.0.1", 200},
                 C{"DELETE", "/bans/r/u", {}, {}, "127.0.0.1", 401}, C{"GET", "/bans", {}, {}, "127.0.0.1", 401},
                 C{"GET", "/bans", basic, {}, "192.0.2.9", 200},
                 C{"POST", "/bans", basic, std::string("http://evil.example"), "127.0.0.1", 403}}) {
    // Built by hand because call() fixes the peer address and cannot send credentials.
    HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    r.remote_addr = {c.peer, 40000};
    r.headers["host"] = "127.0.0.1:8080";
    if (c.auth) r.headers["authorization"] = *c.auth;
    if (c.origin) r.headers["origin"] = *c.origin;
    r.body = sdk::Bytes(std::string(R"({"room_id":"r","user_id":"u"})"));
    auto resp = run(f.io, f.api->handle(std::move(r)));
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path << " " << c.peer;
  }
  // Every route of the table, walked: acting ones refuse a stranger without the login and a
  // foreign page's Origin, reading ones answer with the login.
  for (const auto& route : moderation_routes()) {
    // Prefix routes expect a room and a user after the path, so "r/u" completes them.
    const std::string path = std::string(route.path) + (route.prefix ? "r/u" : "");
    // The cases are: no login, refused everywhere; login with a foreign Origin, refused only where
    // the route is acting; login alone, let through.
    for (auto [auth, origin, want_refused] :
         {std::tuple{false, false, true}, std::tuple{true, true, route.acting}, std::tuple{true, false, false}}) {
      HttpRequest r;
      r.method = std::string(route.method);
      r.path = path;
      r.remote_addr = {"127.0.0.1", 40000};
      r.headers["host"] = "127.0.0.1:8080";
      if (auth) r.headers["authorization"] = basic;
      if (origin) r.headers["origin"] = "http://evil.example";
      r.body = sdk::Bytes(std::string(R"({"room_id":"r","user_id":"u"})"));
      auto resp = run(f.io, f.api->handle(std::move(r)));
      // Only 401 and 403 count as a refusal. Any other status, such as a 404 for a DELETE that
      // finds nothing active, means the request got past the guard.
      const bool refused = resp.status == 401 || resp.status == 403;
      EXPECT_EQ(refused, want_refused) << route.method << " " << path << " auth=" << auth << " origin=" << origin
                                       << " status=" << resp.status;
    }
  }
  // With the login off, only this host may change anything.
  f.guard = sdk::http::loopback_guard();
  HttpRequest r;
  r.method = "POST";
  r.path = "/mutes";
  r.remote_addr = {"192.0.2.7", 40000};
  r.body = sdk::Bytes(std::string(R"({"room_id":"r","user_id":"u"})"));
  EXPECT_EQ(run(f.io, f.api->handle(std::move(r))).status, 403);
}

}  // namespace
}  // namespace ostrivel::room
