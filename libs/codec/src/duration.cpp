/*
 * Prints a duration in the largest unit that fits, with trailing zeros of the fraction dropped.
 */
#include "codec/duration.hpp"

#include <fmt/core.h>

namespace ostrivel::codec {

std::string to_debug_string(Duration d) {
  std::uint64_t whole;
  std::uint64_t frac;
  int digits;
  const char* unit;
  if (d.secs > 0) {
    whole = d.secs, frac = d.nanos, digits = 9, unit = "s";
  } else if (d.nanos >= 1'000'000) {
    whole = d.nanos / 1'000'000, frac = d.nanos % 1'000'000, digits = 6, unit = "ms";
  } else if (d.nanos >= 1'000) {
    whole = d.nanos / 1'000, frac = d.nanos % 1'000, digits = 3, unit = "\xC2\xB5s";
  } else {
    return fmt::format("{}ns", d.nanos);
  }
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // Zero padding keeps the place value: 1 s plus 50,000,000 ns pads to 050000000 and prints as
  // 1.05s, not 1.5s.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace ostrivel::codec
