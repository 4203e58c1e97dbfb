#pragma once
// A clock reading that came from elsewhere (a peer's heartbeat, a client's report), in
// milliseconds since the Unix epoch, brought within this host's clock before anything is
// computed from it. Another host's clock is not ours and its value may be anything a signed
// 64-bit integer holds: an age taken as `now - value` overflows for a value far in the past
// (INT64_MIN reads as the freshest of all), and a value ahead of `now` stays fresh for as long
// as its date lies in the future. So nothing is later than `now`, and nothing earlier than the
// epoch (no working clock reads a time before it): every age is then between 0 and `now`.
#include <algorithm>
#include <cstdint>

namespace ostrivel::base {

constexpr std::int64_t clamp_peer_clock_ms(std::int64_t peer_ms, std::int64_t now_ms) {
  // A host clock of its own before the epoch leaves only its own reading.
  return std::clamp(peer_ms, std::min<std::int64_t>(0, now_ms), now_ms);
}

// The same against the system clock, read once.
std::int64_t clamp_peer_clock_ms(std::int64_t peer_ms);

}  // namespace ostrivel::base
