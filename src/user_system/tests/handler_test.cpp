// The user API against a real database file: route order, paging, the password rules and who may
// change what.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "config/manager.hpp"
#include "yaml/value.hpp"
#include "db/database.hpp"
#include "db/seed.hpp"
#include "user_system/handler.hpp"
#include "user_system/mod.hpp"

using namespace ostrivel;
using namespace ostrivel::user_system;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;

namespace {

// One test's own world: a fresh database file, a configuration and the context handed to the
// handler. `manager` has to stay declared before `config`, which is built from it. The guard
// installed by the constructor captures `this`, so a copied or moved object would leave it
// pointing at the old one.
struct Api {
  std::filesystem::path dir;
  std::shared_ptr<config::ConfigManager> manager = std::make_shared<config::ConfigManager>();
  std::shared_ptr<config::UnifiedConfig> config = std::make_shared<config::UnifiedConfig>(manager);
  std::shared_ptr<UserApiContext> ctx = std::make_shared<UserApiContext>();
  bool guard_open = true;

  Api() {
    static int seq = 0;
    // The process id keeps test processes running side by side apart, and the counter does the
    // same for several fixtures within one process.
    dir = std::filesystem::temp_directory_path() / ("ostrivel-users-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    // A process id can come round again, so a directory left by an earlier run is cleared before
    // use.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db::DbSettings s;
    // `mode=rwc` lets SQLite create the file, which does not exist yet in the new directory.
    s.dsn = "sqlite:" + (dir / "t.db").string() + "?mode=rwc";
    auto pool = db::connect_database(s);
    EXPECT_TRUE(pool) << pool.error().message;
    db::SeedSettings seed;
    seed.admin_password = "x";
    auto params = db::seed_parameters(seed);
    // Once this has run the table already holds users: the paging test counts eight without adding
    // one, and `user_001` is among them.
    EXPECT_TRUE(db::run_migrations(pool.value(), params.value()));
    ctx->db_pool = pool.value();
    ctx->config = config;
    // An empty result lets the request through and a response refuses it. The flag is read at each
    // call, so a test can prepare its users first and close the guard afterwards.
    ctx->acting_guard = [this](const HttpRequest&) -> std::optional<HttpResponse> {
      if (guard_open) return std::nullopt;
      return HttpResponse::unauthorized().with_text("Unauthorized");
    };
  }
  // The pool is closed before its file is deleted. The removal reports through an error code
  // because an exception leaving a destructor would end the whole test program.
  ~Api() {
    ctx->db_pool->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The context reads its settings through the same manager, so a section set between two calls
  // already governs the second one.
  void section(const char* yaml) { manager->set_file_section("user_system", yaml::parse(yaml).value()); }

  struct Reply {
    int status;
    nlohmann::json body;
  };
  // Sends one request straight to the handler, with no server or socket, and waits for the reply.
  // Only the status and the body come back; a test that looks at headers has to build its own
  // request.
  Reply call(std::string method, std::string path, std::string body = "", std::optional<std::string> query = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    req.remote_addr = {"127.0.0.1", 4000};
    req.body = sdk::Bytes::copy_from(body);
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, handle_user_api(ctx, std::move(req)), boost::asio::use_future);
    // The coroutine advances only while `run()` is executing, so waiting on the future first would
    // block this thread for good. `run()` returns when the work is done, and `get()` then yields
    // the reply or rethrows the handler's exception.
    io.run();
    HttpResponse r = f.get();
    // With exceptions turned off, a body that is not JSON parses to a discarded value. It is
    // handed on as null, so a test can recognise a plain or empty body with `is_null()`.
    auto doc = nlohmann::json::parse(r.body.view(), nullptr, false);
    return {r.status, doc.is_discarded() ? nlohmann::json() : doc};
  }
  void exec(const std::string& sql) {
    EXPECT_TRUE(ctx->db_pool->run_blocking([&](db::Connection& c) { return c.execute(sql); }));
  }
  // Reads the database directly, which lets a test check columns that the JSON view leaves out.
  std::int64_t count(const std::string& sql) {
    return ctx->db_pool->run_blocking([&](db::Connection& c) { return c.query_int(sql); }).value();
  }
};

}  // namespace

// Method and path are matched together: a known path with a method it does not serve, such as
// PATCH on `/api/users`, answers 404 and not 405.
TEST(UserApi, RouteTableOrder) {
  Api api;
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/users", 200},           {"GET", "/api/settings", 200},
      {"GET", "/api/users/login", 404},     // a look-up of the user "login"
      {"GET", "/api/users/user_001", 200},  {"GET", "/api/users/x/y/rooms", 404},
      {"GET", "/api/users//rooms", 404},    {"GET", "/api/users/user_001/rooms", 200},
      {"POST", "/api/users/user_001", 404}, {"PATCH", "/api/users", 404},
      {"OPTIONS", "/api/users", 404},       {"GET", "/other", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(api.call(c.method, c.path).status, c.status) << c.method << " " << c.path;
  // A 404 would also fit a path that matched no route; the message shows that the look-up of a
  // user gave the answer.
  EXPECT_EQ(api.call("GET", "/api/users/login").body["message"], "User not found");
}

// Pages count from zero. A negative page becomes 0 and a page size of 0 becomes the default 20,
// while the total counts the users on every page.
TEST(UserApi, PagingDefaultsAndHistoryOffsets) {
  Api api;
  auto r = api.call("GET", "/api/users", "", std::string("page=-3&page_size=0"));
  EXPECT_EQ(r.body["data"]["page"], 0);
  EXPECT_EQ(r.body["data"]["page_size"], 20);
  EXPECT_EQ(r.body["data"]["total"], 8);
  r = api.call("GET", "/api/users", "", std::string("page=1&page_size=5"));
  // With eight users and five to a page, page 1 skips five and holds the remaining three.
  EXPECT_EQ(r.body["data"]["users"].size(), 3u);
  // A page whose offset does not fit 64 bits is empty, not another page.
  r = api.call("GET", "/api/users/u1/rooms", "", std::string("page=4611686018427387904&page_size=4"));
  // The page is 2^62, and times 4 that makes 2^64, which wraps to 0 in 64 bits and would turn the
  // request into one for the first page.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["data"]["rooms"].empty());
}

// Follows one user id through its life. The order of the calls matters, since each step relies on
// the row the earlier ones left behind.
TEST(UserApi, CreateReadDeleteRecreate) {
  Api api;
  auto r = api.call("POST", "/api/users", R"({"user_id":"alice","nickname":"  Alice  ","password":"pw1","username":"x"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["nickname"], "Alice");
  EXPECT_FALSE(r.body["data"].contains("username"));
  EXPECT_TRUE(r.body["data"]["last_login"].is_null());
  // The user name comes from the trimmed nickname and not from the `username` sent. The pattern is
  // the prefix of a bcrypt hash of cost 12, so the password was not stored as plain text.
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE user_id='alice' AND username='Alice' AND "
                      "password_hash LIKE '$2b$12$%'"),
            1);
  EXPECT_EQ(api.call("POST", "/api/users", R"({"user_id":"alice","password":""})").status, 409);
  // `metadata` is held as text, so a JSON object in its place is refused.
  EXPECT_EQ(api.call("POST", "/api/users", R"({"user_id":"bob","metadata":{}})").status, 400);
  EXPECT_EQ(api.call("POST", "/api/users", "").body["message"], "Missing request body");
  // The byte 0xFF never occurs in valid UTF-8. `rfind(text, 0) == 0` tests for a prefix, which
  // leaves the detail after it free to vary.
  EXPECT_EQ(api.call("POST", "/api/users", "\xff").body["message"].get<std::string>().rfind("Invalid UTF-8: ", 0), 0u);
  EXPECT_EQ(api.call("DELETE", "/api/users/alice").status, 200);
  EXPECT_EQ(api.call("GET", "/api/users/alice").status, 404);
  // The deletion only stamped the row, so the id is hidden from reads but still in the table. The
  // new insert therefore fails in the database and answers 500, where a live duplicate gives 409.
  r = api.call("POST", "/api/users", R"({"user_id":"alice"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["message"].get<std::string>().rfind(
                "Failed to create user: configuration error: Failed to create app user: ", 0),
            0u);
}

// The first login runs with verification off and succeeds despite a wrong password; it also shows
// that spaces around the id are trimmed. The table after it runs with verification on.
TEST(UserApi, LoginChecksPasswordOnlyWhenConfigured) {
  Api api;
  api.call("POST", "/api/users", R"({"user_id":"bob","password":"pw2"})");
  EXPECT_EQ(api.call("POST", "/api/users/login", R"({"user_id":"  bob ","password":"wrong"})").status, 200);
  api.section("password_verify_enabled: true");
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"user_id":"bob","password":"pw2"})", 200, "success"},
      {R"({"user_id":"bob","password":"wrong"})", 401, "Invalid password"},
      {R"({"user_id":"bob"})", 401, "password required"},
      {R"({"user_id":"user_001","password":"x"})", 401, "Invalid password"},  // no stored password
      {R"({"user_id":"  "})", 400, "user_id required"},
      {R"(["bob","pw2"])", 200, "success"},
  };
  // A user with no stored password cannot log in while verification is on, whatever is sent. The
  // last body is an array, whose items are taken by position as user id and password.
  for (const auto& c : cases) {
    auto r = api.call("POST", "/api/users/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["message"], c.message) << c.body;
  }
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE user_id='bob' AND last_login IS NOT NULL"), 1);
}

// While the guard refuses, the one change let through is a password change that carries the right
// current password and nothing else.
TEST(UserApi, ChangesNeedTheGuardButAUserMayChangeItsOwnPassword) {
  Api api;
  api.call("POST", "/api/users", R"({"user_id":"bob","password":"pw2"})");
  api.section("password_verify_enabled: true");
  api.guard_open = false;
  // Reads the rows anew at each call. The fixed order by user id lets two results be compared as
  // whole lists.
  const auto hash = [&] {
    return api.ctx->db_pool
        ->run_blocking([](db::Connection& c) -> Result<std::vector<db::Row>, db::DbError> {
          return c.query("SELECT password_hash, status FROM app_users WHERE user_id IN ('bob','user_001') ORDER BY user_id");
        })
        .value();
  };
  // Taken after bob has been created, so that the later comparison covers his hash as well as his
  // status.
  const auto before = hash();
  EXPECT_EQ(api.call("POST", "/api/users", R"({"user_id":"eve"})").status, 401);
  EXPECT_EQ(api.call("DELETE", "/api/users/bob").status, 401);
  EXPECT_EQ(api.call("PUT", "/api/users/bob", R"({"status":"banned"})").status, 401);
  // A first password for a user that has none is the operator's to set.
  EXPECT_EQ(api.call("PUT", "/api/users/user_001", R"({"password":"mine","current_password":"x"})").status, 401);
  EXPECT_EQ(api.call("PUT", "/api/users/bob", R"({"password":"new","current_password":"wrong"})").status, 401);
  // The current password is right, but `status` comes along with it, so this is no longer only a
  // password change and needs the guard.
  EXPECT_EQ(api.call("PUT", "/api/users/bob", R"({"password":"new","current_password":"pw2","status":"x"})").status, 401);
  // A refusal must also leave the rows untouched: a status of 401 alone would not reveal a write
  // made before the check.
  EXPECT_EQ(hash(), before);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE user_id='eve'"), 0);
  // The user's own change, proven by the current password.
  EXPECT_EQ(api.call("PUT", "/api/users/bob", R"({"password":"new","current_password":"pw2"})").status, 200);
  // Verification is still on, so this login succeeds only if the new password's hash was really
  // stored.
  EXPECT_EQ(api.call("POST", "/api/users/login", R"({"user_id":"bob","password":"new"})").status, 200);
}

// An absent current password is a malformed request (400), while a wrong one is a refusal (401). A
// single space counts as a password given, not as an absent one, and an empty new password asks
// for the stored one to be cleared.
TEST(UserApi, PasswordRulesOfAnUpdate) {
  Api api;
  api.call("POST", "/api/users", R"({"user_id":"bob","password":"pw2"})");
  api.section("password_verify_enabled: true");
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"password":"n"})", 400, "current_password required to change password"},
      {R"({"password":""})", 400, "current_password required to clear password"},
      {R"({"password":"n","current_password":" "})", 401, "Invalid current password"},
      {R"({"nickname":"  "})", 200, "success"},
  };
  for (const auto& c : cases) {
    auto r = api.call("PUT", "/api/users/bob", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["message"], c.message) << c.body;
  }
  // A blank nickname is stored as NULL, and the user name then falls back to the user id.
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE user_id='bob' AND nickname IS NULL AND username='bob'"), 1);
  // The current password is still `pw2` because none of the refused cases changed it. Clearing
  // stores NULL rather than the hash of an empty text.
  EXPECT_EQ(api.call("PUT", "/api/users/bob", R"({"password":"","current_password":"pw2"})").status, 200);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE user_id='bob' AND password_hash IS NULL"), 1);
}

TEST(UserApi, DisabledAnswersPlainNotFound) {
  Api api;
  api.section("enabled: false");
  for (const char* p : {"/api/users", "/api/settings"}) {
    auto r = api.call("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    // A null body means the reply was not JSON, which sets it apart from the 404 with a message
    // that an unknown user gets.
    EXPECT_TRUE(r.body.is_null()) << p;
  }
}

// The body is checked before the provider: without a token the answer is 400 even though no
// provider is configured.
TEST(UserApi, ExternalLoginWithoutProviderIs501) {
  Api api;
  EXPECT_EQ(api.call("POST", "/api/users/auth", R"({"token":"t"})").status, 501);
  EXPECT_EQ(api.call("POST", "/api/users/auth", "{}").status, 400);
}

TEST(UserAutoSeed, GivesBothRolesToTheOldestActiveUsersOnce) {
  Api api;
  auto seed = [&] {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, auto_seed_scoped_roles(api.ctx), boost::asio::use_future);
    io.run();
    return f.get();
  };
  ASSERT_TRUE(seed());
  // The default limit of 5 picks five of the eight users. The text is compared exactly, so the
  // roles must also have been added in this order.
  EXPECT_EQ(api.count(R"(SELECT COUNT(*) FROM app_users WHERE metadata='{"roles":["live_host","customer_agent"]}')"), 5);
  // The second run finds the same five users already holding both roles and does not move on to
  // the next ones.
  ASSERT_TRUE(seed());
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE metadata IS NOT NULL"), 5);
  api.section("auto_seed_scoped_roles_limit: 0");
  // The roles are cleared first; otherwise a limit of 0 could not be told from a run that found
  // nothing left to grant.
  api.exec("UPDATE app_users SET metadata = NULL");
  ASSERT_TRUE(seed());
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE metadata IS NOT NULL"), 0);
}

// A seeding a stop cut (a role on some of its users only) is completed by the next start, and a
// seeding asked to stop leaves the next role to that start.
TEST(UserAutoSeed, CompletesARoleThatAStopLeftOnSomeOfItsUsers) {
  Api api;
  auto seed = [&](ostrivel::async::CancellationToken stop) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, auto_seed_scoped_roles(api.ctx, stop), boost::asio::use_future);
    io.run();
    return f.get();
  };
  ostrivel::async::CancellationToken stopped;
  stopped.cancel();
  // A stop requested before the start is not a failure: the seeding returns true and has written
  // nothing.
  ASSERT_TRUE(seed(stopped));
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM app_users WHERE metadata IS NOT NULL"), 0);
  // The first role reached two of its users, the second none of them.
  api.exec(R"(UPDATE app_users SET metadata = '{"roles":["live_host"]}' WHERE id IN (SELECT id FROM app_users ORDER BY id LIMIT 2))");
  // Two users already hold `live_host`, so that role goes to three more and `customer_agent` to
  // all five. No role is added twice, and the five texts come out equal.
  ASSERT_TRUE(seed({}));
  EXPECT_EQ(api.count(R"(SELECT COUNT(*) FROM app_users WHERE metadata='{"roles":["live_host","customer_agent"]}')"), 5);
}

// Every GET route of the table: the users' rows, searches and room history need the login when
// it is on, and their replies carry no CORS header for a page of another origin; the public
// settings stay open.
TEST(UserApi, ReadsOfUsersDataNeedTheLoginWhenItIsOn) {
  Api api;
  sdk::http::GuardSettings g;
  g.enable_login = true;
  g.username = "admin";
  g.password = "s3cret";
  // This is a different guard from the fixture's `acting_guard`, which stays open here, so a 401
  // comes from the login settings above.
  api.ctx->guard = sdk::http::make_access_guard(g);
  struct Case {
    const char* path;
    const char* query;
    bool guarded;
  } cases[] = {
      {"/api/users", "", true},
      {"/api/users/search", "keyword=user", true},
      {"/api/users/user_001", "", true},
      {"/api/users/user_001/rooms", "", true},
      {"/api/settings", "", false},
  };
  // Built by hand because `Api::call` takes no request headers and drops those of the reply.
  auto call = [&](const Case& c, const char* authorization) {
    HttpRequest req;
    req.method = "GET";
    req.path = c.path;
    // An empty text leaves the query absent instead of present but empty.
    if (*c.query) req.query = c.query;
    req.remote_addr = {"127.0.0.1", 4000};
    req.headers["host"] = "127.0.0.1:8080";
    req.headers["origin"] = "http://evil.example";
    if (*authorization) req.headers["authorization"] = authorization;
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, handle_user_api(api.ctx, std::move(req)), boost::asio::use_future);
    io.run();
    return f.get();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto anonymous = call(c, "");
    EXPECT_EQ(anonymous.status, c.guarded ? 401 : 200);
    // The same request with credentials has to succeed, which shows that the 401 came from the
    // login and not from the route.
    auto admin = call(c, "Basic YWRtaW46czNjcmV0");
    EXPECT_EQ(admin.status, 200) << admin.body.to_string();
    if (c.guarded) {
      EXPECT_EQ(admin.header("Access-Control-Allow-Origin"), nullptr);
      EXPECT_FALSE(admin.server_cors);
    }
  }
}

// The login's reply is the user's row: CORS headers for a configured origin only, as the rows'
// reads give them, while the id alone still signs in with verification off.
TEST(UserApi, LoginReplyAnswersCorsOnlyToConfiguredOrigins) {
  Api api;
  sdk::http::GuardSettings g;
  g.enable_login = true;
  g.username = "admin";
  g.password = "s3cret";
  // The list holds `*` as well, yet an origin that is not named gets no header: for this reply
  // only an exact entry counts.
  g.cors_origins = {"*", "https://app.example"};
  api.ctx->guard = sdk::http::make_access_guard(g);
  auto login = [&](const char* origin) {
    HttpRequest req;
    req.method = "POST";
    req.path = "/api/users/login";
    req.remote_addr = {"127.0.0.1", 4000};
    req.headers["host"] = "127.0.0.1:8080";
    // Browsers send `text/plain` to another origin without a preflight request, so such a login
    // does reach the handler, and the reply's headers decide whether the page may read it.
    req.headers["content-type"] = "text/plain";
    if (*origin) req.headers["origin"] = origin;
    req.body = sdk::Bytes::copy_from(std::string(R"({"user_id":"user_001"})"));
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, handle_user_api(api.ctx, std::move(req)), boost::asio::use_future);
    io.run();
    return f.get();
  };
  const struct {
    const char* origin;
    const char* allowed;  // nullptr: no CORS header at all
  } cases[] = {{"http://evil.example", nullptr}, {"", nullptr}, {"https://app.example", "https://app.example"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto reply = login(c.origin);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.server_cors);
    const auto* allow = reply.header("Access-Control-Allow-Origin");
    if (c.allowed) {
      // Stops the test here when the header is missing, before the next line dereferences the
      // pointer.
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, c.allowed);
    } else {
      EXPECT_EQ(allow, nullptr);
    }
  }
}
