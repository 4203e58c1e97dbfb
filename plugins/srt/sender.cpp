#include "srt/sender.hpp"

#include <srt/srt.h>

#include "base/async/select.hpp"
#include "base/log.hpp"
#include "srt/feed.hpp"
#include "srt/server.hpp"

namespace plugin_srt {
namespace {
namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_srt::plugin"};
}  // namespace

asio::awaitable<void> run_srt_player(std::shared_ptr<SrtServer> server, int sock, std::string path,
                                     ostrivel::async::CancellationToken cancel,
                                     std::shared_ptr<ostrivel::sdk::StreamManager> manager) {
  // The feed sends; the player only waits for its end.
  auto player = std::make_shared<SrtFanout::Player>(sock);
  auto feed = server->join_feed(path, player);
  auto w = co_await ostrivel::async::first_of(cancel.cancelled(), player->done.notified());
  if (w.index() == 0 || cancel.is_cancelled()) log.debug("SRT subscribe cancelled: {}", path);
  feed->detach(player);
  // A send also fails when the caller has just left: that is an ordinary end.
  if (player->failed.load() && srt_getsockstate(sock) <= SRTS_CONNECTED) log.error("Failed to send TS data: {}", path);
  else if (!feed->error().empty() && feed->ended()) log.error("Failed to subscribe to {}: {}", path, feed->error());
  else log.info("SRT subscribe ended: {}", path);
  server->release(sock);
}

}  // namespace plugin_srt
