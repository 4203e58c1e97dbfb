#pragma once
// The RTCP a sender owes its receivers (RFC 3550): sender reports, which tie each track's RTP
// clock to one wall clock so players can place and align the tracks, and BYE at the end; and
// the reader of what peers send back (reports, RFC 4585 feedback).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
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

struct RtcpReportBlock {
  std::uint32_t ssrc = 0;          // the source this block reports on
  std::uint8_t fraction_lost = 0;  // out of 256
  std::int32_t packets_lost = 0;   // cumulative, 24-bit signed on the wire
  std::uint32_t highest_seq = 0;   // extended
  std::uint32_t jitter = 0;        // in RTP clock units
  std::uint32_t last_sr = 0;       // middle 32 bits of the NTP time of the last SR received
  std::uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

struct RtcpSenderInfo {
  std::uint64_t ntp = 0;  // 32.32 fixed point
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
};

// What a compound RTCP packet says. Malformed packets end the walk; what was read before stays.
struct RtcpMessages {
  struct Report {
    std::uint32_t reporter = 0;
    std::vector<RtcpReportBlock> blocks;
  };
  struct SenderReport {
    std::uint32_t ssrc = 0;
    RtcpSenderInfo info;
  };
  std::vector<Report> reports;              // from SR and RR alike
  std::vector<SenderReport> sender_reports;
  std::vector<std::uint32_t> keyframe_requests;  // media SSRCs of PLI and FIR entries
  struct Nack {
    std::uint32_t media_ssrc = 0;
    std::vector<std::uint16_t> sequence_numbers;
  };
  std::vector<Nack> nacks;
};
// The sequence numbers read from the NACKs of one compound, all its packets together: each one is
// a look-up in the sender's history, and a datagram of NACKs can name tens of thousands.
inline constexpr std::size_t kMaxNackedPerCompound = 512;
RtcpMessages parse_rtcp(std::span<const std::uint8_t> compound);

}  // namespace ostrivel::rtp
