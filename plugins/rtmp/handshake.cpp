/*
 * Builds and checks the byte blocks of the plain RTMP handshake for both sides. A server passes C0
 * and C1 to handshake_reply(), sends the result, and later gives C2 with the same Handshake to
 * handshake_check_c2(). A client starts with client_c0c1().
 */
#include "rtmp/handshake.hpp"

#include <chrono>

#include <fmt/core.h>

#include "base/log.hpp"

namespace plugin_rtmp {
namespace {

const ostrivel::Logger log{"plugin_rtmp::handshake"};

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A fixed pattern, the same on every call: index 0 gives 31, and index 14 gives 269 % 256 = 13.
std::vector<uint8_t> filler() {
  std::vector<uint8_t> f(kHandshakeRandomSize);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((17 * i + 31) % 256);
  return f;
}

}  // namespace

uint32_t handshake_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Keeps the low 32 bits, so the value wraps about every 49.7 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms) & 0xFFFFFFFFu);
}

Result<std::vector<uint8_t>, RtmpError> handshake_reply(std::span<const uint8_t> c0c1, uint32_t server_time,
                                                        Handshake& hs) {
  // Both checks come before hs is touched, so a refused request leaves it as it was.
  if (c0c1.size() < kC0C1Size) return Err{RtmpError::eof(true)};
  if (c0c1[0] != kRtmpVersion) {
    return Err{RtmpError::handshake(fmt::format("Invalid RTMP version: {}, expected {}", c0c1[0], kRtmpVersion))};
  }
  hs.client_time = be32(c0c1.data() + 1);
  hs.client_random.assign(c0c1.begin() + 9, c0c1.begin() + kC0C1Size);
  hs.server_time = server_time;
  hs.server_random = filler();

  // S0 is byte 0, S1 starts at 1 and S2 at 1537. Bytes 5 to 8 of S1 stay zero from this fill, and
  // S2 echoes the client's time and random bytes.
  std::vector<uint8_t> out(kS0S1S2Size, 0);
  out[0] = kRtmpVersion;
  put_be32(&out[1], server_time);
  std::copy(hs.server_random.begin(), hs.server_random.end(), out.begin() + 9);
  put_be32(&out[1537], hs.client_time);
  put_be32(&out[1541], server_time);
  std::copy(hs.client_random.begin(), hs.client_random.end(), out.begin() + 1545);
  return out;
}

// A wrong timestamp is only logged and the session goes on; fewer than 4 bytes are ignored.
void handshake_check_c2(std::span<const uint8_t> c2, const Handshake& hs) {
  if (c2.size() < 4) return;
  uint32_t t = be32(c2.data());
  if (t != hs.server_time) log.warn("C2 timestamp mismatch: got {}, expected {}", t, hs.server_time);
}

std::vector<uint8_t> client_c0c1(uint32_t time) {
  std::vector<uint8_t> out(kC0C1Size, 0);
  out[0] = kRtmpVersion;
  put_be32(&out[1], time);
  for (std::size_t i = 0; i < kHandshakeRandomSize; ++i) out[9 + i] = static_cast<uint8_t>((23 * i + 47) % 256);
  return out;
}

}  // namespace plugin_rtmp
