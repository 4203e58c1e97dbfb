/*
 * Holds a non-negative time span as seconds and nanoseconds and does its arithmetic without
 * wrapping in sums, differences or unit conversions. The factories split a count into both fields,
 * keeping the nanoseconds below one second, and comparison and subtraction rely on that. Results
 * that would not fit become the largest value, and negative ones become zero.
 */
#pragma once
// Time stamps and time spans of the media path: whole seconds plus the
// nanoseconds below one second.
#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrivel::codec {

struct Duration {
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  // Declared before `nanos` because the defaulted ordering compares members in declaration order.
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below one second

  constexpr Duration() = default;
  // Carries surplus nanoseconds into seconds: (1, 2'500'000'000) becomes 3 s and 500'000'000 ns.
  constexpr Duration(std::uint64_t s, std::uint32_t n) : secs(s + n / kNanosPerSec), nanos(n % kNanosPerSec) {}

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    // The remainder is at most 999, so the product stays within 32 bits: 1500 ms gives 1 s and
    // 500'000'000 ns.
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000u};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  // Negative spans become zero.
  template <typename Rep, typename Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(ns));
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole units, saturating at the largest 64-bit value.
  constexpr std::uint64_t as_nanos() const { return sat(secs, 1'000'000'000u, nanos); }
  // Parts of a unit are cut off, not rounded: 1999 ns is 1 µs.
  constexpr std::uint64_t as_micros() const { return sat(secs, 1'000'000u, nanos / 1000u); }
  constexpr std::uint64_t as_millis() const { return sat(secs, 1000u, nanos / 1'000'000u); }
  constexpr double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
  // Saturates at the largest span std::chrono::nanoseconds holds.
  constexpr std::chrono::nanoseconds to_chrono() const {
    const std::uint64_t ns = as_nanos();
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns > max ? max : ns));
  }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

  // Saturating arithmetic: a sum never wraps, a difference never goes below zero.
  friend constexpr Duration operator+(Duration a, Duration b) {
    std::uint64_t s = a.secs + b.secs;
    // An unsigned sum smaller than one of its operands has wrapped.
    if (s < a.secs) return max_value();
    std::uint32_t n = a.nanos + b.nanos;
    if (n >= kNanosPerSec) {
      n -= kNanosPerSec;
      // Tested before the carry, since incrementing the largest value would wrap to zero.
      if (s == std::numeric_limits<std::uint64_t>::max()) return max_value();
      ++s;
    }
    Duration r;
    r.secs = s;
    r.nanos = n;
    return r;
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    // Once this has returned, a is strictly larger, so the borrow below cannot take `secs` under
    // zero.
    if (a <= b) return {};
    Duration r;
    r.secs = a.secs - b.secs;
    if (a.nanos >= b.nanos) {
      r.nanos = a.nanos - b.nanos;
    } else {
      // Borrows one second: 5.2 s - 3.7 s starts at 2 s, drops to 1 s, and the nanoseconds become
      // 1.2 - 0.7 = 0.5 s.
      --r.secs;
      r.nanos = a.nanos + kNanosPerSec - b.nanos;
    }
    return r;
  }
  Duration& operator+=(Duration o) { return *this = *this + o; }
  Duration& operator-=(Duration o) { return *this = *this - o; }

  static constexpr Duration max_value() {
    Duration r;
    r.secs = std::numeric_limits<std::uint64_t>::max();
    r.nanos = kNanosPerSec - 1;
    return r;
  }

 private:
  static constexpr std::uint64_t sat(std::uint64_t s, std::uint64_t unit, std::uint64_t rest) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit tests the size without performing the multiplication that could overflow;
    // `rest` is taken off first so that the final addition fits too.
    if (s > (max - rest) / unit) return max;
    return s * unit + rest;
  }
};

// The compact form used in texts: "5s", "1.5s", "300ms", "2.5µs", "7ns".
std::string to_debug_string(Duration d);

}  // namespace ostrivel::codec
