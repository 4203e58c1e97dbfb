#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace ostrivel::base {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong three-byte form
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE2\x82", false},             // cut short
      {"\x80", false},                 // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPrefixOnce) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeSpace, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  EXPECT_EQ(trim_unicode_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85"), "name");  // NBSP, ideographic, LS, NEL
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");  // ill-formed bytes are content
  EXPECT_EQ(trim_unicode_space(" \t "), "");
}

TEST(UnicodeSpace, SplitsAtRunsOfWhiteSpaceOfEveryKind) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_space("  REGISTER\t sip:a@b  SIP/2.0 \r"), (V{"REGISTER", "sip:a@b", "SIP/2.0"}));
  EXPECT_EQ(split_unicode_space("a\xC2\xA0" "b\xE3\x80\x80\xE2\x80\x83" "c"), (V{"a", "b", "c"}));  // NBSP, ideographic, em
  EXPECT_EQ(split_unicode_space("\xE2\x80\x8B" "x \xFF"), (V{"\xE2\x80\x8B" "x", "\xFF"}));  // ZWSP and bad bytes are text
  EXPECT_EQ(split_unicode_space(" \t\xC2\x85 "), V{});
}

TEST(UnicodeCase, MapsFullCaseAndLeavesOtherBytesAlone) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"Rtmp-Plugin_1", "rtmp-plugin_1", "RTMP-PLUGIN_1"},
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},             // ß upper-cases to SS
      {"\xCE\x91\xCE\x92\xCE\x93", "\xCE\xB1\xCE\xB2\xCE\xB3", "\xCE\x91\xCE\x92\xCE\x93"},  // Greek
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // Été
      {"Ab\xFF", "ab\xFF", "AB\xFF"},                                   // not UTF-8: ASCII letters only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(unicode_upper(c.in), c.upper) << c.in;
  }
}

}  // namespace
}  // namespace ostrivel::base
