#pragma once
// "/annexb/{stream path}": the newest keyframe of a stream's video track as an Annex-B byte
// stream (parameter sets first), for a still picture or a quick decodability check.
#include <memory>
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::api {

sdk::http::HttpResponse get_keyframe_annexb(manager::stream::StreamManager& sm, std::string_view method,
                                            std::string_view sub_path);

// "/videotrack/snap/" and "/audiotrack/snap/": what the track's ring holds now, its counters and
// traffic figures, and whether it is ready.
sdk::http::HttpResponse track_snapshot(manager::stream::StreamManager& sm, const std::string& path, bool video);

// The handler under "annexb"; with the management login on it needs the login too.
std::shared_ptr<sdk::http::PluginHttpHandler> make_keyframe_handler(
    std::shared_ptr<manager::stream::StreamManager> sm, ApiAccess access);

}  // namespace ostrivel::api
