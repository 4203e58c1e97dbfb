#pragma once
// The longest interval or time-out a configuration may name. Far beyond any sensible wait, and
// short enough that a deadline of now plus it, on any clock, stays representable in nanoseconds
// (2^63 ns is about 292 years), so that no timer derived from a section wraps to a period of
// zero or less.
#include <chrono>
#include <cstdint>

namespace ostrivel::base {

inline constexpr std::uint64_t kMaxDurationSecs = 10ULL * 365 * 24 * 3600;
inline constexpr std::uint64_t kMaxDurationMillis = kMaxDurationSecs * 1000;

static_assert(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(kMaxDurationSecs)).count() <
              std::chrono::nanoseconds::max().count() / 4);

}  // namespace ostrivel::base
