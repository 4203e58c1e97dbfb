#pragma once
// File names of recordings and the parts of a stream path a recording row keeps.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plugin_mp4 {

// "{stream}" (the path with "/" and "\" turned into "_"), then "{date}" (%Y%m%d), "{time}"
// (%H%M%S, both local) and "{timestamp}" (Unix seconds), each applied to the result before.
std::string expand_filename(std::string_view pattern, std::string_view stream_path, std::time_t now);

// Whether an expanded name can name a file inside the recording directory: not empty, not "."
// or "..", no NUL byte and no path separator.
bool is_valid_filename(std::string_view name);

// app: the part before the first "/" ("live" when there is none); stream: everything after it.
struct StreamParts {
  std::string app;
  std::string stream;
};
StreamParts split_stream_path(std::string_view path);

// The last component of a path when it is a plain name; "recording.mp4" otherwise.
std::string row_filename(std::string_view file_path);

// Creates `dir`/`name` exclusively, trying "stem-1.ext", "stem-2.ext" ... when the name is taken,
// so that a recording never opens a file that exists. Answers the path and the open descriptor.
struct ClaimedFile {
  std::string path;
  int fd = -1;
};
ostrivel::Result<ClaimedFile, std::string> claim_file(const std::string& dir, const std::string& name);

// Names the HTTP file route serves: relative, without a ".." segment.
bool is_servable_name(std::string_view name);

}  // namespace plugin_mp4
