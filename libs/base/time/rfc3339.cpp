/*
 * Converts between 64-bit nanosecond instants and RFC 3339 text. Writing splits an instant into a
 * UTC day and the time within it, and ends with "+00:00". Reading checks the fixed 19-character
 * part first, then consumes an optional fraction and a required offset with one moving index,
 * which must finish at the end of the text. Values are range-checked before the instant is built,
 * so a result is either complete or absent.
 */
#include "base/time/rfc3339.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>

namespace ostrivel::base {
namespace {

using namespace std::chrono;

// Reads n decimal digits starting at `at`. On failure `out` may hold a partial number, so use it
// only after true.
bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
  if (t.size() < at + n) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339_utc_offset(SysNanos t) {
  // Floor rather than truncation keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ns = (in_day - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives
  // ".120", 1500000 ns gives ".001500", and a whole second gives none.
  if (ns != 0) {
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

std::optional<Rfc3339Time> parse_rfc3339(std::string_view t, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<Rfc3339Time> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // "YYYY-MM-DD" then "T", "t" or a space, then "HH:MM:SS".
  static constexpr std::string_view shape = "0000-00-00T00:00:00";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i >= t.size()) return fail("premature end of input");
    const char c = t[i];
    if (shape[i] == '0') {
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("input contains invalid characters");
    } else if (shape[i] == 'T') {
      if (c != 'T' && c != 't' && c != ' ') return fail("input contains invalid characters");
    } else if (c != shape[i]) {
      return fail("input contains invalid characters");
    }
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The shape loop has already proved these positions to be digits, so the return values need no
  // check.
  digits(t, 0, 4, y);
  digits(t, 5, 2, mo);
  digits(t, 8, 2, d);
  digits(t, 11, 2, h);
  digits(t, 14, 2, mi);
  digits(t, 17, 2, s);
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // `frac` below one second.
      if (n < 9) frac = frac * 10 + (t[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return fail("input contains invalid characters");
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with n = 1, and eight
    // multiplications make it 500000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
  }
  // Second 60 is accepted for leap seconds and carries over in the sum below, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60) return fail("input is out of range");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month lacks, such as 30 February or 29 February in a common year.
  if (!ymd.ok()) return fail("input is out of range");
  if (i >= t.size()) return fail("premature end of input");
  int offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh = 0, om = 0;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om))
      return fail(i + 6 > t.size() ? "premature end of input" : "input contains invalid characters");
    if (oh > 23 || om > 59) return fail("input is out of range");
    // Signed minutes east of UTC: "-05:30" gives -330. Subtracting it from the local time below
    // yields UTC.
    offset = (oh * 60 + om) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("input contains invalid characters");
  }
  if (i != t.size()) return fail("trailing input");
  // Years 0000-9999 read fine, but the clock counts 64-bit nanoseconds from 1970 (about 1677 to
  // 2262): an instant it cannot hold is refused here, before anything adds to it.
  const std::int64_t secs = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s -
                            std::int64_t{offset} * 60;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Division truncates toward zero to -9223372036, so multiplying back by a billion still fits in
  // 64 bits.
  constexpr std::int64_t kMinSecs = std::numeric_limits<std::int64_t>::min() / 1'000'000'000;
  if (secs < kMinSecs || secs > kMax / 1'000'000'000 ||
      (secs == kMax / 1'000'000'000 && frac > kMax % 1'000'000'000))
    return fail("input is out of range");
  // The fraction is added forward even before 1970: 1969-12-31T23:59:59.5Z has secs = -1 and
  // becomes -500000000 ns.
  return Rfc3339Time{SysNanos{nanoseconds{secs * 1'000'000'000 + frac}}, offset};
}

std::optional<SysNanos> parse_rfc3339_time(std::string_view t) {
  auto p = parse_rfc3339(t);
  if (!p) return std::nullopt;
  return p->instant;
}

}  // namespace ostrivel::base
