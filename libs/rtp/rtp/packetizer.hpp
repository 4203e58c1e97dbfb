#pragma once
// Sender side: media frames into RTP payloads. The payloads of a frame do not depend on the
// receiver, so they are built once per frame and shared; each receiver only adds its own
// 12-byte header (sequence number, timestamp, SSRC). A payload is a short prefix (FU
// indicator and header, AU-header section) followed by a slice of the frame's own bytes.
#include <array>
#include <cstdint>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/frame.hpp"

namespace ostrivel::rtp {

using codec::Bytes;

// Largest RTP payload produced (keeps IP packets under a 1500-byte MTU).
constexpr std::size_t kMaxPayload = 1400;

struct RtpPayload {
  std::array<uint8_t, 4> prefix{};
  uint8_t prefix_len = 0;
  bool marker = false;
  Bytes body;  // shares the frame's bytes
  std::size_t size() const { return prefix_len + body.size(); }
};

using RtpPayloads = std::vector<RtpPayload>;

// H.264 (RFC 6184, packetization mode 1): single NAL unit packets and FU-A. The marker is set
// on the last packet of the access unit when `last_of_access_unit`.
void packetize_h264_nal(const Bytes& nal, bool last_of_access_unit, RtpPayloads& out,
                        std::size_t max_payload = kMaxPayload);
// H.265 (RFC 7798): single NAL unit packets and fragmentation units (type 49).
void packetize_h265_nal(const Bytes& nal, bool last_of_access_unit, RtpPayloads& out,
                        std::size_t max_payload = kMaxPayload);
// All NAL units of one access unit with the codec's rules; parameter sets given in front.
void packetize_access_unit(codec::VideoCodec codec, const codec::NalUnitList& nals, RtpPayloads& out,
                           std::size_t max_payload = kMaxPayload);
// AAC (RFC 3640 AAC-hbr): one access unit per packet behind a 16-bit AU-header section.
// Access units above 8191 bytes cannot be described and give nothing.
void packetize_aac(const Bytes& access_unit, RtpPayloads& out);
// Sample-based audio (G.711): the bytes as they are, split at the payload limit, marker clear.
void packetize_raw_audio(const Bytes& data, RtpPayloads& out, std::size_t max_payload = kMaxPayload);

// The per-receiver header state of one track.
struct RtpSender {
  uint32_t ssrc = 0;
  uint8_t payload_type = 96;
  uint16_t sequence_number = 0;
  // Writes the header of the next packet and advances the sequence number.
  void next_header(uint8_t* out, bool marker, uint32_t timestamp);
};

}  // namespace ostrivel::rtp
