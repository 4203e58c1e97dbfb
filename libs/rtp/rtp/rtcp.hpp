#pragma once
// The RTCP a sender owes its receivers (RFC 3550): sender reports, which tie each track's RTP
// clock to one wall clock so players can place and align the tracks, and BYE at the end.
#include <chrono>
#include <cstdint>
#include <vector>

namespace ostrivel::rtp {

// A 64-bit NTP time stamp (seconds since 1900 in the high word, the fraction in the low word).
inline std::uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  constexpr std::uint64_t kNtpToUnix = 2208988800ull;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const auto u = static_cast<std::uint64_t>(us < 0 ? 0 : us);
  const std::uint64_t secs = u / 1000000 + kNtpToUnix;
  const std::uint64_t frac = ((u % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;  // payload bytes, RTP headers not counted
};

namespace detail {
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
}  // namespace detail

// 28 bytes: a sender report without report blocks.
inline void append_sender_report(std::vector<std::uint8_t>& out, const SenderReport& r) {
  out.push_back(0x80);
  out.push_back(200);
  out.push_back(0);
  out.push_back(6);
  detail::put32(out, r.ssrc);
  detail::put32(out, static_cast<std::uint32_t>(r.ntp >> 32));
  detail::put32(out, static_cast<std::uint32_t>(r.ntp));
  detail::put32(out, r.rtp_time);
  detail::put32(out, r.packets);
  detail::put32(out, r.octets);
}

// 8 bytes: BYE of one source.
inline void append_bye(std::vector<std::uint8_t>& out, std::uint32_t ssrc) {
  out.push_back(0x81);
  out.push_back(203);
  out.push_back(0);
  out.push_back(1);
  detail::put32(out, ssrc);
}

}  // namespace ostrivel::rtp
