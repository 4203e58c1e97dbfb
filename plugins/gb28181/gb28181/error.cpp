/*
 * Renders an error as one line of text, with a prefix chosen by its kind. The switch has no
 * default, so a compiler can warn when a new kind gets no case.
 */
#include "gb28181/error.hpp"

#include <fmt/format.h>

namespace plugin_gb28181 {

std::string Gb28181Error::to_string() const {
  switch (kind_) {
    case Kind::DeviceNotFound: return fmt::format("device not found: {}", a_);
    // Channel "C1" with owner "device D1" reads "channel not found: C1 in device D1".
    case Kind::ChannelNotFound: return fmt::format("channel not found: {} in {}", a_, b_);
    case Kind::PlatformNotFound: return fmt::format("platform not found: {}", a_);
    case Kind::AlreadyExists: return fmt::format("already exists: {}", a_);
    case Kind::TaskNotFound: return fmt::format("task not found: {}", a_);
    case Kind::InvalidState: return fmt::format("invalid state: {}", a_);
    case Kind::Validation: return fmt::format("validation error: {}", a_);
    case Kind::ImageNotFound: return fmt::format("image not found: {}", a_);
    case Kind::Io: return fmt::format("IO error: {}", a_);
    case Kind::Sip: return fmt::format("SIP error: {}", a_);
  }
  // Reached only when the kind is none of the enumerators.
  return a_;
}

}  // namespace plugin_gb28181
