#pragma once
// What a finished MP4 file says of itself, read back as players read it.
#include <chrono>
#include <optional>
#include <string>

namespace plugin_mp4 {

// The file's duration as a player reads it (its tracks' ends, edit lists applied), to the
// millisecond; nothing when the file does not read. Blocking: call it off the network threads.
std::optional<std::chrono::milliseconds> file_duration(const std::string& path);

}  // namespace plugin_mp4
