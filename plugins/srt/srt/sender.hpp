#pragma once
// An SRT player: the stream's shared MPEG-TS (srt/feed.hpp) from the newest key frame on, sent in
// live-sized messages until the caller leaves, the stream ends or the plugin stops.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_srt {

class SrtServer;

boost::asio::awaitable<void> run_srt_player(std::shared_ptr<SrtServer> server, int sock, std::string path,
                                            ostrivel::async::CancellationToken cancel,
                                            std::shared_ptr<ostrivel::sdk::StreamManager> manager);

}  // namespace plugin_srt
