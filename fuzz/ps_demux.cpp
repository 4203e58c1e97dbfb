// MPEG program streams as GB28181 devices send them in RTP payloads: the demuxer is fed the
// input in pieces whose sizes the first byte picks, as packetisation would cut it; its top bit
// marks every piece as a frame end (the RTP marker).
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/ps_demux.hpp"

using namespace ostrivel::codec::ps;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool frame_end = (data[0] & 0x80) != 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  PsDemuxer d;
  std::size_t total = 0;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    for (const auto& p : d.feed(in.subspan(at, std::min(piece, in.size() - at)), frame_end)) total += p.pes.payload.size();
  }
  for (int i = 0; i < 4; ++i) (void)d.feed({});  // what the step limit deferred
  (void)total;
  (void)d.video_stream_type();
  (void)d.audio_stream_type();
  return 0;
}
