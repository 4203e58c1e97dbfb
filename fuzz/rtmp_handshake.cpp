// The handshake's C0+C1 and C2 from a connecting peer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtmp/handshake.hpp"

using namespace plugin_rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> in(data, size);
  Handshake hs;
  // Input shorter than C0+C1 goes in whole, as first() must not pass the span's end; the same hs
  // then serves the C2 check, made only after a reply.
  auto reply = handshake_reply(in.first(std::min(size, kC0C1Size)), 12345, hs);
  if (reply && reply->size() != kS0S1S2Size) __builtin_trap();
  if (reply && size > kC0C1Size) handshake_check_c2(in.subspan(kC0C1Size), hs);
  return 0;
}
