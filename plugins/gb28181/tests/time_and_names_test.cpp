/*
 * Checks the plugin's time conversions and its download file names against fixed inputs. Both
 * tests walk small tables of cases and print the failing input.
 */
#include <gtest/gtest.h>

#include "download/download_manager.hpp"
#include "gb28181/time.hpp"

using namespace plugin_gb28181;
using namespace std::chrono;

TEST(Gb28181Time, WritesUtcWithFractionOnlyWhenPresent) {
  auto base = sys_days{year{2025} / 3 / 1} + hours(8) + seconds(5);
  EXPECT_EQ(rfc3339_utc(base), "2025-03-01T08:00:05+00:00");
  // The fraction takes three digits when it is whole milliseconds and six when it is not: 120 ms
  // gives .120, 1 µs gives .000001.
  EXPECT_EQ(rfc3339_utc(base + milliseconds(120)), "2025-03-01T08:00:05.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(1)), "2025-03-01T08:00:05.000001+00:00");
  EXPECT_EQ(parse_db_time("2025-01-02 03:04:05"), sys_days{year{2025} / 1 / 2} + hours(3) + minutes(4) + seconds(5));
  auto now = system_clock::now();
  // Empty text yields the current time; `now` is read first, so the result can only be equal or
  // later.
  EXPECT_GE(parse_db_time(""), now);
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  };
  for (auto c : {Case{"2024-01-15T08:00:00+08:00", ""}, Case{"2024-01-15T08:00:00Z", ""},
                 Case{"2024-01-15T08:00:00", "premature end of input"}, Case{"2024-01-15T08:00:00+08:00x", "trailing input"},
                 Case{"2024-13-15T08:00:00Z", "input is out of range"}, Case{"2024-01-15", "premature end of input"}}) {
    std::string why;
    auto p = parse_rfc3339(c.text, &why);
    EXPECT_EQ(p.has_value(), std::string(c.error).empty()) << c.text;
    if (!p) {
      EXPECT_EQ(why, c.error) << c.text;
    }
  }
  // 08:00 at +08:00 is midnight UTC, so the offset is subtracted.
  EXPECT_EQ(parse_rfc3339("2024-01-15T08:00:00+08:00")->instant, sys_days{year{2024} / 1 / 15});
}

TEST(Gb28181Download, FileNamesStayOneComponentInTheirFolder) {
  struct Case {
    std::string device;
    std::optional<std::string> channel;
    const char* name;
  };
  const Case cases[] = {
      {"34020000001320000001", std::nullopt, "34020000001320000001_main_20240115080000_20240115090000.mp4"},
      {"../../etc", std::string("a/b"), "______etc_a_b_20240115080000_20240115090000.mp4"},
      {"dev", std::string(".."), "dev____20240115080000_20240115090000.mp4"},
  };
  for (const auto& c : cases) {
    // The digits in the name are those of the text, not of UTC: 08:00:00+08:00 becomes 080000.
    auto n = download_file_name(c.device, c.channel, "2024-01-15T08:00:00+08:00", "2024-01-15T09:00:00+08:00");
    EXPECT_EQ(n, c.name);
    EXPECT_EQ(n.find('/'), std::string::npos);
  }
  // A start time that does not parse becomes "unknown" instead of failing the call.
  EXPECT_EQ(download_file_name("d", std::nullopt, "bad", "2024-01-15T09:00:00Z"), "d_main_unknown_20240115090000.mp4");
}
