/*
 * Checks the stream event bus through its public calls: send, subscribe, try_recv and recv. A
 * receiver gets what is sent after it subscribed, from a queue it reads at its own pace, so one
 * that is slow or dropped does not disturb the others. The first four tests poll by hand with
 * try_recv; the last one runs an io_context to check the awaitable recv.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "manager/stream/events.hpp"

namespace ms = ostrivel::manager::stream;
using ostrivel::sdk::StreamEvent;
using Status = ostrivel::sdk::StreamEventRecv::Status;

namespace {

TEST(ManagerEventBus, EveryReceiverSeesLaterEventsInOrder) {
  ms::EventBus bus;
  // With nobody subscribed, send reports 0 receivers and the event is lost: "early" does not turn
  // up in the loop below, which starts with the first "live/a".
  EXPECT_EQ(bus.send(StreamEvent::published("early")), 0u);
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send(StreamEvent::published("live/a")), 2u);
  EXPECT_EQ(bus.send(StreamEvent::unpublished("live/a")), 2u);
  for (auto* r : {a.get(), b.get()}) {
    auto e1 = r->try_recv();
    ASSERT_EQ(e1.status, Status::Event);
    EXPECT_EQ(e1.event, StreamEvent::published("live/a"));
    auto e2 = r->try_recv();
    ASSERT_EQ(e2.status, Status::Event);
    EXPECT_EQ(e2.event, StreamEvent::unpublished("live/a"));
    EXPECT_EQ(r->try_recv().status, Status::Empty);
  }
}

TEST(ManagerEventBus, DroppedReceiverLeavesAtNextSendOthersUnaffected) {
  ms::EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  b.reset();
  // The count is 1, not 2, because send itself notices that b is gone; receiver_count is read
  // after it for that reason.
  EXPECT_EQ(bus.send(StreamEvent::published("x")), 1u);
  EXPECT_EQ(bus.receiver_count(), 1u);
  EXPECT_EQ(a->try_recv().status, Status::Event);
}

TEST(ManagerEventBus, LaggingReceiverIsToldAndContinuesWithOldestHeld) {
  ms::EventBus bus(4);
  auto r = bus.subscribe();
  // Six events go into room for four: p0 and p1 are pushed out, so the receiver is first told it
  // missed 2 and then carries on with p2.
  for (int i = 0; i < 6; ++i) (void)bus.send(StreamEvent::published("p" + std::to_string(i)));
  auto lag = r->try_recv();
  ASSERT_EQ(lag.status, Status::Lagged);
  EXPECT_EQ(lag.lagged, 2u);
  auto next = r->try_recv();
  ASSERT_EQ(next.status, Status::Event);
  EXPECT_EQ(next.event.path, "p2");
}

TEST(ManagerEventBus, CloseDeliversQueuedThenClosed) {
  auto bus = std::make_unique<ms::EventBus>();
  auto r = bus->subscribe();
  (void)bus->send(StreamEvent::published("x"));
  // Destroying the bus closes the receiver, but "x" is still handed out before Closed is reported.
  bus.reset();
  EXPECT_EQ(r->try_recv().status, Status::Event);
  EXPECT_EQ(r->try_recv().status, Status::Closed);
}

TEST(ManagerEventBus, AsyncReceiveWakesOnSendAndCancelsCleanly) {
  boost::asio::io_context io;
  ms::EventBus bus;
  auto r = bus.subscribe();
  std::vector<std::string> got;
  bool timed_out = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto e = co_await r->recv();
        got.push_back(e.event.path);
        // A receive that nothing answers gives way to a timer.
        using namespace boost::asio::experimental::awaitable_operators;
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(executor, std::chrono::milliseconds(1));
        auto res = co_await (r->recv() || t.async_wait(boost::asio::use_awaitable));
        // Index 1 is the timer's branch of the || expression, so the second recv was cancelled
        // without an event.
        timed_out = res.index() == 1;
      },
      boost::asio::detached);
  // The send is queued behind the coroutine, so recv is already suspended when the event arrives
  // and has to be woken.
  boost::asio::post(io, [&] { (void)bus.send(StreamEvent::published("woken")); });
  io.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "woken");
  EXPECT_TRUE(timed_out);
}

}  // namespace
