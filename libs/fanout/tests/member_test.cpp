#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fanout/member.hpp"
#include "fanout/send_buffer.hpp"

namespace ostrivel::fanout {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A member with one large frame to send, which notes what it is told of its peer.
class OneFrame final : public FanoutMember {
 public:
  OneFrame(tcp::socket& s, std::size_t bytes)
      : FanoutMember("member-test", s), frame_(std::make_shared<std::vector<std::uint8_t>>(bytes, 0x5A)) {}
  std::vector<bool> told;
  bool closed = false;

 private:
  void collect(bool) override {
    if (frame_) batch_.add(std::exchange(frame_, nullptr));
  }
  bool source_closed() const override { return closed; }
  asio::awaitable<bool> wait_source() override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  }
  void behind(bool now_behind) override { told.push_back(now_behind); }
  std::shared_ptr<const std::vector<std::uint8_t>> frame_;
};

// A peer that takes nothing leaves the member behind (the frame far larger than the bounded send
// buffer); once it reads, the member is told it caught up. Nothing is told while all goes out.
TEST(FanoutMember, IsToldWhenItsPeerFallsBehindAndWhenItCatchesUp) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io), server(io);
  const int small = 4096;
  client.open(tcp::v4());
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  ASSERT_TRUE(bound_send_buffer(server.native_handle()));
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &got, &len);
  EXPECT_LE(got, static_cast<int>(2 * kPlayerSendBuffer));  // the kernel doubles what it is given

  constexpr std::size_t kFrame = 8 << 20;
  OneFrame member(server, kFrame);
  std::vector<bool> while_stalled;
  std::size_t read = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        while_stalled = member.told;
        std::vector<std::uint8_t> buf(1 << 16);
        while (read < kFrame) read += co_await client.async_read_some(asio::buffer(buf), asio::use_awaitable);
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        member.closed = true;
      },
      asio::detached);
  PlayOutcome outcome;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome = co_await member.play(); }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(read, kFrame);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(while_stalled, std::vector<bool>{true});
  EXPECT_EQ(member.told, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace ostrivel::fanout
