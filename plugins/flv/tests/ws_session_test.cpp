/*
 * Runs WS-FLV sessions against an in-memory stream, a bounded outgoing queue and a scripted
 * client, without sockets. The handler pulls frames from the fake subscriber and pushes messages
 * into the queue, which keeps them for the test to inspect. A session ends here because the queue
 * is full, the client closes, or the player is turned away before it subscribes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/frame.hpp"
#include "fake_publisher.hpp"
#include "flv/ws_session.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;
using sdk::http::WsMessage;
using testing::FakeStreams;

// A live stream that always has ten more video frames (the same frame objects for every player
// when `shared` is given).
class EndlessSubscriber final : public sdk::SubscriberHandle {
 public:
  EndlessSubscriber() = default;
  explicit EndlessSubscriber(std::shared_ptr<std::vector<sdk::FramePtr>> shared) : shared_(std::move(shared)) {}
  std::uint64_t id() const override { return 1; }
  std::string name() const override { return "ws-flv"; }
  std::uint8_t start_mode() const override { return 0; }
  // Completes without suspending, so the stream is never what holds a session up; each wait allows
  // ten more reads before read_video returns a null frame.
  asio::awaitable<WaitResult> wait_for_data() override {
    ready_ = 10;
    co_return WaitResult{};
  }
  ostrivel::Result<sdk::FramePtr, codec::MediaError> read_video() override {
    if (ready_ == 0) return sdk::FramePtr{};
    --ready_;
    // Counts from 1, so a shared list is read from index 1 and its element 0 comes up only when n
    // reaches the list size. The list must not be empty, as its size is the divisor.
    const std::uint64_t n = ++seq_;
    if (shared_) return (*shared_)[n % shared_->size()];
    auto f = std::make_shared<codec::AVFrame>(codec::AVFrame::from_nalus(
        n, codec::FrameType::P, codec::Duration::from_millis(40 * n), codec::Duration::from_millis(40 * n),
        {codec::Bytes(std::string("\x41\x9a\x00\x10", 4))}, codec::VideoCodec::H264));
    return sdk::FramePtr(f);
  }
  sdk::FramePtr read_audio() override { return nullptr; }
  bool is_closed() const override { return false; }
  void stop() override {}
  bool audio_ready() const override { return false; }
  std::size_t video_lag() const override { return 0; }
  std::size_t audio_lag() const override { return 0; }
  void set_opus_passthrough(bool) override {}

 private:
  int ready_ = 0;
  std::uint64_t seq_ = 0;
  std::shared_ptr<std::vector<sdk::FramePtr>> shared_;
};

// The outgoing queue of a player: bounded, drained by nobody.
class BoundedSender final : public sdk::http::WsSender {
 public:
  explicit BoundedSender(std::size_t cap) : cap_(cap) {}
  // Does not wait for room: a full queue gives false at once, as in try_send.
  asio::awaitable<bool> send(WsMessage m) override { co_return try_send(std::move(m)); }
  bool try_send(WsMessage m) override {
    if (sent.size() >= cap_) return false;
    sent.push_back(std::move(m));
    return true;
  }
  std::vector<WsMessage> sent;

 private:
  std::size_t cap_;
};

// A client that says nothing, or closes at once.
class Receiver final : public sdk::http::WsReceiver {
 public:
  explicit Receiver(bool close_now) : close_now_(close_now) {}
  asio::awaitable<std::optional<WsMessage>> recv() override {
    if (close_now_) co_return WsMessage::close();
    // One hour is far beyond the 5 s a session is run for, so this client stays silent for the
    // whole test.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  bool close_now_;
};

// One player's run with its own streams and queue, left in place afterwards for the checks.
struct Session {
  FakeStreams streams;
  std::shared_ptr<BoundedSender> out;
  bool ended = false;

  // Runs one session to its end or for at most 5 s; `ended` stays false if the handler has not
  // returned by then. A shared_handler keeps using the streams it was built with, not this
  // Session's.
  void run(std::string path, std::size_t capacity, bool client_closes,
           std::shared_ptr<std::vector<sdk::FramePtr>> frames = nullptr, FlvWsHandler* shared_handler = nullptr) {
    if (!shared_handler || !streams.next_subscriber)
      streams.next_subscriber = std::make_shared<EndlessSubscriber>(std::move(frames));
    out = std::make_shared<BoundedSender>(capacity);
    // The empty deleter leaves `streams` to the Session, which outlives the handler.
    FlvWsHandler own(std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {}));
    FlvWsHandler& handler = shared_handler ? *shared_handler : own;
    // Declared after the handler and the queue, so it is destroyed first, and coroutines still
    // suspended in it go away while what they refer to is alive.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await handler.handle(path, std::nullopt, {}, out, std::make_shared<Receiver>(client_closes));
          ended = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
  }
};

TEST(FlvWsSession, APlayerThatStopsReadingIsDroppedAtTheQueueBound) {
  Session s;
  s.run("/live/test.flv", 256, false);
  ASSERT_TRUE(s.ended);
  EXPECT_EQ(s.streams.unsubscribes, 1);
  // The FLV header takes one slot, which leaves 255 for tags.
  ASSERT_EQ(s.out->sent.size(), 256u);  // never more than the queue holds
  EXPECT_EQ(s.out->sent[0].data.view(), std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  EXPECT_EQ(static_cast<std::uint8_t>(s.out->sent[1].data.view()[0]), 9);  // a video tag
  ASSERT_TRUE(s.streams.last_options.has_value());
  EXPECT_EQ(s.streams.last_options->name, "ws-flv");
  EXPECT_EQ(s.streams.last_options->keyframe_wait, codec::Duration::from_secs(30));
}

TEST(FlvWsSession, PlayersOfOneStreamSendTheSameTagBytes) {
  auto frames = std::make_shared<std::vector<sdk::FramePtr>>();
  for (std::uint64_t i = 0; i < 40; ++i)
    frames->push_back(std::make_shared<codec::AVFrame>(codec::AVFrame::from_nalus(
        i, i == 0 ? codec::FrameType::IDR : codec::FrameType::P, codec::Duration::from_millis(40 * i),
        codec::Duration::from_millis(40 * i), {codec::Bytes(std::string(5000, '\x41'))}, codec::VideoCodec::H264)));
  Session a, b;
  // Both runs go through this one handler, and so through a's streams.
  FlvWsHandler handler(std::shared_ptr<sdk::StreamManager>(&a.streams, [](auto*) {}));
  a.run("/live/test.flv", 20, false, frames, &handler);
  // The second player is served from a.streams too, so its fresh subscriber goes there; it starts
  // again at the same frame as the first, which lines up the two queues index by index.
  a.streams.next_subscriber = std::make_shared<EndlessSubscriber>(frames);
  b.run("/live/test.flv", 20, false, frames, &handler);
  ASSERT_EQ(a.out->sent.size(), 20u);
  ASSERT_EQ(b.out->sent.size(), 20u);
  // Starts at 1 because message 0 is the FLV header. The check is for shared storage, which equal
  // but separately built tags would not pass.
  for (std::size_t i = 1; i < 20; ++i) EXPECT_TRUE(a.out->sent[i].data.shares_with(b.out->sent[i].data)) << i;
}

TEST(FlvWsSession, ClientCloseEndsTheSessionWithAClose) {
  Session s;
  // The large capacity leaves room for the closing message, so the client's close and not a full
  // queue ends the session. The gb28181 path also selects the 120 s keyframe wait, against 30 s
  // for live/.
  s.run("/gb28181/cam.flv", 100000, true);
  ASSERT_TRUE(s.ended);
  EXPECT_EQ(s.streams.unsubscribes, 1);
  ASSERT_FALSE(s.out->sent.empty());
  EXPECT_EQ(s.out->sent.back().kind, WsMessage::Kind::Close);
  EXPECT_EQ(s.streams.last_options->keyframe_wait, codec::Duration::from_secs(120));
}

TEST(FlvWsSession, EmptyPathOrRefusedPlayerGetsOnlyAClose) {
  for (bool refuse : {false, true}) {
    Session s;
    if (refuse) s.streams.refuse_auth = "auth failed missing secret";
    // "/.flv" has no stream name before its suffix. Neither case gets as far as subscribing, so
    // last_options stays unset.
    s.run(refuse ? "/live/test.flv" : "/.flv", 10, false);
    ASSERT_TRUE(s.ended);
    ASSERT_EQ(s.out->sent.size(), 1u);
    EXPECT_EQ(s.out->sent[0].kind, WsMessage::Kind::Close);
    EXPECT_FALSE(s.streams.last_options.has_value());
  }
}

}  // namespace
}  // namespace plugin_flv
