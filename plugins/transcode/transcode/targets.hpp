#pragma once
// Where a job may write and read. A target is either a network URL (rtmp, rtmps, rtsp, srt, udp,
// tcp, rtp, http, https) or a file name inside the plugin's folder; FFmpeg's file-reaching
// protocols (file:, pipe:, fd:, concat:, crypto: ...) and paths leading out of the folder are
// refused, since FFmpeg overwrites whatever it is pointed at.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plugin_transcode {

// Files written for jobs live here, below the server's working directory.
inline constexpr std::string_view kTranscodeFolder = "transcode";
inline constexpr std::string_view kTargetNotAllowed = "Target not allowed";

// The target as FFmpeg gets it (a network URL unchanged, a file as its absolute path inside
// `folder`, parent folders created), or the reason it is refused.
ostrivel::Result<std::string, std::string> resolve_target(std::string_view target, const std::filesystem::path& folder);

// "rtmp://host:port" of a network URL, none for a file target.
std::optional<std::string> url_origin(std::string_view url);

// The input URL of a stream: `local_rtmp` without trailing "/", then the path without leading "/",
// the application segment not doubled ("live/test" under ".../live" reads ".../live/test").
std::string join_input_url(std::string_view local_rtmp, std::string_view stream_path);

// The stream path a target URL publishes on this server, when it points at `local_rtmp`'s port on
// any spelling of this machine ("localhost", 127.0.0.0/8, "[::1]", its own names and addresses):
// the path part of the URL, without leading "/" and query; none otherwise.
std::optional<std::string> local_stream_of(std::string_view target_url, std::string_view local_rtmp);

}  // namespace plugin_transcode
