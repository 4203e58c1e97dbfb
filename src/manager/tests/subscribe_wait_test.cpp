// A subscriber parked for a path nobody publishes yet, against the real stream manager.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "base/async/select.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"

namespace ms = ostrivel::manager::stream;
namespace asio = boost::asio;

namespace {

// A caller that stops waiting (its client left) ends the wait at once: the parked record goes
// with it, not at the wait's 30 s time-out, and the manager can be asked again at once.
TEST(SubscribeWait, ACancelledWaitEndsAtOnceAndLeavesNoRecord) {
  asio::io_context io;
  ms::StreamManagerConfig c;
  c.publish_defaults = ms::publish_settings_from(0, 10000, 0, 10, 64, 32, 0);
  auto mgr = ms::StreamManager::create(c, io.get_executor(), nullptr, false);
  ostrivel::sdk::SubscribeOptions opts;
  opts.name = "test";
  auto run = [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await ostrivel::async::first_of(mgr->subscribe_async("live/none", opts),
                                                ostrivel::async::sleep_for(std::chrono::milliseconds(100)));
    co_return r.index();
  };
  const auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(mgr->stats().waiting_subscriber_count, 0u);
}

}  // namespace
