#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "base/result.hpp"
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
