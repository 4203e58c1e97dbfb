#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "transport/ice.hpp"

namespace plugin_webrtc::transport {
namespace {

namespace asio = boost::asio;

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return done();
}

TEST(IceAgent, TwoAgentsConnectOverLoopbackAndCarryDatagrams) {
  asio::io_context io;
  auto loop = GlibLoop::shared();
  IceOptions opts;
  opts.local_addresses = {"127.0.0.1"};
  opts.controlling = true;
  auto a = IceAgent::create(loop, io.get_executor(), opts);
  opts.controlling = false;
  auto b = IceAgent::create(loop, io.get_executor(), opts);
  ASSERT_TRUE(a && b);
  std::vector<SdpCandidate> ca, cb;
  bool ga = false, gb = false;
  IceState sa = IceState::New, sb = IceState::New;
  std::string got;
  (*a)->on_state([&](IceState s) { sa = s; });
  (*b)->on_state([&](IceState s) { sb = s; });
  (*b)->on_receive([&](std::string_view d) { got = std::string(d); });
  ASSERT_TRUE((*a)->gather([&](std::vector<SdpCandidate> c) { ca = std::move(c); ga = true; }));
  ASSERT_TRUE((*b)->gather([&](std::vector<SdpCandidate> c) { cb = std::move(c); gb = true; }));
  ASSERT_TRUE(run_until(io, [&] { return ga && gb; }, std::chrono::seconds(5)));
  ASSERT_FALSE(ca.empty());
  for (const auto& c : ca) EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_GE((*a)->local_credentials().ufrag.size(), 4u);

  ASSERT_TRUE((*a)->set_remote_credentials((*b)->local_credentials()));
  ASSERT_TRUE((*b)->set_remote_credentials((*a)->local_credentials()));
  for (const auto& c : cb) ASSERT_TRUE((*a)->add_remote_candidate(c));
  for (const auto& c : ca) ASSERT_TRUE((*b)->add_remote_candidate(c));
  ASSERT_TRUE(run_until(io, [&] { return sa == IceState::Ready && sb == IceState::Ready; }, std::chrono::seconds(10)))
      << to_string(sa) << " " << to_string(sb);
  ASSERT_TRUE((*a)->send("hello"));
  ASSERT_TRUE(run_until(io, [&] { return !got.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(got, "hello");

  (*a)->close();
  (*b)->close();
  EXPECT_FALSE((*a)->send("late"));
  io.poll();
}

}  // namespace
}  // namespace plugin_webrtc::transport
