/*
 * Converts between raw datagrams and RtpPacket. Parsing walks a moving offset over the fixed
 * header, the CSRC list and the extension, then cuts the padding from the end, so payload holds
 * media bytes only. Writing emits just the fixed header and the payload.
 */
#include "rtp/packet.hpp"

#include <vector>

namespace ostrivel::rtp {

Result<RtpPacket, std::string> RtpPacket::parse(const Bytes& data) {
  if (data.size() < kRtpHeaderSize) return Err{std::string("RTP packet too short")};
  const uint8_t b0 = data[0];
  if ((b0 >> 6) != 2) return Err{std::string("Invalid RTP version")};
  RtpPacket p;
  p.padding = (b0 & 0x20) != 0;
  p.extension = (b0 & 0x10) != 0;
  p.csrc_count = b0 & 0x0F;
  p.marker = (data[1] & 0x80) != 0;
  p.payload_type = data[1] & 0x7F;
  p.sequence_number = static_cast<uint16_t>((data[2] << 8) | data[3]);
  p.timestamp = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
  p.ssrc = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) | data[11];
  // Each CSRC entry takes 4 bytes; the entries are skipped, and only their count is kept.
  std::size_t off = kRtpHeaderSize + 4u * p.csrc_count;
  if (data.size() < off) return Err{std::string("RTP packet too short for CSRC")};
  if (p.extension) {
    if (data.size() < off + 4) return Err{std::string("RTP header extension too long")};
    // The length counts 32-bit words after the extension's own 4-byte header, so a value of 2
    // skips 12 bytes.
    const std::size_t words = (std::size_t{data[off + 2]} << 8) | data[off + 3];
    off += 4 + 4 * words;
    if (data.size() < off) return Err{std::string("RTP header extension too long")};
  }
  std::size_t end = data.size();
  if (p.padding && end > off) {
    const uint8_t pad = data[end - 1];
    // The last byte counts itself, so 0 is invalid, and padding may not reach back into the
    // headers.
    if (pad == 0 || pad > end - off) return Err{std::string("RTP padding too long")};
    end -= pad;
  }
  p.payload = data.slice(off, end);
  return p;
}

Bytes RtpPacket::to_bytes() const {
  std::vector<uint8_t> out(kRtpHeaderSize + payload.size());
  write_rtp_header(out.data(), marker, payload_type, sequence_number, timestamp, ssrc);
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kRtpHeaderSize);
  return Bytes(std::move(out));
}

}  // namespace ostrivel::rtp
