#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "base/base64.hpp"
#include "base/result.hpp"
#include "base/strings.hpp"
#include "base/testing/log_capture.hpp"

namespace {

enum class DemoError { bad };

ostrivel::Result<int, DemoError> half(int v) {
  if (v % 2) return ostrivel::Err{DemoError::bad};
  return v / 2;
}

TEST(Result, CarriesValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), DemoError::bad);
  ostrivel::Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  ostrivel::Result<void, std::string> e = ostrivel::Err{std::string("x")};
  EXPECT_EQ(e.error(), "x");
}

TEST(Log, LinesCarryTheModuleAndRespectTheLevel) {
  ostrivel::testing::LogCapture cap;
  static const ostrivel::Logger log{"ostrivel::base::test"};
  ostrivel::set_log_level("info");
  log.info("hello {}", 42);
  log.debug("hidden");
  EXPECT_TRUE(cap.contains("info ostrivel::base::test: hello 42"));
  EXPECT_FALSE(cap.contains("hidden"));
}

}  // namespace

TEST(Strings, NumbersAsTextProtocolsWriteThem) {
  using ostrivel::base::parse_decimal;
  using ostrivel::base::parse_hex;
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  for (const auto& c : {Case{"0", UINT64_MAX, 0}, Case{"+42", UINT64_MAX, 42}, Case{"18446744073709551615", UINT64_MAX, UINT64_MAX},
                        Case{"18446744073709551616", UINT64_MAX, std::nullopt}, Case{"65535", 65535, 65535},
                        Case{"65536", 65535, std::nullopt}, Case{"", UINT64_MAX, std::nullopt}, Case{"+", UINT64_MAX, std::nullopt},
                        Case{"-1", UINT64_MAX, std::nullopt}, Case{" 1", UINT64_MAX, std::nullopt}, Case{"1x", UINT64_MAX, std::nullopt}})
    EXPECT_EQ(parse_decimal(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(parse_hex("+fF"), 255u);
  EXPECT_EQ(parse_hex("ffffffffffffffff"), UINT64_MAX);
  EXPECT_EQ(parse_hex("10000000000000000"), std::nullopt);
  EXPECT_EQ(parse_hex("1000", 3), std::nullopt);
  EXPECT_EQ(parse_hex("g"), std::nullopt);
  EXPECT_EQ(ostrivel::base::trim(" \t a b\r\n"), "a b");
  EXPECT_EQ(ostrivel::base::trim(" \r\n", " "), "\r\n");
  EXPECT_EQ(ostrivel::base::trim("   "), "");
}

TEST(Base64, StrictAndHeaderForms) {
  using namespace ostrivel::base;
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  EXPECT_EQ(base64_decode("YWI="), (std::vector<std::uint8_t>{'a', 'b'}));
  for (const char* bad : {"YWI", "YW=I", "Y===", "YWI*"}) EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(base64_decode_unpadded("YWI"), "ab");
  // "user:pa:ss", with and without padding, any scheme case and extra spaces.
  for (const char* h : {"Basic dXNlcjpwYTpzcw==", "basic   dXNlcjpwYTpzcw", "BASIC dXNlcjpwYTpzcw="}) {
    auto c = basic_credentials(h);
    ASSERT_TRUE(c) << h;
    EXPECT_EQ(c->first, "user");
    EXPECT_EQ(c->second, "pa:ss");
  }
  for (const char* h : {"Bearer dXNlcjpwYXNz", "Basic", "Basic dXNlcg==", "Basic ***"})
    EXPECT_EQ(basic_credentials(h), std::nullopt) << h;
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("ab", "abc"));
  EXPECT_FALSE(same_secret("abc", "ab"));
}
