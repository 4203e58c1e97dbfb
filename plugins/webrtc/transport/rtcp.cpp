/*
 * Serialises RTCP packets in network byte order. Each append function adds one whole packet to the
 * end of the caller's string, so successive calls build a compound packet. The header carries the
 * length and goes out first, so each function works out its word count before writing the body,
 * and the two must agree or a parser loses the next packet's start.
 */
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
// Common header; the length (in 32-bit words minus one) is filled from the words that follow.
void header(std::string& o, std::uint8_t count, std::uint8_t type, std::size_t words_after) {
  // Version 2 with the padding bit clear; the count field has five bits, hence the cap of 31
  // blocks in the reports.
  o.push_back(static_cast<char>(0x80 | (count & 0x1F)));
  o.push_back(static_cast<char>(type));
  put16(o, static_cast<std::uint32_t>(words_after));
}
void block(std::string& o, const RtcpReportBlock& b) {
  put32(o, b.ssrc);
  // The loss count shares its word with the fraction: the mask keeps 24 bits, so -1 goes out as
  // 0xFFFFFF without spilling into the top byte.
  const auto lost = static_cast<std::uint32_t>(b.packets_lost) & 0xFFFFFF;
  put32(o, (std::uint32_t{b.fraction_lost} << 24) | lost);
  put32(o, b.highest_seq);
  put32(o, b.jitter);
  put32(o, b.last_sr);
  put32(o, b.delay_since_last_sr);
}
}  // namespace

void append_sender_report(std::string& o, std::uint32_t ssrc, const RtcpSenderInfo& info,
                          std::span<const RtcpReportBlock> blocks) {
  const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
  // Six words of SSRC and sender info plus six per block: two blocks give a length of 18.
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
  // Rounds up to whole words: a 6-byte name needs 13 bytes and takes 16, so four zeros follow the
  // text.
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
      // Unsigned 16-bit distance, so it survives wrap-around: 1 after 65535 gives 2. Sequences
      // 100, 101, 103 become PID 100 with mask 5; a duplicate (0) or a distance above 16 starts a
      // new entry.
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

std::uint64_t ntp_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  constexpr std::uint64_t kUnixToNtp = 2208988800ull;
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + kUnixToNtp;
  // The remainder is below 2^30, so the shift fits in 64 bits; half a second yields 0x80000000.
  const auto frac = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (secs << 32) | frac;
}

}  // namespace plugin_webrtc::transport
