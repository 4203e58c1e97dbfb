/*
 * Takes a player place on a serving loop and runs the player there, handing the socket's
 * descriptor over when that loop is not the current one. The place is held by a shared counter
 * object, whose destructor gives it back on every way out, errors included. The caller stays
 * suspended until the player ends and gets its result.
 */
#include "http/server/player_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <utility>

#include "http/server/serve_loops.hpp"

namespace ostrivel::http {

namespace {

// A player counted on its serving loop while it plays.
class LoopPlayer {
 public:
  LoopPlayer(std::shared_ptr<ServeLoops> loops, std::size_t at) : loops_(std::move(loops)), at_(at) {}
  ~LoopPlayer() { loops_->leave_player_loop(at_); }
  LoopPlayer(const LoopPlayer&) = delete;
  LoopPlayer& operator=(const LoopPlayer&) = delete;

 private:
  std::shared_ptr<ServeLoops> loops_;
  std::size_t at_;
};

// The player on the loop its connection was moved to, which it owns there.
boost::asio::awaitable<Result<void, std::string>> play_moved(boost::asio::ip::tcp::socket socket,
                                                             std::shared_ptr<LoopPlayer> counted, PlayerRun run) {
  // Lives in this coroutine's frame, as `counted` and `run` do, so all three last until the player
  // ends.
  Stream stream(std::move(socket));
  auto op = run(stream);
  co_return co_await std::move(op);
}

}  // namespace

boost::asio::awaitable<Result<void, std::string>> play_on_player_loop(std::shared_ptr<ServeLoops> loops,
                                                                      Stream& stream, PlayerRun run) {
  const std::size_t here = loops ? loops->index_of(stream.get_executor()) : 0;
  if (!loops || here == loops->size()) {
    auto op = run(stream);
    co_return co_await std::move(op);
  }
  const std::size_t at = loops->take_player_loop();
  auto counted = std::make_shared<LoopPlayer>(loops, at);
  if (at == here) {
    auto op = run(stream);
    co_return co_await std::move(op);
  }
  boost::system::error_code ec;
  auto& socket = stream.socket();
  // Read before the release, which leaves the socket closed with no endpoint to ask.
  const auto protocol = socket.local_endpoint(ec).protocol();
  // After a failed endpoint read the socket is not released and stays with `stream`.
  const int fd = ec ? -1 : socket.release(ec);
  if (ec) co_return Err{"io error: " + ec.message()};
  boost::asio::ip::tcp::socket moved(loops->at(at));
  moved.assign(protocol, fd, ec);
  // Neither socket owns the released descriptor here, so it is closed by hand.
  if (ec) {
    ::close(fd);
    co_return Err{"io error: " + ec.message()};
  }
  auto op = boost::asio::co_spawn(loops->at(at), play_moved(std::move(moved), std::move(counted), std::move(run)),
                                  boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace ostrivel::http
