#pragma once
// RFC 3339 date-times: the UTC text the server writes ("2024-05-01T12:00:05+00:00", with
// ".123", ".123456" or ".123456789" only when the fraction is not zero) and a reader of the
// forms clients send ("Z", "z" or a numeric offset; "T", "t" or a space between date and time).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivel::base {

using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string rfc3339_utc_offset(SysNanos t);
std::optional<SysNanos> parse_rfc3339_time(std::string_view text);

// The instant and the offset it was written with (minutes east of UTC).
struct Rfc3339Time {
  SysNanos instant;
  int offset_minutes = 0;
};
// As parse_rfc3339_time, with the offset, and a short reason on failure: "premature end of
// input", "input contains invalid characters", "input is out of range" or "trailing input".
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text, std::string* why = nullptr);

}  // namespace ostrivel::base
