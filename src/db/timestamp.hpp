#pragma once
// Timestamps in TEXT columns. Written as RFC 3339 in UTC with the offset "+00:00"; read from RFC 3339
// (any offset, "Z", or "UTC") and from SQLite's own "YYYY-MM-DD HH:MM:SS" (CURRENT_TIMESTAMP and
// datetime('now') write it, always in UTC). Anything else is an error, never a made-up time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrivel::db {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T02:00:00+00:00"; a fraction only when not zero (3, 6 or 9 digits).
std::string format_timestamp(UtcTime t);
// The error text says what was wrong with the input.
Result<UtcTime, std::string> parse_timestamp(std::string_view text);
// Absent text gives no time; a present one must parse.
Result<std::optional<UtcTime>, std::string> parse_db_timestamp(const std::optional<std::string>& text);

UtcTime utc_now();
std::int64_t unix_seconds(UtcTime t);

}  // namespace ostrivel::db
