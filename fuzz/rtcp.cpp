// Compound RTCP from WebRTC peers (after SRTCP): reports, picture loss and full intra requests,
// and NACK lists, whose expansion must stay bounded however the packet is built.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/rtcp.hpp"

using namespace plugin_webrtc::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto m = parse_rtcp(std::span<const uint8_t>(data, size));
  std::size_t seqs = 0;
  for (const auto& n : m.nacks) seqs += n.sequence_numbers.size();
  if (seqs > size * 17) __builtin_trap();  // at most 17 numbers per 4-byte NACK entry
  (void)is_rtcp(std::span<const uint8_t>(data, size));
  return 0;
}
