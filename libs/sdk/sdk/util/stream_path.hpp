#pragma once
// Splitting a stream name as clients send it ("live/test?token=1&x=2") into path and arguments.
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrivel::sdk {

struct StreamPathArgs {
  std::string path;
  std::unordered_map<std::string, std::string> args;
};

// Path before the first "?"; the rest split on "&" (empty pieces kept), each piece at its first "="
// (a piece without "=" has an empty value); a later name replaces an earlier one. Nothing is
// decoded or trimmed.
StreamPathArgs parse_stream_path_args(std::string_view text);

// A path a stream may be published or played under: not empty, no empty, "." or ".." piece
// between slashes, no control character or backslash.
bool is_valid_stream_path(std::string_view path);

}  // namespace ostrivel::sdk
