/*
 * Reads the system clock as whole milliseconds since its epoch and hands both times to the
 * two-argument overload for clamping.
 */
#include "base/time/peer_clock.hpp"

#include <chrono>

namespace ostrivel::base {

std::int64_t clamp_peer_clock_ms(std::int64_t peer_ms) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return clamp_peer_clock_ms(peer_ms, static_cast<std::int64_t>(now));
}

}  // namespace ostrivel::base
