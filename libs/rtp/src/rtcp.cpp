/*
 * Reads a compound RTCP datagram into lists of sender reports, reception reports, keyframe
 * requests and NACKs. parse_rtcp() steps from packet to packet by their length fields, ignores
 * types it does not handle, and on a malformed header or length returns what it has gathered so
 * far. The helpers read big-endian fields without bounds checks, so callers test the length first.
 */
#include "rtp/rtcp.hpp"

namespace ostrivel::rtp {
namespace {

std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}
RtcpReportBlock read_block(std::span<const std::uint8_t> d, std::size_t at) {
  RtcpReportBlock b;
  b.ssrc = get32(d, at);
  b.fraction_lost = d[at + 4];
  // The loss count is a signed 24-bit number sharing its word with fraction_lost. Bit 23 is
  // extended upwards, so 0xFFFFFF becomes -1.
  std::uint32_t lost = get32(d, at + 4) & 0xFFFFFF;
  if (lost & 0x800000) lost |= 0xFF000000;
  b.packets_lost = static_cast<std::int32_t>(lost);
  b.highest_seq = get32(d, at + 8);
  b.jitter = get32(d, at + 12);
  b.last_sr = get32(d, at + 16);
  b.delay_since_last_sr = get32(d, at + 20);
  return b;
}

}  // namespace

RtcpMessages parse_rtcp(std::span<const std::uint8_t> d) {
  RtcpMessages m;
  std::size_t at = 0;
  std::size_t nacked = 0;  // of kMaxNackedPerCompound
  while (at + 4 <= d.size()) {
    if ((d[at] >> 6) != 2) break;
    const std::uint8_t count = d[at] & 0x1F;
    const std::uint8_t type = d[at + 1];
    // The field holds the length in words minus one: 6 means 28 bytes. The result is at least 4,
    // so the loop always advances.
    const std::size_t len = (static_cast<std::size_t>(d[at + 2]) << 8 | d[at + 3]) * 4 + 4;
    if (at + len > d.size()) break;
    auto p = d.subspan(at, len);
    if (type == 200 && len >= 28) {
      RtcpMessages::SenderReport sr;
      sr.ssrc = get32(p, 4);
      sr.info.ntp = (std::uint64_t{get32(p, 8)} << 32) | get32(p, 12);
      sr.info.rtp_timestamp = get32(p, 16);
      sr.info.packets = get32(p, 20);
      sr.info.octets = get32(p, 24);
      m.sender_reports.push_back(sr);
      RtcpMessages::Report r{sr.ssrc, {}};
      // Both the announced count and the room left bound the blocks, so a count that is too high
      // yields fewer blocks.
      for (std::size_t i = 0; i < count && 28 + 24 * (i + 1) <= len; ++i) r.blocks.push_back(read_block(p, 28 + 24 * i));
      m.reports.push_back(std::move(r));
    } else if (type == 201 && len >= 8) {
      RtcpMessages::Report r{get32(p, 4), {}};
      for (std::size_t i = 0; i < count && 8 + 24 * (i + 1) <= len; ++i) r.blocks.push_back(read_block(p, 8 + 24 * i));
      m.reports.push_back(std::move(r));
    } else if (type == 206 && len >= 12) {
      if (count == 1) {
        m.keyframe_requests.push_back(get32(p, 8));
      } else if (count == 4) {
        // Here the targets stand in 8-byte entries, each beginning with its SSRC, and not in the
        // common header.
        for (std::size_t off = 12; off + 8 <= len; off += 8) m.keyframe_requests.push_back(get32(p, off));
      }
    } else if (type == 205 && count == 1 && len >= 12 && nacked < kMaxNackedPerCompound) {
      RtcpMessages::Nack n;
      n.media_ssrc = get32(p, 8);
      // The bound spans the whole compound, because a 4-byte entry can expand to 17 numbers.
      for (std::size_t off = 12; off + 4 <= len && nacked < kMaxNackedPerCompound; off += 4) {
        const auto pid = static_cast<std::uint16_t>(p[off] << 8 | p[off + 1]);
        const auto mask = static_cast<std::uint16_t>(p[off + 2] << 8 | p[off + 3]);
        n.sequence_numbers.push_back(pid);
        ++nacked;
        for (int b = 0; b < 16 && nacked < kMaxNackedPerCompound; ++b)
          if (mask & (1u << b)) {
            // Bit b stands for pid + b + 1, modulo 65536: pid 100 with mask 0b101 gives 100, 101
            // and 103.
            n.sequence_numbers.push_back(static_cast<std::uint16_t>(pid + b + 1));
            ++nacked;
          }
      }
      m.nacks.push_back(std::move(n));
    }
    at += len;
  }
  return m;
}

}  // namespace ostrivel::rtp
