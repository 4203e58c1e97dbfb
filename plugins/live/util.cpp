#include "live/util.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace plugin_live {

SysNanos now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string time_offset(SysNanos t) { return ostrivel::base::rfc3339_utc_offset(t); }

std::string time_z(SysNanos t) {
  std::string s = ostrivel::base::rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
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

namespace {
// Length of a white-space code point at the front of `s`, 0 when there is none.
std::size_t ws_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0)) return 2;
  if (s.size() >= 3) {
    unsigned char b = static_cast<unsigned char>(s[1]), d = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && b == 0x9a && d == 0x80) return 3;
    if (c == 0xe2 && b == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;
    if (c == 0xe2 && b == 0x81 && d == 0x9f) return 3;
    if (c == 0xe3 && b == 0x80 && d == 0x80) return 3;
  }
  return 0;
}
std::size_t ws_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (ws_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}
}  // namespace

std::string_view trim_ws(std::string_view s) {
  while (std::size_t n = ws_front(s)) s.remove_prefix(n);
  while (std::size_t n = ws_back(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

}  // namespace plugin_live
