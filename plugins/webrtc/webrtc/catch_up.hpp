#pragma once
// How fast a WHEP viewer gets what the stream held when it joined: the pictures since the last
// keyframe (its sound starts at the live edge). Sent all at once, that is thousands of datagrams
// within a few milliseconds; a viewer's socket (or any queue on the way) overflows and loses far
// more than its NACKs can ask back, and its pictures stay damaged until the next keyframe. So
// they go at most `speed` times faster than real time, after a first `burst` (the keyframe and
// the frames right after it) that leaves at once. Live pictures never wait: they come at one
// times real time, and the credit refills faster than that.
#include <chrono>
#include <cstdint>
#include <optional>

#include "codec/duration.hpp"

namespace plugin_webrtc {

class CatchUpPacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kSpeed = 8.0;
  // Also the most that one step of the stream's time costs: a jump in it, or a stream of one
  // picture a second, holds nothing back once the credit is full.
  static constexpr std::chrono::milliseconds kBurst{250};

  // How long media of decoding time `t` must wait at `now`; zero when it may go.
  Clock::duration wait(ostrivel::codec::Duration t, Clock::time_point now) const;
  // Media of decoding time `t` goes at `now`.
  void take(ostrivel::codec::Duration t, Clock::time_point now);

 private:
  std::int64_t credit_at(Clock::time_point now) const;  // nanoseconds of media time
  std::int64_t cost(ostrivel::codec::Duration t) const;

  std::int64_t credit_ = std::chrono::nanoseconds(kBurst).count();
  std::optional<Clock::time_point> refilled_at_;
  std::optional<std::uint64_t> newest_;  // the latest decoding time sent, nanoseconds
};

}  // namespace plugin_webrtc
