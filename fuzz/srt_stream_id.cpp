// The stream id an SRT caller sends in its handshake: mode, stream path and query, and the masked
// form the logs show. An accepted path never holds a piece that could climb out of a folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "srt/stream_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  (void)plugin_srt::masked_stream_id(id);
  auto s = plugin_srt::parse_srt_stream_id(id);
  if (!s) return 0;
  const std::string_view p = s->path;
  if (p.empty() || p.find('\\') != std::string_view::npos) __builtin_trap();
  std::size_t at = 0;
  while (at <= p.size()) {
    auto slash = p.find('/', at);
    auto piece = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece.empty() || piece == "." || piece == "..") __builtin_trap();
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return 0;
}
