#pragma once
// Wall-clock texts of the plugin's rows and replies: RFC 3339 in UTC with the offset "+00:00"
// and fractional seconds only when they are not zero.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/rfc3339.hpp"

namespace plugin_gb28181 {

using SysTime = std::chrono::system_clock::time_point;

inline std::string rfc3339_utc(SysTime t) { return ostrivel::base::rfc3339_utc_offset(t); }
inline std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

// An RFC 3339 date-time with its offset ("Z" or +hh:mm), as an instant and the offset in minutes.
struct ParsedTime {
  SysTime instant;
  int offset_minutes = 0;
};
// Fails with a short reason ("premature end of input", "input contains invalid characters",
// "input is out of range", "trailing input").
std::optional<ParsedTime> parse_rfc3339(std::string_view text, std::string* error = nullptr);
// A stored time: RFC 3339, else "YYYY-MM-DD HH:MM:SS" as UTC, else the current time.
SysTime parse_db_time(std::string_view text);

}  // namespace plugin_gb28181
