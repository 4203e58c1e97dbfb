#include "sdk/http/head_rules.hpp"

#include <gtest/gtest.h>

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

}  // namespace
