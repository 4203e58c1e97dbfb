#pragma once
// Small helpers of the live plugin: times, ids, saturating sums and the ordered JSON replies.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time/rfc3339.hpp"

namespace plugin_live {

using ostrivel::base::SysNanos;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

SysNanos now_utc();
// "2026-01-02T03:04:05.250Z": the form records are written in.
std::string time_z(SysNanos t);
// "2026-01-02T03:04:05.250+00:00": the form routes write their own times in.
std::string time_offset(SysNanos t);
json opt_time_z(const std::optional<SysNanos>& t);
json opt_time_offset(const std::optional<SysNanos>& t);
// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of failing the write.
template <typename J>
std::string dump_text(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}
// A random version-4 UUID, hyphenated, lower case.
std::string new_uuid();

inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
inline std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}
inline std::uint32_t sat_add_u32(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint32_t>::max();
  return r;
}

// Unicode white space at both ends removed (the ASCII ones and the common wide spaces).
std::string_view trim_ws(std::string_view s);
// A decimal unsigned 64-bit number with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace plugin_live
