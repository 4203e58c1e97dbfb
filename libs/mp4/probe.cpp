#include "mp4/probe.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace plugin_mp4 {

std::optional<std::chrono::milliseconds> file_duration(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<std::chrono::milliseconds> out;
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->duration != AV_NOPTS_VALUE && ctx->duration >= 0)
    out = std::chrono::milliseconds((ctx->duration + 500) / 1000);
  avformat_close_input(&ctx);
  return out;
}

}  // namespace plugin_mp4
