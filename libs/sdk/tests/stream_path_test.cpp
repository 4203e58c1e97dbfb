/*
 * Checks how a stream path with a query string is split, which paths are valid, and what a newly
 * made record row holds. Splitting runs as a parameterized suite, so each table entry is reported
 * as its own test, while path validity loops over a table inside one test.
 */
#include <gtest/gtest.h>

#include <map>

#include "sdk/util/stream_path.hpp"
#include "sdk/services/record_stream.hpp"

namespace ostrivel::sdk {
namespace {

struct Case {
  std::string input;
  std::string path;
  std::map<std::string, std::string> args;
};

class StreamPath : public ::testing::TestWithParam<Case> {};

TEST_P(StreamPath, Splits) {
  const auto& c = GetParam();
  auto r = parse_stream_path_args(c.input);
  EXPECT_EQ(r.path, c.path);
  // A std::map built from a range keeps the first of equal keys, so the x=2 expected for
  // "a?x=1&x=2" must already have been settled by the parser.
  std::map<std::string, std::string> got(r.args.begin(), r.args.end());
  EXPECT_EQ(got, c.args);
}

// Only the first "?" and the first "=" split, nothing is percent-decoded, and an empty piece
// beside a "&" gives an empty key with an empty value.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamPath,
    ::testing::Values(Case{"live/test?token=abc&expire=5", "live/test", {{"token", "abc"}, {"expire", "5"}}},
                      Case{"live/test", "live/test", {}},
                      Case{"live/test?", "live/test", {{"", ""}}},
                      Case{"a?x=1&x=2", "a", {{"x", "2"}}},
                      Case{"a?k=v=w", "a", {{"k", "v=w"}}},
                      Case{"a?b?c=1", "a", {{"b?c", "1"}}},
                      Case{"a?n%20+=%41", "a", {{"n%20+", "%41"}}},
                      Case{"a?&flag&", "a", {{"", ""}, {"flag", ""}}}));

TEST(RecordStreamRow, BuiltWithIdZeroAndCreationTime) {
  auto a = RecordStream::make("live", "test", "/r/x.flv", "x.flv", 10, 1.5, "flv", 100, 200);
  EXPECT_EQ(a.id, 0);
  EXPECT_EQ(a.app_name, "live");
  EXPECT_EQ(a.stream_name, "test");
  EXPECT_EQ(a.record_type, "flv");
  EXPECT_EQ(a.file_size, 10);
  EXPECT_DOUBLE_EQ(a.duration, 1.5);
  EXPECT_EQ(a.start_time, 100);
  EXPECT_EQ(a.end_time, 200);
  EXPECT_GT(a.created_at, 1'600'000'000);
}

}  // namespace
// Dots may be part of a segment, as in "cam.1", but a segment that is just "." or ".." is refused,
// and so is an empty one.
TEST(StreamPathValidity, Table) {
  struct Case {
    std::string_view path;
    bool valid;
  } cases[] = {
      {"live/test", true}, {"a", true}, {"live/cam.1/hd", true}, {"", false},      {"live/../x", false},
      {"../x", false},     {"live/.", false}, {"live//x", false},    {"/live/x", false}, {"live/x/", false},
      {"live\\x", false}, {std::string_view("live/\x01", 6), false}, {"live/\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_stream_path(c.path), c.valid) << c.path;
}

}  // namespace ostrivel::sdk
