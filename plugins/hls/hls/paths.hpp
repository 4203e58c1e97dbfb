#pragma once
// Keeping every file of the plugin inside its directory: stream paths come from requests, so they
// are checked before they name a directory, and directories are made without following links.
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace plugin_hls {

// A relative path of non-empty pieces separated by "/", none of them "." or "..", without
// backslashes or control characters.
bool is_safe_stream_path(std::string_view path);

// Creates root/stream_path (root too, when missing) one piece at a time, refusing any piece that
// exists as a symbolic link or as something other than a directory. The stream path must be safe.
ostrivel::Result<std::filesystem::path, std::error_code> make_stream_dir(const std::filesystem::path& root,
                                                                         std::string_view stream_path);

// root/stream_path/name when it exists as a regular file whose real location lies inside root.
ostrivel::Result<std::filesystem::path, std::error_code> existing_file_inside(const std::filesystem::path& root,
                                                                              std::string_view stream_path,
                                                                              std::string_view name);

}  // namespace plugin_hls

namespace plugin_hls {

// The thread HLS file work runs on (segment and playlist writes, removals, disk reads), so that
// none of it blocks an event loop; one thread keeps the work of a stream in the order it was asked.
boost::asio::thread_pool& file_pool();

// The index of a live segment file name ("12.ts"), when it is one.
std::optional<std::uint64_t> live_segment_index(std::string_view name);
// Removes the files of a live run from `dir` (numbered segments and the playlist, nothing else).
void remove_live_files(const std::filesystem::path& dir);

// Writes the whole file anew (created or truncated, never through a symbolic link).
std::error_code write_file(const std::filesystem::path& path, std::string_view data);
// The whole file, when it is at most `max_bytes` long.
ostrivel::Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace plugin_hls
