/*
 * Converts between UTC time points of nanosecond precision and the timestamp text kept in the
 * database. Output has one fixed form with a +00:00 offset, while parsing also takes other
 * offsets, fractions and SQLite's own form without an offset. Parsing moves one position through
 * the text with small helpers, and failures come back as a message that quotes the input.
 */
#include "db/timestamp.hpp"

#include <fmt/format.h>

#include <cctype>

namespace ostrivel::db {
namespace {

using namespace std::chrono;

// Needs exactly n digits. pos and out change only on success, so a failed read leaves the position
// where it was.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_timestamp(UtcTime t) {
  // floor rounds towards the past, so the time of day is never negative: one second before 1970
  // gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();
  if (ns != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives .120, while
    // 1500 ns needs .000001500.
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

Result<UtcTime, std::string> parse_timestamp(std::string_view s) {
  std::size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  auto bad = [&](std::string_view why) { return Err(fmt::format("invalid timestamp '{}': {}", s, why)); };
  if (!read_digits(s, p, 4, y) || !expect(s, p, '-') || !read_digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !read_digits(s, p, 2, d))
    return bad("expected a date YYYY-MM-DD");
  if (p >= s.size() || !(s[p] == 'T' || s[p] == 't' || s[p] == ' ')) return bad("expected 'T' or a space after the date");
  ++p;
  if (!read_digits(s, p, 2, h) || !expect(s, p, ':') || !read_digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !read_digits(s, p, 2, sec))
    return bad("expected a time HH:MM:SS");
  std::int64_t frac_ns = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t digits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      // Digits after the ninth are read but dropped, not rounded.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[p] - '0');
      ++digits;
      ++p;
    }
    if (digits == 0) return bad("empty fraction");
    // Scales a short fraction up to nanoseconds: .25 is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and runs over into the next minute. ok() rejects
  // days such as February 30.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad("date or time out of range");
  while (p < s.size() && s[p] == ' ') ++p;
  std::int64_t offset_min = 0;
  std::string_view rest = s.substr(p);
  if (rest.empty()) {
    // SQLite's CURRENT_TIMESTAMP form: UTC without an offset, and only in exactly this shape.
    if (s.size() != 19 || s[10] != ' ') return bad("no offset");
  } else if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 3 && std::toupper(static_cast<unsigned char>(rest[0])) == 'U' &&
             std::toupper(static_cast<unsigned char>(rest[1])) == 'T' &&
             std::toupper(static_cast<unsigned char>(rest[2])) == 'C') {
  } else if (rest[0] == '+' || rest[0] == '-') {
    std::size_t q = 1;
    int oh = 0, om = 0;
    if (!read_digits(rest, q, 2, oh)) return bad("bad offset");
    // The colon is optional, so +05:30 and +0530 both give 330 minutes.
    if (q < rest.size() && rest[q] == ':') ++q;
    if (!read_digits(rest, q, 2, om) || q != rest.size() || oh > 23 || om > 59) return bad("bad offset");
    offset_min = oh * 60 + om;
    if (rest[0] == '-') offset_min = -offset_min;
  } else {
    return bad("bad offset");
  }
  UtcTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
  // The text is local time at its offset, so the offset is subtracted: 12:00 at +02:00 is 10:00
  // UTC.
  return t - minutes{offset_min};
}

// A NULL column is a success with an empty optional; text that cannot be parsed is an error, so
// the two stay distinct.
Result<std::optional<UtcTime>, std::string> parse_db_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::optional<UtcTime>{};
  auto r = parse_timestamp(*text);
  if (!r) return Err(std::move(r).error());
  return std::optional<UtcTime>{r.value()};
}

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// Rounds towards the past: half a second before 1970 gives -1, not 0.
std::int64_t unix_seconds(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }

}  // namespace ostrivel::db
