#pragma once
// The sizes of an SRT socket's buffers. libsrt's defaults (a flight window of 25600 packets, a
// receive buffer of 8192) are made for transfers at hundreds of Mbit/s over long paths: every
// connection, and every caller whose handshake fails after it was admitted, allocated its loss
// lists and buffer tables at those sizes, about 0.8 MB each before a single byte of media. A live
// stream needs only what arrives within its latency plus the time to repair a loss, at the
// stream's rate.
#include <cstdint>

namespace plugin_srt {

struct SrtBufferSizes {
  int flight_packets = 0;     // SRTO_FC
  int receive_bytes = 0;      // SRTO_RCVBUF
  int send_bytes = 0;         // SRTO_SNDBUF
  int udp_receive_bytes = 0;  // SRTO_UDP_RCVBUF (the one UDP socket all callers share)
  int udp_send_bytes = 0;     // SRTO_UDP_SNDBUF
};

// The rate assumed when none is configured: 20 Mbit/s, above any single live stream the server
// expects (1080p60 H.264 at a high quality is about 12).
inline constexpr std::uint64_t kDefaultExpectedBytesPerSecond = 20'000'000 / 8;

// `latency_ms`: the configured SRT latency; `bytes_per_second`: the stream's expected rate at
// most (0: kDefaultExpectedBytesPerSecond).
SrtBufferSizes srt_buffer_sizes(std::uint32_t latency_ms, std::uint64_t bytes_per_second);

}  // namespace plugin_srt
