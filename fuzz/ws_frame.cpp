// The reader of a WS-FLV player's client frames: the bytes arrive cut at places the first byte
// picks, and a reader that failed once takes nothing more.
#include <cstddef>
#include <cstdint>

#include "flv/ws_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 32;
  // A small frame limit, so that the limit itself is reached.
  plugin_flv::ws::ClientReader reader(data[0] & 0x80 ? 64 : 1 << 20);
  std::size_t at = 1, controls = 0;
  while (at < size) {
    const std::size_t n = size - at < cut ? size - at : cut;
    auto s = reader.feed(data + at, n, [&](const plugin_flv::ws::ClientReader::Control& c) {
      if (c.payload.size() > plugin_flv::ws::kMaxControlPayload) __builtin_trap();
      ++controls;
      return c.op != plugin_flv::ws::kClose;
    });
    if (s == plugin_flv::ws::ClientReader::Status::Error) break;
    at += n;
  }
  return 0;
}
