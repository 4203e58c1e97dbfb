// The RTMP chunk stream after the handshake: headers, interleaving, extended timestamps and the
// per-connection bounds, fed in pieces of varying size as reads deliver them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rtmp/chunk.hpp"

using namespace plugin_rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: read size pattern; second: a small message cap (or the default) to reach the bounds.
  const std::size_t step = 1 + data[0] % 97;
  ChunkReader reader = data[1] & 1 ? ChunkReader(64 * 1024) : ChunkReader();
  data += 2;
  size -= 2;
  InputBuffer in;
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min(step, size - off);
    in.append(data + off, n);
    off += n;
    for (;;) {
      auto m = reader.poll(in);
      if (!m) return 0;
      if (!m->has_value()) break;
      const RtmpMessage& msg = **m;
      // A peer's Set Chunk Size takes effect for what follows, as in a session.
      if (msg.message_type == MessageTypeId::SetChunkSize && msg.payload.size() >= 4) {
        const uint8_t* p = msg.payload.data();
        const uint32_t cs = (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]) & 0x7FFFFFFF;
        if (!reader.set_chunk_size(cs)) return 0;
      }
    }
  }
  return 0;
}
