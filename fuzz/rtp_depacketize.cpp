// RTP packets as they arrive from a peer (UDP datagrams or interleaved frames), through the
// H.264, H.265 and AAC depacketisers and the picture assembler, with sequence gaps and
// fragments cut anywhere. The input is a run of packets, each prefixed by a 16-bit length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/depacketizer.hpp"
#include "rtp/packet.hpp"

using namespace ostrivel::rtp;
using ostrivel::codec::Bytes;
using ostrivel::codec::NalUnitList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: the AAC header layout, as an fmtp may announce it.
  AacHeaderLayout layout;
  layout.size_length = data[0] & 0x1F;
  layout.index_length = (data[0] >> 5) & 0x07;
  layout.index_delta_length = layout.index_length;
  ++data;
  --size;
  H264Depacketizer h264;
  H265Depacketizer h265;
  PictureAssembler pictures;
  std::vector<PictureAssembler::Picture> out;
  for (std::size_t off = 0; off + 2 <= size;) {
    const std::size_t len = (std::size_t{data[off]} << 8 | data[off + 1]);
    off += 2;
    const std::size_t n = len < size - off ? len : size - off;
    Bytes raw(std::vector<uint8_t>(data + off, data + off + n));
    off += n;
    auto packet = RtpPacket::parse(raw);
    if (!packet) continue;
    (void)packet->to_bytes();
    NalUnitList nals;
    h264.push(*packet, nals);
    pictures.push(packet->timestamp, packet->marker, nals, out);
    NalUnitList nals265;
    h265.push(*packet, nals265);
    (void)depacketize_aac(packet->payload, layout);
    if (out.size() > 64) out.clear();
  }
  return 0;
}
