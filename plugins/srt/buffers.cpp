#include "srt/buffers.hpp"

#include <algorithm>

namespace plugin_srt {
namespace {

// What libsrt stores per packet: its payload (1316 bytes of live TS) in a unit of MSS 1500 less
// the UDP and SRT headers, the size libsrt divides SRTO_RCVBUF and SRTO_SNDBUF by.
constexpr std::uint64_t kPayload = 1316;
constexpr std::uint64_t kUnit = 1500 - 28;
// libsrt's floor for the flight window and the buffers.
constexpr std::uint64_t kMinPackets = 32;
// libsrt's defaults, which no size here exceeds: a larger buffer buys nothing a default caller has.
constexpr std::uint64_t kMaxPackets = 25600;

}  // namespace

SrtBufferSizes srt_buffer_sizes(std::uint32_t latency_ms, std::uint64_t bytes_per_second) {
  const std::uint64_t rate = bytes_per_second ? bytes_per_second : kDefaultExpectedBytesPerSecond;
  // A received packet waits out the latency before it is delivered, and a lost one is asked for
  // again until then: the receiver holds twice the latency. The sender keeps a packet until it is
  // acknowledged or too late to play, which libsrt judges at the latency but at least a second.
  // Half a second more of margin covers a late acknowledgement or a burst at a key frame.
  const std::uint64_t window_ms = 2 * std::uint64_t{latency_ms} + 1000 + 500;
  const std::uint64_t packets =
      std::clamp((rate * window_ms / 1000 + kPayload - 1) / kPayload, kMinPackets, kMaxPackets);
  SrtBufferSizes s;
  s.flight_packets = static_cast<int>(packets);
  s.receive_bytes = static_cast<int>(packets * kUnit);
  s.send_bytes = static_cast<int>(packets * kUnit);
  // Every caller shares the one UDP socket, so its kernel buffers hold a window of several
  // streams (the kernel caps them at its own maximum; they are not the process's memory).
  s.udp_receive_bytes = static_cast<int>(std::min<std::uint64_t>(packets * kUnit * 4, 64u << 20));
  s.udp_send_bytes = s.udp_receive_bytes;
  return s;
}

}  // namespace plugin_srt
