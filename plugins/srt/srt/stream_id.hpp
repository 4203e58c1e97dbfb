#pragma once
// The stream id an SRT caller sends: "publish:<path>[?query]" or "subscribe:<path>[?query]"; any
// other text subscribes to itself as a path.
#include <optional>
#include <string>
#include <string_view>

namespace plugin_srt {

enum class SrtMode { Publish, Subscribe };

struct SrtStreamId {
  SrtMode mode = SrtMode::Subscribe;
  std::string path;
  std::optional<std::string> query;
};

// None for an id without a usable stream path: empty, or with pieces that are empty, "." or "..",
// or holding control characters or backslashes (paths name files for recorders and HLS).
std::optional<SrtStreamId> parse_srt_stream_id(std::string_view id);

// The id with the values of its query hidden ("publish:live/x?sign=***"), for logs (whose sink
// writes its control bytes as \xNN).
std::string masked_stream_id(std::string_view id);

}  // namespace plugin_srt
