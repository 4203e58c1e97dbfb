// MPEG-2 transport streams as SRT publishers and remote HLS segments bring them: the receiver is
// fed the input in pieces whose sizes the first byte picks, then flushed; its frames are read as
// the publishing side reads them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/ts_demux.hpp"

using namespace ostrivel::codec::ts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 4;
  std::span<const uint8_t> in(data + 1, size - 1);
  // A small PES bound, so that the limit is met by inputs of fuzzing size.
  TsReceiver r(64 * 1024);
  std::size_t total = 0;
  auto on_video = [&](TsVideoFrame&& f) {
    for (const auto& u : f.units) total += u.size();
    if (f.params.sps) total += f.params.sps->size();
  };
  auto on_audio = [&](TsAudioFrame&& f) { total += f.data.size(); };
  for (std::size_t at = 0; at < in.size(); at += piece)
    r.feed(in.subspan(at, std::min(piece, in.size() - at)), on_video, on_audio);
  r.flush(on_video, on_audio);
  (void)r.demuxer().streams().size();
  (void)total;
  return 0;
}
