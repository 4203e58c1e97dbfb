#include "srt/sender.hpp"

#include <vector>

#include "base/async/notify.hpp"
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
  auto wake = std::make_shared<ostrivel::async::Notify>();
  auto feed = server->join_feed(path, wake);
  SrtFeed::Cursor cursor;
  std::vector<ostrivel::codec::Bytes> out;
  bool sent_all = true;
  for (;;) {
    out.clear();
    const bool alive = feed->take(cursor, out);
    for (const auto& b : out) {
      if (!server->send(sock, b.data(), b.size())) {
        log.error("Failed to send TS data: {}", path);
        sent_all = false;
        break;
      }
    }
    if (!sent_all || !alive) break;
    auto w = co_await ostrivel::async::first_of(cancel.cancelled(), wake->notified());
    if (w.index() == 0 || cancel.is_cancelled()) {
      log.debug("SRT subscribe cancelled: {}", path);
      break;
    }
  }
  feed->detach(wake);
  if (!feed->error().empty()) log.error("Failed to subscribe to {}: {}", path, feed->error());
  else if (sent_all) log.info("SRT subscribe ended: {}", path);
  server->release(sock);
}

}  // namespace plugin_srt
