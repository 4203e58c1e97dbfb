#include "transport/rtcp.hpp"

#include <chrono>

namespace plugin_webrtc::transport {
namespace {

void put16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v));
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, v >> 16);
  put16(o, v & 0xFFFF);
}
std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}
// Common header; the length (in 32-bit words minus one) is filled from the words that follow.
void header(std::string& o, std::uint8_t count, std::uint8_t type, std::size_t words_after) {
  o.push_back(static_cast<char>(0x80 | (count & 0x1F)));
  o.push_back(static_cast<char>(type));
  put16(o, static_cast<std::uint32_t>(words_after));
}
void block(std::string& o, const RtcpReportBlock& b) {
  put32(o, b.ssrc);
  const auto lost = static_cast<std::uint32_t>(b.packets_lost) & 0xFFFFFF;
  put32(o, (std::uint32_t{b.fraction_lost} << 24) | lost);
  put32(o, b.highest_seq);
  put32(o, b.jitter);
  put32(o, b.last_sr);
  put32(o, b.delay_since_last_sr);
}
RtcpReportBlock read_block(std::span<const std::uint8_t> d, std::size_t at) {
  RtcpReportBlock b;
  b.ssrc = get32(d, at);
  b.fraction_lost = d[at + 4];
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

void append_sender_report(std::string& o, std::uint32_t ssrc, const RtcpSenderInfo& info,
                          std::span<const RtcpReportBlock> blocks) {
  const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
  header(o, static_cast<std::uint8_t>(n), 200, 6 + 6 * n);
  put32(o, ssrc);
  put32(o, static_cast<std::uint32_t>(info.ntp >> 32));
  put32(o, static_cast<std::uint32_t>(info.ntp));
  put32(o, info.rtp_timestamp);
  put32(o, info.packets);
  put32(o, info.octets);
  for (std::size_t i = 0; i < n; ++i) block(o, blocks[i]);
}

void append_receiver_report(std::string& o, std::uint32_t ssrc, std::span<const RtcpReportBlock> blocks) {
  const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
  header(o, static_cast<std::uint8_t>(n), 201, 1 + 6 * n);
  put32(o, ssrc);
  for (std::size_t i = 0; i < n; ++i) block(o, blocks[i]);
}

void append_pli(std::string& o, std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  header(o, 1, 206, 2);
  put32(o, sender_ssrc);
  put32(o, media_ssrc);
}

void append_fir(std::string& o, std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t command_seq) {
  header(o, 4, 206, 4);
  put32(o, sender_ssrc);
  put32(o, 0);  // the media source field is unused in FIR
  put32(o, media_ssrc);
  put32(o, std::uint32_t{command_seq} << 24);
}

void append_sdes_cname(std::string& o, std::uint32_t ssrc, std::string_view cname) {
  const std::size_t len = std::min<std::size_t>(cname.size(), 255);
  // ssrc + type + length + text + at least one terminating zero, padded to 32 bits
  std::size_t chunk = 4 + 2 + len + 1;
  chunk = (chunk + 3) & ~std::size_t{3};
  header(o, 1, 202, chunk / 4);
  const std::size_t start = o.size();
  put32(o, ssrc);
  o.push_back(1);
  o.push_back(static_cast<char>(len));
  o.append(cname.substr(0, len));
  while (o.size() - start < chunk) o.push_back(0);
}

void append_nack(std::string& o, std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                 std::span<const std::uint16_t> seqs) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> fci;  // PID and bitmask of the following 16
  for (std::uint16_t s : seqs) {
    if (!fci.empty()) {
      const std::uint16_t d = static_cast<std::uint16_t>(s - fci.back().first);
      if (d >= 1 && d <= 16) {
        fci.back().second |= static_cast<std::uint16_t>(1u << (d - 1));
        continue;
      }
    }
    fci.emplace_back(s, 0);
  }
  header(o, 1, 205, 2 + fci.size());
  put32(o, sender_ssrc);
  put32(o, media_ssrc);
  for (auto [pid, mask] : fci) {
    put16(o, pid);
    put16(o, mask);
  }
}

RtcpMessages parse_rtcp(std::span<const std::uint8_t> d) {
  RtcpMessages m;
  std::size_t at = 0;
  while (at + 4 <= d.size()) {
    if ((d[at] >> 6) != 2) break;
    const std::uint8_t count = d[at] & 0x1F;
    const std::uint8_t type = d[at + 1];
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
        for (std::size_t off = 12; off + 8 <= len; off += 8) m.keyframe_requests.push_back(get32(p, off));
      }
    } else if (type == 205 && count == 1 && len >= 12) {
      RtcpMessages::Nack n;
      n.media_ssrc = get32(p, 8);
      for (std::size_t off = 12; off + 4 <= len && n.sequence_numbers.size() < 512; off += 4) {
        const auto pid = static_cast<std::uint16_t>(p[off] << 8 | p[off + 1]);
        const auto mask = static_cast<std::uint16_t>(p[off + 2] << 8 | p[off + 3]);
        n.sequence_numbers.push_back(pid);
        for (int b = 0; b < 16; ++b)
          if (mask & (1u << b)) n.sequence_numbers.push_back(static_cast<std::uint16_t>(pid + b + 1));
      }
      m.nacks.push_back(std::move(n));
    }
    at += len;
  }
  return m;
}

std::uint64_t ntp_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  constexpr std::uint64_t kUnixToNtp = 2208988800ull;
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + kUnixToNtp;
  const auto frac = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (secs << 32) | frac;
}

}  // namespace plugin_webrtc::transport
