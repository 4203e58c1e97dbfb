#pragma once
// Receiver side: RTP payloads back into NAL units, pictures and audio access units.
#include <cstdint>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/frame.hpp"
#include "rtp/packet.hpp"

namespace ostrivel::rtp {

// Largest NAL unit reassembled from fragments; a longer one is dropped, so a peer cannot make
// the receiver grow without bound.
constexpr std::size_t kMaxReassembledNal = 8 * 1024 * 1024;

// H.264 (RFC 6184): single NAL unit packets, STAP-A and FU-A. A sequence gap discards a partly
// reassembled unit, and fragments up to the next start fragment are dropped.
class H264Depacketizer {
 public:
  void push(const RtpPacket& packet, codec::NalUnitList& out);
  // Bytes of the unit in reassembly.
  std::size_t held() const { return fu_.size(); }
  // Drops the unit in reassembly and its memory; its remaining fragments are dropped.
  void drop() {
    std::vector<uint8_t>().swap(fu_);  // `fu_ = {}` would keep its capacity
    in_fu_ = false;
  }

 private:
  std::vector<uint8_t> fu_;
  bool in_fu_ = false;
  bool has_last_ = false;
  uint16_t expected_ = 0;
};

// H.265 (RFC 7798): single NAL unit packets, aggregation packets (48) and fragmentation units
// (49), without DONL fields (sprop-max-don-diff 0).
class H265Depacketizer {
 public:
  void push(const RtpPacket& packet, codec::NalUnitList& out);
  // Bytes of the unit in reassembly.
  std::size_t held() const { return fu_.size(); }
  // Drops the unit in reassembly and its memory; its remaining fragments are dropped.
  void drop() {
    std::vector<uint8_t>().swap(fu_);  // `fu_ = {}` would keep its capacity
    in_fu_ = false;
  }

 private:
  std::vector<uint8_t> fu_;
  bool in_fu_ = false;
  bool has_last_ = false;
  uint16_t expected_ = 0;
};

// Bounds of one picture, far above what an encoder makes: a peer that keeps one timestamp and
// never sets the marker would otherwise have every packet it sends held.
constexpr std::size_t kMaxPictureNals = 16 * 1024;
constexpr std::size_t kMaxPictureBytes = 4 * kMaxReassembledNal;

// Collects the NAL units of one picture: a picture ends at the packet with the marker bit or
// when the timestamp changes, so several slices of one picture make one frame. A picture past
// the bounds above is dropped whole, up to its end.
class PictureAssembler {
 public:
  struct Picture {
    uint32_t timestamp = 0;
    codec::NalUnitList nals;
  };
  void push(uint32_t timestamp, bool marker, codec::NalUnitList& nals, std::vector<Picture>& out);
  // Bytes of the picture in assembly.
  std::size_t held() const { return bytes_; }
  // Drops the picture in assembly, up to its end.
  void drop() {
    const bool was_open = open_ || dropping_;
    close();
    dropping_ = was_open;
  }

 private:
  void close();

  bool open_ = false;
  bool dropping_ = false;  // the picture at timestamp_ went past the bounds
  uint32_t timestamp_ = 0;
  std::size_t bytes_ = 0;
  codec::NalUnitList nals_;
};

// AAC (RFC 3640, mode AAC-hbr or AAC-lbr by the size and index lengths of the fmtp line): the
// access units of one payload, each a slice of it. A malformed AU-header section gives nothing.
struct AacHeaderLayout {
  uint32_t size_length = 13;
  uint32_t index_length = 3;
  uint32_t index_delta_length = 3;
};
std::vector<codec::Bytes> depacketize_aac(const codec::Bytes& payload, const AacHeaderLayout& layout = {});

// AAC as MP4A-LATM (RFC 6416, the mux configuration out of band): the payloads of one audioMuxElement
// (gathered up to the packet with the marker when it spans several) are PayloadLengthInfo-prefixed
// frames. A length past the end gives nothing for the rest.
std::vector<codec::Bytes> depacketize_latm(std::span<const uint8_t> element);

}  // namespace ostrivel::rtp
