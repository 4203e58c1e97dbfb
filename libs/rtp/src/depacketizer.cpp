/*
 * Turns RTP payloads back into codec units. The two NAL push() methods take packets in arrival
 * order and append finished units to a list, holding a fragmented unit in fu_ until its end
 * fragment comes; a sequence gap discards that partial unit. PictureAssembler groups units by
 * timestamp into pictures, ended by the marker or by a new timestamp. The AAC and LATM functions
 * keep no state: a call splits one payload into frames and stops at the first length that does not
 * fit.
 */
#include "rtp/depacketizer.hpp"

namespace ostrivel::rtp {
namespace {

// Any number but the expected one is a gap, late packets included: after 10, the order 12, 11, 13
// gives three gaps. The cast makes 0 follow 65535.
bool sequence_gap(bool& has_last, uint16_t& expected, uint16_t seq) {
  const bool gap = has_last && seq != expected;
  has_last = true;
  expected = static_cast<uint16_t>(seq + 1);
  return gap;
}

// Clearing in_fu along with the buffer makes push() ignore the remaining fragments of an oversized
// unit until the next start fragment.
void append(std::vector<uint8_t>& buf, bool& in_fu, const uint8_t* p, std::size_t n) {
  if (buf.size() + n > kMaxReassembledNal) {
    buf.clear();
    in_fu = false;
    return;
  }
  buf.insert(buf.end(), p, p + n);
}

}  // namespace

void H264Depacketizer::push(const RtpPacket& packet, codec::NalUnitList& out) {
  if (sequence_gap(has_last_, expected_, packet.sequence_number)) {
    fu_.clear();
    in_fu_ = false;
  }
  const Bytes& p = packet.payload;
  if (p.empty()) return;
  const uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    out.push_back(p);
  } else if (type == 24) {
    std::size_t pos = 1;
    while (pos + 2 <= p.size()) {
      const std::size_t n = (std::size_t{p[pos]} << 8) | p[pos + 1];
      pos += 2;
      if (pos + n > p.size()) break;
      if (n > 0) out.push_back(p.slice(pos, pos + n));
      pos += n;
    }
  } else if (type == 28 && p.size() >= 2) {
    const uint8_t ind = p[0], hdr = p[1];
    if (hdr & 0x80) {
      fu_.clear();
      // Fragments omit the NAL header, so it is rebuilt from the indicator's top three bits and
      // the FU header's type: 0x7C and 0x85 give 0x65.
      fu_.push_back(static_cast<uint8_t>((ind & 0xE0) | (hdr & 0x1F)));
      in_fu_ = true;
    }
    if (!in_fu_) return;
    append(fu_, in_fu_, p.data() + 2, p.size() - 2);
    // append() may just have given the unit up, so in_fu_ is tested again.
    if (in_fu_ && (hdr & 0x40)) {
      out.push_back(Bytes(std::move(fu_)));
      fu_ = {};
      in_fu_ = false;
    }
  }
}

void H265Depacketizer::push(const RtpPacket& packet, codec::NalUnitList& out) {
  if (sequence_gap(has_last_, expected_, packet.sequence_number)) {
    fu_.clear();
    in_fu_ = false;
  }
  const Bytes& p = packet.payload;
  if (p.size() < 2) return;
  const uint8_t type = (p[0] >> 1) & 0x3F;
  if (type < 48) {
    out.push_back(p);
  } else if (type == 48) {
    std::size_t pos = 2;
    while (pos + 2 <= p.size()) {
      const std::size_t n = (std::size_t{p[pos]} << 8) | p[pos + 1];
      pos += 2;
      if (pos + n > p.size()) break;
      if (n > 0) out.push_back(p.slice(pos, pos + n));
      pos += n;
    }
  } else if (type == 49 && p.size() >= 3) {
    const uint8_t fu = p[2];
    if (fu & 0x80) {
      fu_.clear();
      // The type returns to bits 1 to 6 of the first byte: 0x62 with FU header 0x93 (type 19)
      // gives 0x26.
      fu_.push_back(static_cast<uint8_t>((p[0] & 0x81) | ((fu & 0x3F) << 1)));
      fu_.push_back(p[1]);
      in_fu_ = true;
    }
    if (!in_fu_) return;
    append(fu_, in_fu_, p.data() + 3, p.size() - 3);
    if (in_fu_ && (fu & 0x40)) {
      out.push_back(Bytes(std::move(fu_)));
      fu_ = {};
      in_fu_ = false;
    }
  }
}

// Leaves timestamp_ alone: after an overflow push() sets dropping_ again and still needs the old
// timestamp to tell when the next picture starts.
void PictureAssembler::close() {
  nals_.clear();
  bytes_ = 0;
  open_ = false;
  dropping_ = false;
}

void PictureAssembler::push(uint32_t timestamp, bool marker, codec::NalUnitList& nals, std::vector<Picture>& out) {
  if ((open_ || dropping_) && timestamp != timestamp_) {
    if (open_) out.push_back({timestamp_, std::move(nals_)});
    close();
  }
  if (!nals.empty() && !dropping_) {
    if (!open_) {
      open_ = true;
      timestamp_ = timestamp;
    }
    for (auto& n : nals) {
      bytes_ += n.size();
      nals_.push_back(std::move(n));
    }
    // A picture over either limit is discarded whole, and later units with its timestamp are
    // dropped too.
    if (nals_.size() > kMaxPictureNals || bytes_ > kMaxPictureBytes) {
      close();
      dropping_ = true;
    }
  }
  nals.clear();
  if (marker && (open_ || dropping_)) {
    if (open_) out.push_back({timestamp_, std::move(nals_)});
    close();
  }
}

std::vector<codec::Bytes> depacketize_aac(const codec::Bytes& p, const AacHeaderLayout& layout) {
  std::vector<codec::Bytes> out;
  if (p.size() < 2) return out;
  const std::size_t header_bits = (std::size_t{p[0]} << 8) | p[1];
  const std::size_t header_bytes = (header_bits + 7) / 8;
  if (2 + header_bytes > p.size()) return out;
  const uint32_t first_len = layout.size_length + layout.index_length;
  const uint32_t next_len = layout.size_length + layout.index_delta_length;
  // Zero header lengths are refused because the loop below would not advance.
  if (layout.size_length == 0 || layout.size_length > 16 || first_len == 0 || next_len == 0) return out;
  auto bit = [&](std::size_t i) { return (p[2 + i / 8] >> (7 - i % 8)) & 1; };
  std::vector<std::size_t> sizes;
  std::size_t pos = 0;
  // Only the first header uses index_length. With 13 size bits and 3 index bits, the header bytes
  // 0x06 0x40 give a size of 200.
  while (pos + (sizes.empty() ? first_len : next_len) <= header_bits) {
    std::size_t size = 0;
    for (uint32_t i = 0; i < layout.size_length; ++i) size = (size << 1) | bit(pos + i);
    pos += sizes.empty() ? first_len : next_len;
    sizes.push_back(size);
  }
  std::size_t off = 2 + header_bytes;
  for (std::size_t s : sizes) {
    if (s == 0 || off + s > p.size()) break;
    out.push_back(p.slice(off, off + s));
    off += s;
  }
  return out;
}

std::vector<codec::Bytes> depacketize_latm(std::span<const uint8_t> element) {
  std::vector<codec::Bytes> out;
  std::size_t i = 0;
  // A length is a run of 0xFF bytes, 255 each, plus one closing byte below 255, so a frame of
  // exactly 255 bytes is announced as FF 00.
  while (i < element.size()) {
    std::size_t len = 0;
    while (i < element.size() && element[i] == 0xFF) len += 255, ++i;
    if (i >= element.size()) break;
    len += element[i++];
    if (len == 0 || len > element.size() - i) break;
    out.push_back(codec::Bytes::copy_from(element.data() + i, len));
    i += len;
  }
  return out;
}

}  // namespace ostrivel::rtp
