/*
 * Checks the small building blocks of the base library: results, logging, number and space
 * handling, Base64, RFC 3339 times and the clamping of a peer's clock. Most tests walk a table of
 * inputs with the wanted answers and name the failing input in the message. The log tests also
 * write real files in the temporary folder and read them back, so timing and threads matter there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/time/peer_clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/base64.hpp"
#include "base/result.hpp"
#include "base/strings.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"

namespace {

enum class DemoError { bad };

// half(4) gives 2; half(3) gives the error, since 3 % 2 is not zero.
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
  // A void result made without a value counts as success.
  ostrivel::Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  ostrivel::Result<void, std::string> e = ostrivel::Err{std::string("x")};
  EXPECT_EQ(e.error(), "x");
}

TEST(Log, LinesCarryTheModuleAndRespectTheLevel) {
  ostrivel::testing::LogCapture cap;
  static const ostrivel::Logger log{"ostrivel::base::test"};
  // At level info the debug line below must be dropped, while the info line passes.
  ostrivel::set_log_level("info");
  log.info("hello {}", 42);
  log.debug("hidden");
  EXPECT_TRUE(cap.contains("info ostrivel::base::test: hello 42"));
  EXPECT_FALSE(cap.contains("hidden"));
}

// Lines reach an added file whole and at once (read back without any flush), in the format
// operators and scripts read, also when several threads log together and a line outgrows the
// stack buffer.
TEST(Log, LinesReachTheFileWholeAndInOrder) {
  // The process id in the name keeps test runs at the same time from sharing a file. Removing a
  // leftover first matters because the lines are counted exactly below.
  const auto path = std::filesystem::temp_directory_path() / ("ostrivel-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  ASSERT_TRUE(ostrivel::add_log_file(path.string()));
  ostrivel::testing::LogCapture cap;
  static const ostrivel::Logger log{"ostrivel::base::test"};
  ostrivel::set_log_level("info");
  const std::string long_text(10000, 'x');
  log.warn("long {}", long_text);
  log.error("code={} text={}", 7, "bad");
  log.debug("hidden");
  {
    std::ifstream early(path);
    // This count is taken before log_flush, so the two lines must have got there without it. The
    // debug line does not count, being below the level.
    std::size_t n = 0;
    for (std::string line; std::getline(early, line);) ++n;
    EXPECT_EQ(n, 2u);  // warnings and errors do not wait
  }
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Thread 0 writes a hundred a's, thread 1 b's and so on, so a line mixed from two threads
      // would show up as a wrong letter or a broken pattern.
      for (int i = 0; i < kLines; ++i) log.info("thread {} line {} {}", t, i, std::string(100, 'a' + t));
    });
  for (auto& th : threads) th.join();
  // Warnings and errors are in the file at once, after the lines gathered before them; the
  // gathered lines of lower levels are there once written.
  ostrivel::log_flush();

  std::ifstream in(path);
  // The level is padded to five characters in the file, hence the space before info and debug. The
  // file writes "warning" where the captured lines have "warn".
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (trace|debug| info|warning|error) ostrivel::base::test: .*$)");
  const std::regex threaded(R"(.* info ostrivel::base::test: thread (\d) line \d+ (a|b|c|d){100}$)");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(path);
  // Two early lines and 4 * 300 threaded ones make 1202; a line that was lost, doubled or split
  // would change the count.
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  EXPECT_EQ(cap.count("warn ostrivel::base::test: long x"), 1u);
  EXPECT_EQ(cap.count("info ostrivel::base::test: thread "), std::size_t{kThreads * kLines});
  // Only the first 100 characters are matched, which is enough for the stamp, level and module and
  // spares the regex the line of over 10000 characters.
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l.substr(0, 100), stamp)) << l.substr(0, 100);
  // The stamp takes 27 characters (10 for the date, T, 8 for the time, a dot, 6 digits, Z) and a
  // space follows, so the level starts at 28.
  EXPECT_EQ(lines[0].substr(28), "warning ostrivel::base::test: long " + long_text);
  EXPECT_EQ(lines[1].substr(28), "error ostrivel::base::test: code=7 text=bad");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, threaded)) << lines[i];
    // The repeated group keeps its last letter. For thread 2 that must be 'a' + 2, which is 'c'.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0')) << lines[i];
  }
}

// Gathered lines reach the file by themselves, both while lines keep coming and after a quiet
// spell in which the writer went to wait for the next one.
TEST(Log, GatheredLinesArriveWithoutAFlush) {
  const auto path =
      std::filesystem::temp_directory_path() / ("ostrivel-log-quiet-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  ASSERT_TRUE(ostrivel::add_log_file(path.string()));
  static const ostrivel::Logger log{"ostrivel::base::test"};
  ostrivel::set_log_level("info");
  // Opens the file anew and reads it from the start every 5 ms, for up to 2 s. Comparing only the
  // end of a line leaves the stamp, level and module out of it.
  auto arrives = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);)
        if (line.ends_with(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // Each round has its own text, so a line from an earlier round cannot pass for the new one. The
  // pauses of 0, 3 and 300 ms come before the line is logged.
  for (const auto& [text, pause_ms] : {std::pair{"first quiet line", 0}, {"line after a short pause", 3},
                                       {"line after a quiet spell", 300}}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    log.info("{}", text);
    EXPECT_TRUE(arrives(text)) << text;
  }
  std::filesystem::remove(path);
}

}  // namespace

TEST(Strings, NumbersAsTextProtocolsWriteThem) {
  using ostrivel::base::parse_decimal;
  using ostrivel::base::parse_hex;
  // max is the largest value accepted, itself included; an empty want means that the text must be
  // refused.
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is the largest 64-bit value and one more must be refused, not wrapped to
  // 0. A leading plus is accepted, but a minus, a space, a trailing letter or a plus without
  // digits is not.
  for (const auto& c : {Case{"0", UINT64_MAX, 0}, Case{"+42", UINT64_MAX, 42}, Case{"18446744073709551615", UINT64_MAX, UINT64_MAX},
                        Case{"18446744073709551616", UINT64_MAX, std::nullopt}, Case{"65535", 65535, 65535},
                        Case{"65536", 65535, std::nullopt}, Case{"", UINT64_MAX, std::nullopt}, Case{"+", UINT64_MAX, std::nullopt},
                        Case{"-1", UINT64_MAX, std::nullopt}, Case{" 1", UINT64_MAX, std::nullopt}, Case{"1x", UINT64_MAX, std::nullopt}})
    EXPECT_EQ(parse_decimal(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(parse_hex("+fF"), 255u);
  // Sixteen hex digits fill 64 bits exactly; the next case has seventeen and does not fit.
  EXPECT_EQ(parse_hex("ffffffffffffffff"), UINT64_MAX);
  EXPECT_EQ(parse_hex("10000000000000000"), std::nullopt);
  EXPECT_EQ(parse_hex("1000", 3), std::nullopt);
  EXPECT_EQ(parse_hex("g"), std::nullopt);
  EXPECT_EQ(ostrivel::base::trim(" \t a b\r\n"), "a b");
  // The second argument names the characters to strip, so with only the space given the line end
  // stays.
  EXPECT_EQ(ostrivel::base::trim(" \r\n", " "), "\r\n");
  EXPECT_EQ(ostrivel::base::trim("   "), "");
  struct Space {
    std::string_view text, want;
  };
  // The literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xA0a" would be read as one escape. A cut-off multi-byte sequence, such as a lone C2
  // at the end, must come back unchanged.
  for (const auto& c : {Space{" \t a=b \r\n", "a=b"}, Space{"\xC2\xA0" "a\xE3\x80\x80", "a"},
                        Space{"\xE2\x80\x83" "a b\xE2\x80\xA8\xE2\x80\x89", "a b"}, Space{"\xC2\xA0\x0B", ""},
                        Space{"\xE2\x80\x8B a", "\xE2\x80\x8B a"},  // the zero-width space is no white space
                        Space{"a\xC2", "a\xC2"}, Space{"\xE2\x80", "\xE2\x80"}, Space{"", ""}})
    EXPECT_EQ(ostrivel::base::trim_unicode_space(c.text), c.want) << c.text;
}

TEST(Base64, StrictAndHeaderForms) {
  using namespace ostrivel::base;
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  EXPECT_EQ(base64_decode("YWI="), (std::vector<std::uint8_t>{'a', 'b'}));
  // In turn: missing padding, padding in the middle, too much padding, and a character outside the
  // alphabet.
  for (const char* bad : {"YWI", "YW=I", "Y===", "YWI*"}) EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(base64_decode_unpadded("YWI"), "ab");
  // "user:pa:ss", with and without padding, any scheme case and extra spaces.
  for (const char* h : {"Basic dXNlcjpwYTpzcw==", "basic   dXNlcjpwYTpzcw", "BASIC dXNlcjpwYTpzcw="}) {
    auto c = basic_credentials(h);
    ASSERT_TRUE(c) << h;
    // The split is at the first colon, so a password may hold colons itself.
    EXPECT_EQ(c->first, "user");
    EXPECT_EQ(c->second, "pa:ss");
  }
  for (const char* h : {"Bearer dXNlcjpwYXNz", "Basic", "Basic dXNlcg==", "Basic ***"})
    EXPECT_EQ(basic_credentials(h), std::nullopt) << h;
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  // Unequal lengths are tried both ways round, so that a mere prefix does not count as equal.
  EXPECT_FALSE(same_secret("ab", "abc"));
  EXPECT_FALSE(same_secret("abc", "ab"));
}

// The one RFC 3339 reader: what it takes, the offset it keeps, and the reason it gives otherwise.
TEST(Rfc3339, ReadsWithOffsetOrGivesTheReason) {
  using namespace std::chrono;
  const ostrivel::base::SysNanos jan15 = sys_days{year{2024} / 1 / 15};
  struct Case {
    const char* text;
    const char* why;  // empty: read
    ostrivel::base::SysNanos instant;
    int offset;
  };
  // 08:00 at +08:00 is midnight UTC with 480 minutes kept; 23:30 the day before at -00:30 is
  // midnight as well. The range applies to the instant, not to the written time: in the last row
  // the local date lies past the clock's end, but taking off 8 h 30 min gives 23:30 on 11 April,
  // which still fits.
  const Case cases[] = {
      {"2024-01-15T08:00:00+08:00", "", jan15, 480},
      {"2024-01-15t00:00:00z", "", jan15, 0},
      {"2024-01-15 00:00:00.5Z", "", jan15 + milliseconds(500), 0},
      {"2024-01-14T23:30:00.123456789-00:30", "", jan15 + nanoseconds(123456789), -30},
      {"2024-01-15T08:00:00", "premature end of input", {}, 0},
      {"2024-01-15", "premature end of input", {}, 0},
      {"2024-01-15T08:00:00+08", "premature end of input", {}, 0},
      {"2024-01-15T08:00:00+08:00x", "trailing input", {}, 0},
      {"2024-13-15T08:00:00Z", "input is out of range", {}, 0},
      {"2024-02-30T08:00:00Z", "input is out of range", {}, 0},
      {"2024-01-15T08:00:00+24:00", "input is out of range", {}, 0},
      {"2024-01-15X08:00:00Z", "input contains invalid characters", {}, 0},
      {"2024-01-15T08:00:00.Z", "input contains invalid characters", {}, 0},
      {"2024-01-15T08:00:00 ", "input contains invalid characters", {}, 0},
      // The clock's own limits: the last nanosecond it holds, and the instants beyond either end.
      {"2262-04-11T23:47:16.854775807Z", "", ostrivel::base::SysNanos::max(), 0},
      {"2262-04-11T23:47:16.854775808Z", "input is out of range", {}, 0},
      {"2262-04-12T00:00:00Z", "input is out of range", {}, 0},
      {"2263-01-01T00:00:00Z", "input is out of range", {}, 0},
      {"9999-12-31T23:59:59+23:59", "input is out of range", {}, 0},
      {"1677-09-21T00:12:44Z", "", ostrivel::base::SysNanos{nanoseconds(-9223372036000000000)}, 0},
      {"1000-01-01T00:00:00Z", "input is out of range", {}, 0},
      {"2262-04-12T08:00:00+08:30", "", sys_days{year{2262} / 4 / 11} + hours(23) + minutes(30), 510},
  };
  for (const auto& c : cases) {
    std::string why;
    auto p = ostrivel::base::parse_rfc3339(c.text, &why);
    // An empty reason marks a text that must be read, so !*c.why is the expected success. The
    // shorter reader below has to accept and refuse the same texts.
    EXPECT_EQ(p.has_value(), !*c.why) << c.text;
    EXPECT_EQ(ostrivel::base::parse_rfc3339_time(c.text).has_value(), !*c.why) << c.text;
    if (p) {
      EXPECT_EQ(p->instant, c.instant) << c.text;
      EXPECT_EQ(p->offset_minutes, c.offset) << c.text;
    } else {
      EXPECT_EQ(why, c.why) << c.text;
    }
  }
}

TEST(PeerClock, ReadingsAreBroughtWithinThisHostsClock) {
  using ostrivel::base::clamp_peer_clock_ms;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t now = 1'767'000'000'000;  // late 2025
  struct Case {
    std::int64_t peer;
    std::int64_t want;
  };
  // Readings below 0 become 0, readings above now become now, and those between stay as they are.
  // The extremes matter because now - kMin would overflow a signed 64-bit number.
  const Case cases[] = {
      {kMin, 0},          {-1, 0},       {0, 0},         {1, 1},    {now - kDay, now - kDay},
      {now, now},         {now + 1, now}, {now + kDay, now}, {kMax, now},
  };
  for (const auto& c : cases) {
    const std::int64_t got = clamp_peer_clock_ms(c.peer, now);
    EXPECT_EQ(got, c.want) << c.peer;
    // The age of every reading can be taken without wrapping, and none is negative.
    EXPECT_GE(now - got, 0) << c.peer;
    EXPECT_LE(now - got, now) << c.peer;
  }
  // This host's own clock before the epoch leaves its own reading only.
  EXPECT_EQ(clamp_peer_clock_ms(kMin, -5), -5);
  EXPECT_EQ(clamp_peer_clock_ms(kMax, -5), -5);
  // Against the system clock: a reading ahead is now, one before the epoch is the epoch.
  const auto sys_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::int64_t ahead = clamp_peer_clock_ms(kMax);
  // The clamp reads the clock after sys_now was taken, so it may be a little later; a minute is
  // allowed for a slow machine.
  EXPECT_GE(ahead, sys_now);
  EXPECT_LE(ahead, sys_now + 60'000);
  EXPECT_EQ(clamp_peer_clock_ms(kMin), 0);
  EXPECT_EQ(clamp_peer_clock_ms(sys_now - kDay), sys_now - kDay);
}
