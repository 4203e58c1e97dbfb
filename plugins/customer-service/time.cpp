// The times of sessions: RFC 3339 through the shared codec, and local calendar days for the trend.
#include <ctime>

#include <fmt/format.h>

#include "base/time/rfc3339.hpp"
#include "customer_service/session.hpp"

namespace plugin_customer_service {
namespace {

using namespace std::chrono;

// The host's calendar day of an instant, as the C library sees the time zone (TZ included).
year_month_day local_day(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                        day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string day_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace

CsTime cs_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_time_stored(CsTime t) { return ostrivel::base::rfc3339_utc_offset(t); }

std::string format_time_z(CsTime t) {
  std::string s = format_time_stored(t);
  s.replace(s.size() - 6, 6, "Z");
  return s;
}

std::optional<CsTime> parse_time(std::string_view s) {
  // A space between date and time is SQLite's own "datetime('now')" form: whole seconds, UTC,
  // nothing after them.
  if (s.size() > 10 && s[10] == ' ') {
    if (s.size() != 19) return std::nullopt;
    return ostrivel::base::parse_rfc3339_time(std::string(s) + "Z");
  }
  return ostrivel::base::parse_rfc3339_time(s);
}

std::int64_t duration_secs(CsTime start, CsTime end) {
  auto d = duration_cast<seconds>(end - start).count();  // truncates toward zero
  return d < 0 ? 0 : d;
}

std::string local_date(CsTime t) {
  return day_text(local_day(system_clock::to_time_t(time_point_cast<system_clock::duration>(t))));
}

std::string local_date_offset(int days) {
  // Calendar arithmetic on the day itself: no hour of the day, so no daylight-saving jump.
  return day_text(year_month_day{sys_days{local_day(std::time(nullptr))} + std::chrono::days{days}});
}

}  // namespace plugin_customer_service
