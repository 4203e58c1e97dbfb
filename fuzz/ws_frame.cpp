// The WebSocket layer's reader of client frames: the bytes arrive cut at places the first byte
// picks, the data kept or skipped as the first byte says, and a reader that failed once takes
// nothing more. However many pings come, one pong at most is owed.
#include <cstddef>
#include <cstdint>

#include "sdk/http/ws_frame.hpp"

namespace ws = ostrivel::sdk::http::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = 1 + data[0] % 32;
  // A small message limit, so that the limit itself is reached.
  ws::ClientReader reader(data[0] & 0x80 ? 64 : 1 << 20, (data[0] & 0x40) != 0);
  ws::OwedPong pong;
  std::size_t at = 1;
  while (at < size) {
    const std::size_t n = size - at < cut ? size - at : cut;
    auto s = reader.feed(data + at, n, [&](const ws::ClientReader::Event& e) {
      const bool control = e.op == ws::kPing || e.op == ws::kPong || e.op == ws::kClose;
      if (control && e.payload.size() > ws::kMaxControlPayload) __builtin_trap();
      if (!control && e.payload.size() > (data[0] & 0x80 ? 64u : 1u << 20)) __builtin_trap();
      if (e.op == ws::kPing) pong.owe(e.payload);
      return e.op != ws::kClose;
    });
    if (s == ws::ClientReader::Status::Error) break;
    at += n;
  }
  if (auto p = pong.take(); p && p->size() > 2 + ws::kMaxControlPayload) __builtin_trap();
  return 0;
}
