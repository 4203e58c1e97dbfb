#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <string>

#include "base/async/hangup.hpp"

namespace ostrivel::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: `ours` is the server's side the watch looks at.
struct Pair {
  asio::io_context io;
  tcp::socket ours{io};
  tcp::socket peer{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
};

TEST(HangupWatch, TableOfPeerEnds) {
  struct Case {
    const char* name;
    HangupWatch::Mode mode;
    std::string sent_first;  // bytes the peer sends before it leaves
    bool reset;              // the peer resets instead of closing
  };
  const Case cases[] = {
      {"close, keep", HangupWatch::Mode::Keep, "", false},
      {"close after bytes, keep", HangupWatch::Mode::Keep, "OPTIONS * RTSP/1.0\r\n\r\n", false},
      {"close after bytes, discard", HangupWatch::Mode::Discard, std::string(20000, 'x'), false},
      {"reset, discard", HangupWatch::Mode::Discard, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    bool called = false;
    HangupWatch watch(p.ours, [&] { called = true; }, c.mode);
    p.run_for(100ms);
    EXPECT_FALSE(watch.hung_up());
    if (!c.sent_first.empty()) asio::write(p.peer, asio::buffer(c.sent_first));
    p.run_for(100ms);
    EXPECT_FALSE(watch.hung_up()) << "bytes alone are no hang-up";
    if (c.reset) p.peer.set_option(asio::socket_base::linger(true, 0));
    p.peer.close();
    for (int i = 0; i < 20 && !called; ++i) p.run_for(100ms);
    EXPECT_TRUE(called);
    EXPECT_TRUE(watch.stop());
  }
}

TEST(HangupWatch, KeepLeavesTheBytesAndStopEndsTheWatch) {
  Pair p;
  {
    HangupWatch watch(p.ours);
    asio::write(p.peer, asio::buffer(std::string("PLAY")));
    p.run_for(400ms);
    EXPECT_FALSE(watch.stop());
  }
  std::array<char, 4> got{};
  asio::read(p.ours, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), got.size()), "PLAY");
  // Stopped: a later hang-up leaves the socket open for its session to find.
  p.peer.close();
  p.run_for(400ms);
  EXPECT_TRUE(p.ours.is_open());
}

TEST(HangupWatch, WithoutCallbackTheSocketIsClosed) {
  Pair p;
  HangupWatch watch(p.ours);
  p.peer.close();
  for (int i = 0; i < 20 && p.ours.is_open(); ++i) p.run_for(100ms);
  EXPECT_FALSE(p.ours.is_open());
  EXPECT_TRUE(watch.stop());
}

}  // namespace
}  // namespace ostrivel::async
