/*
 * Drives the pool through its public methods and observes it from three sides: messages in a
 * subscriber queue, the handle's active flag and captured log lines. Tests that need only hashing
 * or queueing use an io_context that is not run, which freezes the workers and makes queue
 * contents predictable. The others run the workers on a separate thread, so their results are
 * polled with wait_for. There a Consumer is attached before registration, because the sequence
 * headers go only to entries present when the worker adds the stream.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "core/dispatcher/dispatcher_pool.hpp"

namespace ostrivel::core::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core_adapter::SharedPublisher;

// The predicate is tried before the deadline is checked, so a condition that already holds returns
// without sleeping. The 20 seconds bound a failing test only; a passing one leaves as soon as the
// condition is met.
bool wait_for(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs an io_context on its own thread for the test's lifetime.
struct Runtime {
  // Member order matters: the thread starts running io as soon as it is constructed, so io and the
  // guard must already exist. The guard keeps run() from returning before any worker has been
  // spawned.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    guard.reset();
    // Dropping the guard is not enough, since a worker polling its streams keeps scheduling
    // timers; stop() makes run() return regardless. The join must finish before io is destroyed.
    io.stop();
    thread.join();
  }
};

struct Consumer {
  explicit Consumer(StreamHandle& h, std::size_t capacity = 256) {
    auto [tx, r] = bounded_queue<DispatchMessage>(capacity);
    rx = std::move(r);
    QueueSubscriber s;
    s.sender = std::move(tx);
    // This replaces the handle's whole list, so a second Consumer on the same handle would cut off
    // the first.
    h.set_subscribers(std::make_shared<const SubscriberList>(SubscriberList{std::move(s)}));
  }
  // The next message, waiting a generous while for it.
  std::optional<DispatchMessage> next() {
    std::optional<DispatchMessage> m;
    // The predicate stores what it receives, so the message that ends the wait is the one
    // returned. On a timeout m is still empty.
    wait_for([&] { return (m = rx.try_recv()).has_value(); });
    return m;
  }
  DispatchReceiver rx;
};

// Tracks are added here, before registration, because the worker looks for them only once. The
// write access is held until the function returns.
std::shared_ptr<SharedPublisher> publisher(const std::string& path, bool video = true, bool audio = true) {
  auto p = std::make_shared<SharedPublisher>(path, core_adapter::PublishOptions{});
  auto w = p->write();
  if (video) w->add_video_track();
  if (audio) w->add_audio_track();
  return p;
}

codec::Bytes payload(const char* s) { return codec::Bytes(std::string(s)); }

class PoolTest : public ::testing::Test {
 protected:
  // The added, removed, registered and shutting-down messages are logged at debug level, and the
  // tests wait on them, so that level has to be on.
  void SetUp() override { set_log_level(LogLevel::debug); }
  void TearDown() override { set_log_level(LogLevel::info); }
  testing::LogCapture cap;
};

TEST_F(PoolTest, PathsMapToAFixedWorker) {
  asio::io_context io;  // never run: the workers stay idle
  EXPECT_EQ(DispatcherPool::create(0, io.get_executor()), nullptr);
  auto pool = DispatcherPool::create(4, io.get_executor());
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(cap.contains("DispatcherPool: Started 4 workers with queue capacity 1024"));
  EXPECT_EQ(DispatcherPool::path_hash("live/test"), 0x9e5df69d0cc9b969ULL);
  // The hash ends in hex 69, which is 105, and 105 % 4 is 1, so this path belongs to worker 1.
  EXPECT_EQ(pool->worker_for("live/test"), 0x9e5df69d0cc9b969ULL % 4);
  for (const char* p : {"live/a", "live/b", "room/1/cam"})
    EXPECT_EQ(pool->worker_for(p), DispatcherPool::path_hash(p) % 4);

  auto h = std::make_shared<StreamHandle>("live/test");
  pool->register_stream("live/test", publisher("live/test"), h);
  // register_stream logs on the calling thread, so the line is there at once even though no worker
  // runs.
  EXPECT_TRUE(cap.contains(fmt::format("DispatcherPool: Registered stream 'live/test' to worker {}",
                                       pool->worker_for("live/test"))));
  auto h2 = std::make_shared<StreamHandle>("live/test");
  pool->register_stream("live/test", publisher("live/test"), h2);
  // Registering a path again swaps the handle in the map without adding an entry, so the count
  // stays at 1.
  EXPECT_EQ(pool->stream("live/test"), h2);
  EXPECT_EQ(pool->stream_count(), 1u);
}

TEST_F(PoolTest, AFullWorkerQueueDropsTheRegistration) {
  asio::io_context io;  // never run, so nothing is taken off the queue
  auto pool = DispatcherPool::create(1, io.get_executor());
  auto p = publisher("live/x");
  // With one worker every path lands in queue 0, so these 1024 registrations fill it exactly and
  // the next one is refused.
  for (std::size_t i = 0; i < DispatcherPool::kQueueCapacity; ++i) {
    auto path = "s/" + std::to_string(i);
    pool->register_stream(path, p, std::make_shared<StreamHandle>(path));
  }
  EXPECT_FALSE(cap.contains("queue full"));
  pool->register_stream("live/extra", p, std::make_shared<StreamHandle>("live/extra"));
  EXPECT_TRUE(cap.contains("DispatcherPool: Worker 0 queue full, failed to register stream 'live/extra': Full(..)"));
  // The map is written before the send, so the refused stream can still be looked up and the count
  // reaches 1025.
  EXPECT_NE(pool->stream("live/extra"), nullptr);
  EXPECT_EQ(pool->stream_count(), DispatcherPool::kQueueCapacity + 1);
}

TEST_F(PoolTest, WorkersForwardNewFramesAndEndDisposedStreams) {
  Runtime rt;
  auto pool = DispatcherPool::create(2, rt.io.get_executor());
  auto p = publisher("live/fwd");
  // Set before registration so that add_stream picks it up. No video header exists, so the audio
  // header must be the first message.
  p->read()->set_audio_seq_header(payload("AH"));
  auto h = std::make_shared<StreamHandle>("live/fwd");
  Consumer c(*h);
  pool->register_stream("live/fwd", p, h);
  ASSERT_TRUE(wait_for([&] { return h->active(); }));
  const auto added = fmt::format("Worker {}: Added stream 'live/fwd', total=1", pool->worker_for("live/fwd"));
  EXPECT_TRUE(wait_for([&] { return cap.contains(added); }));
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, DispatchMessage::Kind::AudioSequenceHeader);

  ASSERT_TRUE(p->read()->write_video(codec::FrameType::IDR, codec::Duration::from_millis(0),
                                     codec::Duration::from_millis(0), payload("\x00\x00\x00\x01\x65")));
  ASSERT_TRUE(p->read()->write_video(codec::FrameType::P, codec::Duration::from_millis(40),
                                     codec::Duration::from_millis(40), payload("\x00\x00\x00\x01\x41")));
  auto v1 = c.next();
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->kind, DispatchMessage::Kind::VideoFrame);
  EXPECT_EQ(v1->frame->frame_type, codec::FrameType::IDR);
  auto v2 = c.next();
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->frame->frame_type, codec::FrameType::P);

  // Written only after both video frames have been received, so the audio frame is the next
  // message.
  ASSERT_TRUE(p->read()->write_audio(codec::Duration::from_millis(50), payload("aac")));
  auto a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, DispatchMessage::Kind::AudioFrame);
  EXPECT_EQ(a->frame->data.size(), 3u);

  p->read()->dispose();
  auto end = c.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, DispatchMessage::Kind::End);
  // The worker clears the flag after sending End, so receiving End does not yet prove the flag is
  // down and it has to be polled.
  EXPECT_TRUE(wait_for([&] { return !h->active(); }));
}

TEST_F(PoolTest, AStreamWithoutKeyframeStartsAtSlotZero) {
  Runtime rt;
  auto pool = DispatcherPool::create(1, rt.io.get_executor());
  auto p = publisher("live/nokey", true, false);
  auto h = std::make_shared<StreamHandle>("live/nokey");
  Consumer c(*h);
  pool->register_stream("live/nokey", p, h);
  ASSERT_TRUE(wait_for([&] { return h->active(); }));
  // The ring was empty when the worker sought a keyframe, and the P frame written now is expected
  // to come through all the same.
  ASSERT_TRUE(p->read()->write_video(codec::FrameType::P, codec::Duration::from_millis(0),
                                     codec::Duration::from_millis(0), payload("\x00\x00\x00\x01\x41")));
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, DispatchMessage::Kind::VideoFrame);
  EXPECT_EQ(m->frame->frame_type, codec::FrameType::P);
}

TEST_F(PoolTest, RemoveAndStopCommands) {
  Runtime rt;
  auto pool = DispatcherPool::create(1, rt.io.get_executor());
  auto a = std::make_shared<StreamHandle>("live/1");
  auto b = std::make_shared<StreamHandle>("live/2");
  Consumer ca(*a), cb(*b);
  pool->register_stream("live/1", publisher("live/1"), a);
  pool->register_stream("live/2", publisher("live/2"), b);
  // Both adds must have been applied before the removals, or the totals in the log lines below
  // would differ.
  ASSERT_TRUE(wait_for([&] { return a->active() && b->active(); }));

  // An empty result means the queue accepted the command. The worker finds no such path, leaves
  // its table alone and still logs, hence total=2.
  EXPECT_FALSE(pool->remove_stream("live/none"));
  ASSERT_TRUE(wait_for([&] { return cap.contains("Worker 0: Removed stream 'live/none', total=2"); }));
  EXPECT_FALSE(pool->remove_stream("live/1"));
  ASSERT_TRUE(wait_for([&] { return cap.contains("Worker 0: Removed stream 'live/1', total=1"); }));
  EXPECT_EQ(ca.next()->kind, DispatchMessage::Kind::End);
  EXPECT_TRUE(wait_for([&] { return !a->active(); }));

  EXPECT_FALSE(pool->stop_worker(0));
  ASSERT_TRUE(wait_for([&] { return cap.contains("Worker 0: Shutting down"); }));
  // Stopping ends what is left in the table, here only live/2, since live/1 had its End on
  // removal.
  EXPECT_EQ(cb.next()->kind, DispatchMessage::Kind::End);
  EXPECT_TRUE(wait_for([&] { return !b->active(); }));
}

TEST_F(PoolTest, ReleasingThePoolEndsTheWorkersWithoutEnd) {
  Runtime rt;
  auto pool = DispatcherPool::create(1, rt.io.get_executor());
  auto h = std::make_shared<StreamHandle>("live/rel");
  Consumer c(*h);
  pool->register_stream("live/rel", publisher("live/rel"), h);
  ASSERT_TRUE(wait_for([&] { return h->active(); }));
  // Destroying the pool destroys the queue senders, and the worker returns once it finds its queue
  // closed and empty. That exit skips end_stream, unlike a StopWorker command.
  pool.reset();
  // The worker leaves the flag set and sends nothing.
  std::this_thread::sleep_for(20ms);
  // Nothing happening cannot be polled for, hence the fixed pause above; at about 100 microseconds
  // per idle pass it leaves the worker ample time to notice the closed queue.
  EXPECT_TRUE(h->active());
  EXPECT_FALSE(c.rx.try_recv());
}

}  // namespace
}  // namespace ostrivel::core::dispatcher
