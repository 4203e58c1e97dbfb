#include "base/time/rfc3339.hpp"

#include <fmt/format.h>

#include <cctype>

namespace ostrivel::base {
namespace {

using namespace std::chrono;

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
  if (ns != 0) {
    if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
    else out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

std::optional<SysNanos> parse_rfc3339_time(std::string_view t) {
  int y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d))
    return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      if (n < 9) frac = frac * 10 + (t[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
  }
  if (i >= t.size()) return std::nullopt;
  int offset_min = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    if (i + 1 != t.size()) return std::nullopt;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh, om;
    if (t.size() != i + 6 || !digits(t, i + 1, 2, oh) || t[i + 3] != ':' || !digits(t, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (t[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  SysNanos out = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{frac};
  return out - minutes{offset_min};
}

}  // namespace ostrivel::base
