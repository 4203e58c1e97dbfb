#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>

#include "transport/native_peer.hpp"

namespace plugin_webrtc::transport {
namespace {

namespace asio = boost::asio;

// A data-channel offer from a peer that will never answer ICE checks.
const char* kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
    "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=sctp-port:5000\r\n";

// The connection's state changes run on its strand while request threads replace the state
// callback, add candidates and close: every state change reaches a callback and the connection
// ends failed once its connect limit passes (run under ThreadSanitizer as well).
TEST(NativePeer, StateCallbackReplacedWhileTheStrandReportsStates) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&io] { io.run(); });

  NativeTransportOptions o;
  o.local_addresses = {"127.0.0.1"};
  o.connect_limit = std::chrono::milliseconds(300);
  NativePeerConnectionFactory factory(io.get_executor(), o);
  auto pc = factory.create(PeerConfig{});
  ASSERT_TRUE(pc);
  auto peer = std::move(*pc);

  std::atomic<bool> stop{false};
  std::atomic<int> connecting{0}, failed{0};
  std::thread replacer([&] {
    while (!stop.load()) {
      peer->on_state_change([&](PeerState s) {
        if (s == PeerState::Connecting) ++connecting;
        if (s == PeerState::Failed) ++failed;
      });
      (void)peer->add_remote_candidate("candidate:1 1 udp 2122260223 127.0.0.1 9 typ host");
    }
  });

  auto take = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto r = co_await peer->accept_offer(kOffer);
    if (!r) co_return "error: " + r.error().to_string();
    co_return *r;
  };
  auto answer = asio::co_spawn(io, take(), asio::use_future).get();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->rfind("error", 0), std::string::npos) << *answer;
  EXPECT_NE(answer->find(" 127.0.0.1 "), std::string::npos) << *answer;
  EXPECT_NE(answer->find("typ host"), std::string::npos) << *answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer->state() != PeerState::Failed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  replacer.join();
  EXPECT_EQ(peer->state(), PeerState::Failed);
  EXPECT_EQ(connecting.load(), 1);
  EXPECT_EQ(failed.load(), 1);
  peer->close();  // already final: no further state
  EXPECT_EQ(failed.load(), 1);

  peer.reset();
  work.reset();
  for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace plugin_webrtc::transport
