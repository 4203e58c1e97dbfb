#pragma once
// Display texts of QUIC transport error codes (RFC 9000, 20.1).
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivel::quic {

// The code's description; " in " and the frame type when one is known; ": " and the reason when
// there is one.
std::string transport_error_text(std::uint64_t code, std::uint64_t frame_type, std::string_view reason);

}  // namespace ostrivel::quic
