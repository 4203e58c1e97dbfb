#pragma once
// An SRT player: the stream as MPEG-TS (PAT/PMT at most every 100 ms, Annex-B video with the
// parameter sets before key frames, ADTS-framed AAC), sent in live-sized messages.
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
