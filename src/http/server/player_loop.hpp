#pragma once
// Live players (HTTP-FLV, WS-FLV) fill one serving loop before the next, as fanout::pick_loop
// places them, like RTMP's players: the players of a stream on one loop are served in one pass
// from one read of the stream, so a player accepted on another loop moves there.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "http/server/detail.hpp"

namespace ostrivel::http {

class ServeLoops;

using PlayerRun = std::function<boost::asio::awaitable<Result<void, std::string>>(Stream&)>;

// Runs `run` on the loop given to the player, which counts it while it runs. When that is not
// the loop `stream` is on, `run` gets the connection moved there and `stream` is left closed.
// Without serving loops, or on none of them, the stream is served where it is.
boost::asio::awaitable<Result<void, std::string>> play_on_player_loop(std::shared_ptr<ServeLoops> loops,
                                                                      Stream& stream, PlayerRun run);

}  // namespace ostrivel::http
