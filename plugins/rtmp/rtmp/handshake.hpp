#pragma once
// The server side of the RTMP simple handshake: C0+C1 in, S0+S1+S2 out, C2 in.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "rtmp/error.hpp"

namespace plugin_rtmp {

using ostrivel::Err;
using ostrivel::Result;

inline constexpr std::size_t kHandshakeRandomSize = 1528;
inline constexpr std::size_t kC0C1Size = 1537;
inline constexpr std::size_t kS0S1S2Size = 3073;
inline constexpr std::size_t kC2Size = 1536;
inline constexpr uint8_t kRtmpVersion = 3;

struct Handshake {
  std::vector<uint8_t> client_random;
  std::vector<uint8_t> server_random;
  uint32_t client_time = 0;
  uint32_t server_time = 0;
};

// Milliseconds since the Unix epoch modulo 2^32; 0 before the epoch.
uint32_t handshake_time_now();

// Checks C0 and takes C1 apart; on success answers the S0+S1+S2 block to send.
Result<std::vector<uint8_t>, RtmpError> handshake_reply(std::span<const uint8_t> c0c1, uint32_t server_time,
                                                        Handshake& hs);

// Compares C2's time with ours; a mismatch is only logged.
void handshake_check_c2(std::span<const uint8_t> c2, const Handshake& hs);

// The client side: C0+C1 to send (our time, zero field, fixed filler).
std::vector<uint8_t> client_c0c1(uint32_t time);

}  // namespace plugin_rtmp
