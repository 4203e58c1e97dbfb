/*
 * Splits encoded media into RTP payloads, each a short prefix plus a slice of the source data. A
 * NAL unit that fits is sent as it is, while a larger one becomes a run of fragments whose prefix
 * replaces the NAL header. The marker is set on the packet that ends a picture, which
 * packetize_access_unit() passes down as `last`. Headers are written separately by RtpSender,
 * which numbers them in call order.
 */
#include "rtp/packetizer.hpp"

#include <algorithm>

#include "codec/nal.hpp"
#include "rtp/packet.hpp"

namespace ostrivel::rtp {

void packetize_h264_nal(const Bytes& nal, bool last, RtpPayloads& out, std::size_t max_payload) {
  if (nal.empty()) return;
  if (nal.size() <= max_payload) {
    RtpPayload p;
    p.body = nal;
    p.marker = last;
    out.push_back(std::move(p));
    return;
  }
  const uint8_t h = nal[0];
  // max_payload must exceed the 2 prefix bytes. A 3000-byte unit with a limit of 1400 gives bodies
  // of 1398, 1398 and 203 bytes, the header byte being left out.
  const std::size_t chunk = max_payload - 2;
  for (std::size_t pos = 1; pos < nal.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, nal.size() - pos);
    const bool first = pos == 1;
    const bool end = pos + n == nal.size();
    RtpPayload p;
    p.prefix[0] = static_cast<uint8_t>((h & 0xE0) | 28);
    // The start and end bits are never both set, since a unit that gets here is too long for one
    // fragment.
    p.prefix[1] = static_cast<uint8_t>((h & 0x1F) | (first ? 0x80 : 0) | (end ? 0x40 : 0));
    p.prefix_len = 2;
    p.body = nal.slice(pos, pos + n);
    p.marker = end && last;
    out.push_back(std::move(p));
  }
}

void packetize_h265_nal(const Bytes& nal, bool last, RtpPayloads& out, std::size_t max_payload) {
  if (nal.size() < 2) return;
  if (nal.size() <= max_payload) {
    RtpPayload p;
    p.body = nal;
    p.marker = last;
    out.push_back(std::move(p));
    return;
  }
  const uint8_t type = (nal[0] >> 1) & 0x3F;
  const std::size_t chunk = max_payload - 3;
  for (std::size_t pos = 2; pos < nal.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, nal.size() - pos);
    const bool first = pos == 2;
    const bool end = pos + n == nal.size();
    RtpPayload p;
    // PayloadHdr: the NAL header with type 49 (forbidden bit, layer id and TID kept).
    p.prefix[0] = static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1));
    p.prefix[1] = nal[1];
    // The real type travels here because the payload header above carries 49 in its place.
    p.prefix[2] = static_cast<uint8_t>(type | (first ? 0x80 : 0) | (end ? 0x40 : 0));
    p.prefix_len = 3;
    p.body = nal.slice(pos, pos + n);
    p.marker = end && last;
    out.push_back(std::move(p));
  }
}

void packetize_access_unit(codec::VideoCodec codec, const codec::NalUnitList& nals, RtpPayloads& out,
                           std::size_t max_payload) {
  // The marker goes on the last packet of the picture, so trailing empty units are skipped.
  std::size_t last = nals.size();
  while (last > 0 && nals[last - 1].empty()) --last;
  for (std::size_t i = 0; i < last; ++i) {
    if (codec == codec::VideoCodec::H265) packetize_h265_nal(nals[i], i + 1 == last, out, max_payload);
    else packetize_h264_nal(nals[i], i + 1 == last, out, max_payload);
  }
}

void packetize_aac(const Bytes& au, RtpPayloads& out) {
  // The size field has 13 bits, hence the limit of 8191.
  if (au.empty() || au.size() > 8191) return;
  RtpPayload p;
  // The first two bytes say that 16 header bits follow: 13 of size and 3 of index, left at 0. A
  // 200-byte unit gives 0x06 0x40.
  p.prefix = {0x00, 0x10, static_cast<uint8_t>(au.size() >> 5), static_cast<uint8_t>((au.size() & 0x1F) << 3)};
  p.prefix_len = 4;
  p.body = au;
  p.marker = true;
  out.push_back(std::move(p));
}

void packetize_raw_audio(const Bytes& data, RtpPayloads& out, std::size_t max_payload) {
  // max_payload must not be 0, or the position would never advance.
  for (std::size_t pos = 0; pos < data.size(); pos += max_payload) {
    RtpPayload p;
    p.body = data.slice(pos, std::min(data.size(), pos + max_payload));
    out.push_back(std::move(p));
  }
}

// The number is used first and then raised, so every call must belong to one packet sent, in
// sending order.
void RtpSender::next_header(uint8_t* out, bool marker, uint32_t timestamp) {
  write_rtp_header(out, marker, payload_type, sequence_number, timestamp, ssrc);
  ++sequence_number;
}

}  // namespace ostrivel::rtp
