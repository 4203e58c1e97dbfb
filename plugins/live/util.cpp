/*
 * Small helpers for clock readings, time text, UUIDs, trimming and strict number parsing; an
 * absent time becomes JSON null.
 */
#include "live/util.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/text.hpp"

namespace plugin_live {

SysNanos now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string time_offset(SysNanos t) { return ostrivel::base::rfc3339_utc_offset(t); }

std::string time_z(SysNanos t) {
  std::string s = ostrivel::base::rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
  // Rewrites a zero offset at the end of the text and nothing else: "12:00:00+00:00" becomes
  // "12:00:00Z".
  if (s.size() >= kOffset.size() && s.compare(s.size() - kOffset.size(), kOffset.size(), kOffset) == 0) {
    s.resize(s.size() - kOffset.size());
    s += 'Z';
  }
  return s;
}

json opt_time_z(const std::optional<SysNanos>& t) { return t ? json(time_z(*t)) : json(nullptr); }
json opt_time_offset(const std::optional<SysNanos>& t) { return t ? json(time_offset(*t)) : json(nullptr); }

std::string new_uuid() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string_view trim_ws(std::string_view s) { return ostrivel::base::trim_unicode_space(s); }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // One leading plus is allowed; a bare "+" is then empty and refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps need the check: for 18446744073709551616 the product 18446744073709551610 still
    // fits, and adding 6 overflows.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace plugin_live
