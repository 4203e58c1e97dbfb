#include "sdk/http/head_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace ostrivel::sdk::http;

// A route's table, read as its handler reads paths: repeated and trailing slashes are no
// segments, `*` is one segment, `**` any run of them; the first rule that matches decides.
TEST(HeadRules, TheFirstMatchingRuleDecides) {
  const HeadRules rules = {
      {"GET", "robots/files", HeadCheck::Act},
      {"GET HEAD", "robots/**", HeadCheck::Read},
      {"GET", "devices/*/channels", HeadCheck::None},
      {"GET", "**/record/*/**", HeadCheck::Read},
      {"write", "**/record/*/**", HeadCheck::Act},
      {"POST", "open", HeadCheck::None},
      {"write", "**", HeadCheck::Act},
  };
  struct Case {
    const char* method;
    const char* path;
    HeadCheck want;
  };
  const Case cases[] = {
      {"GET", "/robots/files", HeadCheck::Act},
      {"GET", "//robots//files/", HeadCheck::Act},
      {"GET", "/robots", HeadCheck::Read},
      {"HEAD", "/robots/r1", HeadCheck::Read},
      {"GET", "/devices/d1/channels", HeadCheck::None},
      {"GET", "/devices/d1/channels/x", HeadCheck::None},
      {"GET", "/record/list", HeadCheck::Read},
      {"GET", "/live/record/list", HeadCheck::Read},
      {"GET", "/record", HeadCheck::None},
      {"POST", "/record/start/live/src", HeadCheck::Act},
      {"DELETE", "/a/b/record/stop/x", HeadCheck::Act},
      {"POST", "/open", HeadCheck::None},
      {"POST", "/open/more", HeadCheck::Act},
      {"PUT", "/", HeadCheck::Act},
      {"post", "/open", HeadCheck::Act},
      {"OPTIONS", "/anything", HeadCheck::None},
      {"GET", "/elsewhere?x=/record/a/b", HeadCheck::None},
      {"BREW", "/pot", HeadCheck::Act},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_head(rules, c.method, c.path), c.want) << c.method << " " << c.path;
  EXPECT_EQ(judge_head({}, "POST", "/x"), HeadCheck::None);
  EXPECT_EQ(judge_head({{"*", "", HeadCheck::Act}}, "POST", "/"), HeadCheck::Act);
  EXPECT_EQ(judge_head({{"*", "", HeadCheck::Act}}, "POST", "/x"), HeadCheck::None);
}

// A path of many segments against a rule with `**` on both sides costs steps in proportion.
TEST(HeadRules, LongPathsAreJudgedInOnePass) {
  std::string path;
  for (int i = 0; i < 4000; ++i) path += "/record";
  EXPECT_EQ(judge_head({{"POST", "**/record/*/**", HeadCheck::Act}}, "POST", path), HeadCheck::Act);
  EXPECT_EQ(judge_head({{"POST", "**/nothing/*/**", HeadCheck::Act}}, "POST", path), HeadCheck::None);
}

// A route whose caller may prove itself by a small body (a user's current password): refused on
// its head by the guard unless the length it announces is one such a body can have.
TEST(HeadRules, ABodyThatMayProveItsCallerIsJudgedByItsLength) {
  GuardSettings settings;
  settings.enable_login = true;
  settings.username = "admin";
  settings.password = "s3cret";
  const auto guard = make_access_guard(std::move(settings));
  const auto handler = with_head_rules(
      make_http_handler([](HttpRequest) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::ok(); }),
      {{"PUT", "users/*", HeadCheck::Act, 100}, {"POST", "users", HeadCheck::Act}});
  struct Case {
    const char* method;
    const char* path;
    const char* length;  // the Content-Length header; nullptr: none (chunked)
    bool login;
    int want;  // 0: goes on to be read
  };
  const Case cases[] = {
      {"PUT", "/users/u1", "100", false, 0},
      {"PUT", "/users/u1", "1", false, 0},
      {"PUT", "/users/u1", "101", false, 401},
      {"PUT", "/users/u1", "16000000", false, 401},
      {"PUT", "/users/u1", "99999999999999999999999", false, 401},
      {"PUT", "/users/u1", "+5", false, 401},
      {"PUT", "/users/u1", "", false, 401},
      {"PUT", "/users/u1", nullptr, false, 401},
      {"PUT", "/users/u1", "16000000", true, 0},
      {"POST", "/users", "1", false, 401},
      {"POST", "/users", "1", true, 0},
  };
  for (const auto& c : cases) {
    HttpRequest head;
    head.method = c.method;
    head.path = c.path;
    head.remote_addr = {"127.0.0.1", 40000};
    head.headers["host"] = "127.0.0.1:8080";
    if (c.length) head.headers["Content-Length"] = c.length;
    if (c.login) head.headers["authorization"] = "Basic YWRtaW46czNjcmV0";
    const auto refused = refuse_on_head(*handler, *guard, head);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " length " + (c.length ? c.length : "none"));
    if (c.want == 0) {
      EXPECT_FALSE(refused.has_value());
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, c.want);
    }
  }
}

}  // namespace
