#pragma once
// What a caller hands to a subscribe.
#include <cstdint>
#include <optional>
#include <string>

#include "codec/frame.hpp"

namespace ostrivel::sdk {

struct SubscribeOptions {
  // A label chosen by the caller; may be empty.
  std::string name;
  // How far behind the newest keyframe the consumer wants to start (start mode 1); the
  // publisher keeps the largest value asked for as its buffer time.
  codec::Duration buffer_time{};
  // Longest wait for a video keyframe; empty means no limit.
  std::optional<codec::Duration> keyframe_wait;
  bool video = true;
  bool audio = true;
  // Where the video reader starts: 0 at the newest keyframe, 1 at the keyframe chosen by
  // buffer_time, any other value at slot 0 without positioning.
  std::uint8_t start_mode = 0;
};

}  // namespace ostrivel::sdk
