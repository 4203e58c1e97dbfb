#pragma once
// The MP4 plugin's HTTP API below its mount "mp4/mp4": list, start, stop, status, records, vod
// listing and recorded files (with byte ranges).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "sdk/http/handler.hpp"

namespace plugin_mp4 {

class Mp4State;

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_mp4_handler(std::shared_ptr<Mp4State> state);
// The bare plugin path: name, version and endpoints.
std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_mp4_description_handler();

// One "bytes=" range of a Range header against a file of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  ByteRange range;
};
// A header that does not read as one byte range (several ranges, other units, bad numbers) asks
// for the whole file, as if it were absent.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace plugin_mp4
