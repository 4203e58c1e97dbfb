#pragma once
// One RTP packet (RFC 3550) as a GB28181 device sends it: the header fields and the payload,
// a slice of the received buffer. Lengths are checked strictly, because everything after the
// fixed header is located by lengths the packet gives itself.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "codec/bytes.hpp"
#include "codec/media_error.hpp"
#include "rtp_handler/processor.hpp"
#include "sip/services.hpp"

namespace plugin_gb28181::rtp_handler {

using ostrivel::codec::Bytes;
using ostrivel::codec::MediaError;
using sip::Endpoint;

struct RtpPacket {
  Endpoint source;
  std::uint8_t version = 0;  // taken as sent, not checked
  bool padding = false;
  bool extension = false;
  std::uint8_t csrc_count = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  Bytes payload;

  // Protocol errors: "RTP packet too short", "Invalid RTP header length", "Invalid RTP
  // extension header", "Invalid RTP extension length", "Invalid RTP padding", "Invalid RTP
  // padding length", "Empty RTP payload".
  static ostrivel::Result<RtpPacket, MediaError> parse(const Endpoint& source, const Bytes& data);
};

// The same checks over bytes the caller keeps (a receive buffer): the payload is a view into them.
ostrivel::Result<RtpPayload, MediaError> parse_rtp_view(std::span<const std::uint8_t> data);

}  // namespace plugin_gb28181::rtp_handler
