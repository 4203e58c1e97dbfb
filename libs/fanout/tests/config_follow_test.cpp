/*
 * Feeds a ConfigFollow sequences of frames, each given as a configuration, its record and a start
 * flag, and checks which step it answers. The follower keeps state between calls, so an
 * expectation depends on the frames before it. Each test therefore begins with a new follower.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fanout/config_follow.hpp"

namespace ostrivel::fanout {
namespace {

using Step = ConfigFollow::Step;

struct Config {
  std::string record;
};

std::shared_ptr<const Config> config(std::string record) { return std::make_shared<const Config>(Config{std::move(record)}); }

Step next(ConfigFollow& f, const std::shared_ptr<const Config>& c, bool start) {
  // A null configuration has no record to read, so an empty view goes with it.
  return f.next(c, c ? std::string_view(c->record) : std::string_view{}, start);
}

TEST(ConfigFollow, TableOfChanges) {
  const auto a = config("sps-640x360");
  // A separate object with an equal record: the pointer differs, so only the record shows that
  // nothing changed.
  const auto a_again = config("sps-640x360");  // the same parameters, sent again
  const auto b = config("sps-320x240");
  const auto none = config("");
  struct Row {
    std::shared_ptr<const Config> cfg;
    bool start;
    Step want;
    const char* why;
  };
  const std::vector<Row> rows = {
      {a, true, Step::Send, "the first frame follows the headers sent at the start"},
      {a, false, Step::Send, "same configuration"},
      {a_again, false, Step::Send, "a repeated header with the same record changes nothing"},
      {none, false, Step::Send, "a configuration without a record tells nothing"},
      {nullptr, false, Step::Send, "a frame without a configuration tells nothing"},
      {b, false, Step::Skip, "a new configuration's frames before its key frame cannot be decoded"},
      {b, false, Step::Skip, "still no key frame"},
      {b, true, Step::HeadersFirst, "its key frame gets the headers first"},
      {b, false, Step::Send, "then its frames go on"},
      {a, true, Step::HeadersFirst, "back to the first configuration"},
  };
  ConfigFollow f;
  // One follower takes the rows in order: b is skipped in the sixth because a was taken in the
  // first.
  for (const auto& r : rows) EXPECT_EQ(next(f, r.cfg, r.start), r.want) << r.why;
}

TEST(ConfigFollow, HeadersSentTakesTheNextConfiguration) {
  ConfigFollow f;
  const auto a = config("a");
  const auto b = config("b");
  EXPECT_EQ(next(f, a, true), Step::Send);
  // Sent the stream's current headers (say, at an unpause): the next frame is not told again.
  f.headers_sent();
  // Without headers_sent(), this change from a to b at a start frame would give HeadersFirst, as
  // in the table.
  EXPECT_EQ(next(f, b, true), Step::Send);
  EXPECT_EQ(next(f, b, false), Step::Send);
}

TEST(ConfigFollow, AnAddressUsedAgainIsNotTakenForTheSameConfiguration) {
  ConfigFollow f;
  auto a = config("a");
  // Only an address to compare; it does not keep the object alive.
  const Config* first = a.get();
  EXPECT_EQ(next(f, a, true), Step::Send);
  a.reset();  // the follower still holds it, so no later configuration is made at its address
  auto b = config("b");
  EXPECT_NE(b.get(), first);
  EXPECT_EQ(next(f, b, true), Step::HeadersFirst);
}

}  // namespace
}  // namespace ostrivel::fanout
