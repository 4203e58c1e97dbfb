/*
 * Hands every caller the same system clock, created once on first use.
 */
#include "manager/stream/clock.hpp"

namespace ostrivel::manager::stream {

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace ostrivel::manager::stream
