#include "gb28181/time.hpp"

#include <fmt/format.h>

#include <cctype>

namespace plugin_gb28181 {
namespace {

using namespace std::chrono;

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct Fields {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::int64_t nanos = 0;
  std::size_t end = 0;
};

// "YYYY-MM-DD" + sep + "HH:MM:SS" [".frac"]; sets error on failure.
bool parse_fields(std::string_view t, bool any_sep, Fields& f, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  static constexpr std::string_view shape = "0000-00-00T00:00:00";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i >= t.size()) return fail("premature end of input");
    char c = t[i];
    if (shape[i] == '0') {
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("input contains invalid characters");
    } else if (shape[i] == 'T') {
      if (!(c == 'T' || c == 't' || (any_sep && c == ' '))) return fail("input contains invalid characters");
    } else if (c != shape[i]) {
      return fail("input contains invalid characters");
    }
  }
  digits(t, 0, 4, f.y);
  digits(t, 5, 2, f.mo);
  digits(t, 8, 2, f.d);
  digits(t, 11, 2, f.h);
  digits(t, 14, 2, f.mi);
  digits(t, 17, 2, f.s);
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t n = 0;
    int count = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      if (count < 9) n = n * 10 + (t[i] - '0'), ++count;
      ++i;
    }
    if (i == start) return fail("input contains invalid characters");
    while (count < 9) n *= 10, ++count;
    f.nanos = n;
  }
  f.end = i;
  if (f.mo < 1 || f.mo > 12 || f.h > 23 || f.mi > 59 || f.s > 60) return fail("input is out of range");
  year_month_day ymd{year(f.y), month(static_cast<unsigned>(f.mo)), day(static_cast<unsigned>(f.d))};
  if (!ymd.ok()) return fail("input is out of range");
  return true;
}

SysTime to_instant(const Fields& f) {
  year_month_day ymd{year(f.y), month(static_cast<unsigned>(f.mo)), day(static_cast<unsigned>(f.d))};
  auto t = sys_days(ymd) + hours(f.h) + minutes(f.mi) + seconds(f.s);
  return time_point_cast<system_clock::duration>(t) + duration_cast<system_clock::duration>(nanoseconds(f.nanos));
}

}  // namespace

std::optional<ParsedTime> parse_rfc3339(std::string_view t, std::string* error) {
  Fields f;
  if (!parse_fields(t, true, f, error)) return std::nullopt;
  std::size_t i = f.end;
  if (i >= t.size()) {
    if (error) *error = "premature end of input";
    return std::nullopt;
  }
  int offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh = 0, om = 0;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om)) {
      if (error) *error = i + 6 > t.size() ? "premature end of input" : "input contains invalid characters";
      return std::nullopt;
    }
    if (oh > 23 || om > 59) {
      if (error) *error = "input is out of range";
      return std::nullopt;
    }
    offset = (oh * 60 + om) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    if (error) *error = "input contains invalid characters";
    return std::nullopt;
  }
  if (i != t.size()) {
    if (error) *error = "trailing input";
    return std::nullopt;
  }
  return ParsedTime{to_instant(f) - minutes(offset), offset};
}

SysTime parse_db_time(std::string_view text) {
  if (auto p = parse_rfc3339(text)) return p->instant;
  Fields f;
  if (text.size() == 19 && parse_fields(text, true, f, nullptr) && f.end == 19 && text[10] == ' ') return to_instant(f);
  return system_clock::now();
}

}  // namespace plugin_gb28181
