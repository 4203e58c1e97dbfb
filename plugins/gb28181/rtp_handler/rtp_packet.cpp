/*
 * Parses an RTP packet in two steps: locate walks the variable parts of the header and yields the
 * payload's bounds or a reason for rejection, then the caller reads the fixed fields. Both parsers
 * go through locate, so they accept and reject the same bytes. The fixed fields may be read only
 * after it succeeds, because its first check guarantees the twelve bytes they occupy.
 */
#include "rtp_handler/rtp_packet.hpp"

namespace plugin_gb28181::rtp_handler {

namespace {

struct Layout {
  std::size_t from = 0, to = 0;
};

// Locates the payload; returns the reason of a rejection, or nullptr.
const char* locate(const std::uint8_t* b, std::size_t len, Layout& out) {
  if (len < 12) return "RTP packet too short";
  std::size_t header = 12 + 4 * std::size_t{static_cast<std::uint8_t>(b[0] & 0x0F)};
  if (len < header) return "Invalid RTP header length";
  if (b[0] & 0x10) {
    if (len < header + 4) return "Invalid RTP extension header";
    const std::size_t words = (std::size_t{b[header + 2]} << 8) | b[header + 3];
    // The length counts 32-bit words after the extension's own four bytes: at offset 12, two words
    // move the payload to 24.
    header += 4 + 4 * words;
    if (len < header) return "Invalid RTP extension length";
  }
  std::size_t end = len;
  if (b[0] & 0x20) {
    if (len <= header) return "Invalid RTP padding";
    const std::size_t pad = b[len - 1];
    // The count includes its own byte, so zero is invalid. With a 12-byte header and 20 bytes in
    // all, a pad of 8 passes here but leaves end at 12, rejected below as empty.
    if (pad == 0 || header + pad > len) return "Invalid RTP padding length";
    end = len - pad;
  }
  if (end <= header) return "Empty RTP payload";
  out.from = header;
  out.to = end;
  return nullptr;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

ostrivel::Result<RtpPacket, MediaError> RtpPacket::parse(const Endpoint& source, const Bytes& data) {
  Layout l;
  const std::uint8_t* b = data.data();
  if (const char* why = locate(b, data.size(), l)) return ostrivel::Err{MediaError::protocol(why)};
  RtpPacket p;
  p.source = source;
  p.version = b[0] >> 6;
  p.padding = (b[0] & 0x20) != 0;
  p.extension = (b[0] & 0x10) != 0;
  p.csrc_count = b[0] & 0x0F;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.sequence_number = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  p.timestamp = be32(b + 4);
  p.ssrc = be32(b + 8);
  p.payload = data.slice(l.from, l.to);
  return p;
}

ostrivel::Result<RtpPayload, MediaError> parse_rtp_view(std::span<const std::uint8_t> data) {
  Layout l;
  const std::uint8_t* b = data.data();
  if (const char* why = locate(b, data.size(), l)) return ostrivel::Err{MediaError::protocol(why)};
  RtpPayload p;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.sequence_number = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  p.timestamp = be32(b + 4);
  p.ssrc = be32(b + 8);
  p.payload = data.subspan(l.from, l.to - l.from);
  return p;
}

}  // namespace plugin_gb28181::rtp_handler
