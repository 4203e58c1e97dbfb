#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "rtmp/chunk.hpp"
#include "rtmp/io.hpp"
#include "rtmp/player.hpp"

namespace plugin_rtmp {
namespace {

using ostrivel::codec::AVFrame;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;

ostrivel::sdk::FramePtr frame(bool video, uint64_t ms, std::size_t size, uint64_t sequence = 0,
                              std::shared_ptr<const ostrivel::codec::VideoCodecConfig> config = nullptr) {
  AVFrame f;
  f.sequence = sequence;
  f.video_config = std::move(config);
  f.media_kind = video ? MediaKind::Video : MediaKind::Audio;
  f.frame_type = video ? FrameType::IDR : FrameType::Unknown;
  f.pts = f.dts = Duration::from_millis(ms);
  std::vector<uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  f.data = Bytes(std::move(data));
  return std::make_shared<const AVFrame>(std::move(f));
}

// Every message of a batch, written through a socket that takes only part of it at a time,
// comes out of a chunk reader whole: same body, timestamp, type and message stream, whether
// the batch points at the message in memory or in the stream's message file (a file smaller
// than a message makes one of its own for it, the next message starts another).
TEST(RtmpPlayerBatch, SharedMessagesReadBackWhole) {
  struct Case {
    const char* name;
    uint32_t chunk_size;
    uint64_t ms;
    std::size_t video_size;
    bool from_file;
  };
  const Case cases[] = {
      {"one chunk", 4096, 40, 100, false},
      {"exact chunk multiple", 128, 1000, 128 * 3 - 5, false},  // the FLV body adds 5 bytes
      {"many chunks, partial writes", 4096, 123456, 600000, false},
      {"extended timestamp", 128, 0x1000000, 1000, false},
      {"file: one chunk", 4096, 40, 100, true},
      {"file: many chunks, partial writes", 4096, 123456, 600000, true},
      {"file: extended timestamp", 128, 0x1000000, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    auto video = frame(true, c.ms, c.video_size);
    auto audio = frame(false, c.ms + 1, 300);
    PlayerBatch batch;
    MessageCache cache(64 * 1024);
    if (c.from_file) {
      // The first player's ask builds the message, the second's puts it in the file.
      cache.get(video, true, c.chunk_size);
      cache.get(audio, false, c.chunk_size);
      auto v = cache.get(video, true, c.chunk_size);
      auto a = cache.get(audio, false, c.chunk_size);
      ASSERT_TRUE(v->file && a->file);
      EXPECT_EQ(v->file == a->file, c.video_size < 64 * 1024);
      batch.add(std::move(v));
      batch.add(std::move(a));
    } else {
      batch.add(chunk_message(video, true, c.chunk_size));
      batch.add(chunk_message(audio, false, c.chunk_size));
    }
    EXPECT_TRUE(batch.has_keyframe());

    std::vector<uint8_t> wire;
    bool done = false;
    int rounds = 0;
    while (!done) {
      ASSERT_FALSE(batch.write_now(fds[0], done));
      uint8_t buf[65536];
      ssize_t n;
      while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) wire.insert(wire.end(), buf, buf + n);
      ++rounds;
    }
    if (c.video_size > 100000) {
      EXPECT_GT(rounds, 1);
    }
    EXPECT_TRUE(batch.empty());
    ::close(fds[0]);
    ::close(fds[1]);

    ChunkReader reader;
    ASSERT_TRUE(reader.set_chunk_size(c.chunk_size).ok());
    InputBuffer in;
    in.append(wire.data(), wire.size());
    std::vector<RtmpMessage> got;
    for (;;) {
      auto m = reader.poll(in);
      ASSERT_TRUE(m.ok());
      if (!m->has_value()) break;
      got.push_back(std::move(**m));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(got[0].message_type, MessageTypeId::Video);
    EXPECT_EQ(got[0].timestamp, static_cast<uint32_t>(c.ms));
    EXPECT_EQ(got[0].message_stream_id, 1u);
    EXPECT_EQ(got[0].payload.to_vector(), video->flv_video_tag_body().to_vector());
    EXPECT_EQ(got[1].message_type, MessageTypeId::Audio);
    EXPECT_EQ(got[1].timestamp, static_cast<uint32_t>(c.ms + 1));
    EXPECT_EQ(got[1].payload.to_vector(), audio->flv_audio_tag_body().to_vector());
  }
}

TEST(RtmpPlayerBatch, WriteToClosedPeerFails) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  PlayerBatch batch;
  batch.add(chunk_message(frame(false, 0, 10), false, 4096));
  bool done = true;
  EXPECT_EQ(batch.write_now(fds[0], done).value(), EPIPE);
  EXPECT_FALSE(done);
  ::close(fds[0]);
}

TEST(RtmpMessageCache, SharesOneMessagePerFrameAndChunkSize) {
  MessageCache cache;
  auto f = frame(true, 0, 10);
  auto a = cache.get(f, true, 4096);
  EXPECT_EQ(cache.get(f, true, 4096), a);
  EXPECT_NE(cache.get(f, true, 128), a);
  EXPECT_NE(cache.get(f, false, 4096), a);
  // Players far behind the others still get their frames, built anew.
  for (int i = 0; i < 200; ++i) cache.get(frame(true, i, 10), true, 4096);
  auto again = cache.get(f, true, 4096);
  EXPECT_EQ(again->frame, f);
  EXPECT_EQ(again->size, a->size);
}


// Players of one stream on every loop share its messages: a frame is chunked once in the
// process, and a live one goes to the message file when built once the stream has many players
// (the message never changes after it was handed out, whichever thread asks next); a player's
// own backlog stays in memory.
TEST(RtmpStreamMessages, OneMessagePerFrameInTheProcess) {
  auto first = StreamMessages::join("live/shared-test");
  auto f = frame(true, 0, 10, 1);
  auto alone = first->get(f, true, 4096, true);
  EXPECT_EQ(alone->file, nullptr);  // one player: sent from memory
  auto second = StreamMessages::join("live/shared-test");
  EXPECT_EQ(first, second);
  EXPECT_NE(StreamMessages::join("live/other-test"), first);
  std::shared_ptr<const ChunkedMessage> from_thread;
  std::thread([&] { from_thread = second->get(f, true, 4096, true); }).join();
  EXPECT_EQ(from_thread, alone);
  EXPECT_EQ(alone->file, nullptr);
  // Below kFileFrom players every message stays in memory; from there a live one goes to the file.
  for (int n = 2; n < StreamMessages::kFileFrom - 1; ++n) StreamMessages::join("live/shared-test");
  EXPECT_EQ(second->get(frame(true, 40, 10, 2), true, 4096, true)->file, nullptr);
  StreamMessages::join("live/shared-test");
  auto g = frame(true, 80, 10, 3);
  EXPECT_EQ(second->get(frame(false, 60, 10, 1), false, 4096, false)->file, nullptr);  // a backlog
  auto many = second->get(g, true, 4096, true);
  EXPECT_NE(many->file, nullptr);
  EXPECT_EQ(first->get(g, true, 4096, true), many);
  second->leave();
  EXPECT_EQ(first->get(frame(true, 120, 10, 4), true, 4096, true)->file, nullptr);
  for (int n = 1; n < StreamMessages::kFileFrom; ++n) first->leave();
}

// ---- the loop's pass, with players on real loopback connections ----

// A stream as players see it: frames in order, a version that moves with every frame, and an
// end. Every subscriber reads at its own position.
struct FakeStream {
  std::vector<ostrivel::sdk::FramePtr> video;
  uint64_t version = 0;
  bool ended = false;
  std::vector<boost::asio::steady_timer*> waiters;
  void notify() {
    ++version;
    for (auto* t : waiters) t->cancel();
  }
};

class FakeSubscriber : public ostrivel::sdk::SubscriberHandle {
 public:
  explicit FakeSubscriber(FakeStream& s) : s_(s), seen_(s.version) {}
  uint64_t id() const override { return 1; }
  std::string name() const override { return "test"; }
  uint8_t start_mode() const override { return 0; }
  boost::asio::awaitable<WaitResult> wait_for_data() override {
    // A deaf subscriber hears only the end, like one whose player left the stream.
    while (!s_.ended && (seen_ == s_.version || deaf)) {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer t(executor, PlayerClock::time_point::max());
      s_.waiters.push_back(&t);
      boost::system::error_code ec;
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::erase(s_.waiters, &t);
    }
    if (s_.ended) co_return WaitResult(Err{ostrivel::codec::MediaError::channel_closed()});
    seen_ = s_.version;
    co_return WaitResult{};
  }
  ostrivel::Result<ostrivel::sdk::FramePtr, ostrivel::codec::MediaError> read_video() override {
    if (next_ == s_.video.size()) return ostrivel::sdk::FramePtr{};
    ++reads;
    return s_.video[next_++];
  }
  ostrivel::sdk::FramePtr read_audio() override { return nullptr; }
  bool is_closed() const override { return false; }
  void stop() override {}
  bool audio_ready() const override { return false; }
  std::size_t video_lag() const override { return s_.video.size() - next_; }
  std::size_t audio_lag() const override { return 0; }
  void set_opus_passthrough(bool) override {}
  bool deaf = false;
  std::size_t reads = 0;  // frames read

 private:
  FakeStream& s_;
  uint64_t seen_;
  std::size_t next_ = 0;
};

// Under load, video sets the pace of a held batch: it leaves with the frame that completes the
// window, never with a batch of audio only (that waits for the backstop).
TEST(RtmpHoldRule, VideoCompletesTheWindow) {
  using std::chrono::milliseconds;
  struct Case {
    int window_ms, interval_ms;
    int64_t newest, sent;
    bool complete;
  };
  constexpr int64_t none = INT64_MIN;
  const Case cases[] = {
      {0, 33, 1000, 1000, true},    // no window: everything leaves at once
      {100, 33, none, none, false},  // no video yet
      {100, 33, 1000, none, true},   // first video of the player
      {100, 33, 1000, 1000, false},  // nothing new: audio alone waits
      {100, 33, 1033, 1000, false},  // one frame held
      {100, 33, 1066, 1000, false},  // two: 66 short of 100
      {100, 33, 1099, 1000, false},  // three: 99 ms, one short
      {100, 33, 1100, 1000, true},   // the held video spans the window
      {100, 40, 1080, 1000, false},  // 25 fps: two frames are not a window yet
      {100, 40, 1120, 1000, true},   // three are; the first of them was held 80 ms
      {50, 33, 1033, 1000, false},   // 30 fps, 50 ms: one frame waits for the next
      {50, 34, 1034, 1000, false},
      {50, 33, 1067, 1000, true},    // two frames a send
      {100, 0, 1066, 1000, false},   // pace unknown: the whole window of media
      {100, 0, 1100, 1000, true},
      {100, 33, 500, 1000, true},    // timestamps went back
  };
  for (const auto& c : cases) {
    const HoldRule rule{milliseconds(c.window_ms), milliseconds(c.interval_ms)};
    EXPECT_EQ(rule.video_complete(c.newest, c.sent), c.complete)
        << c.window_ms << " " << c.interval_ms << " " << c.newest << " " << c.sent;
  }
  // The frame that completes the window is due up to an interval after it; a late one is
  // waited for half an interval more (at most 20 ms); without video, the window alone.
  EXPECT_EQ(HoldRule({milliseconds(100), milliseconds(33)}).backstop(), std::chrono::microseconds(149500));
  EXPECT_EQ(HoldRule({milliseconds(100), milliseconds(200)}).backstop(), milliseconds(320));
  EXPECT_EQ(HoldRule({milliseconds(100), milliseconds(0)}).backstop(), milliseconds(100));
}

// Players on loopback sockets, each with a reader collecting the timestamps it receives, and a
// publisher that pushes video frames 30 ms apart, then ends the stream.
struct PassRig {
  // `frame_size` bytes a frame; every reader stops reading for `stall` once it has been reading
  // for 500 ms (past the players' own start), on sockets with small buffers when it does, so
  // that the players' writes in the pass come back short meanwhile.
  explicit PassRig(int players, std::size_t frame_bytes = 5000,
                   std::chrono::milliseconds stall = std::chrono::milliseconds(0))
      : n(players), frame_size(frame_bytes), ends(players), got(players), messages(players), live(players, nullptr) {
    using boost::asio::ip::tcp;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(io);
      clients.back().connect(acceptor.local_endpoint());
      servers.push_back(acceptor.accept());
      subs.push_back(std::make_shared<FakeSubscriber>(stream));
      if (stall.count() > 0) {
        servers.back().set_option(boost::asio::socket_base::send_buffer_size(32768));
        clients.back().set_option(boost::asio::socket_base::receive_buffer_size(32768));
      }
    }
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(io, [this, i]() -> boost::asio::awaitable<void> {
        RtmpPlayer player(subs[i], servers[i], 4096, i, "live/test", std::chrono::milliseconds(30000));
        if (setup) setup(player);
        live[i] = &player;
        ends[i] = co_await player.run();
        live[i] = nullptr;
        servers[i].shutdown(tcp::socket::shutdown_send);
      }, boost::asio::detached);
      boost::asio::co_spawn(io, [this, i, stall]() -> boost::asio::awaitable<void> {
        const auto stall_at = PlayerClock::now() + std::chrono::milliseconds(500);
        bool stalled = stall.count() <= 0;
        InputBuffer in;
        ChunkReader reader;
        (void)reader.set_chunk_size(4096);
        for (;;) {
          auto m = co_await read_message(clients[i], in, reader);
          if (!m) break;
          got[i].push_back(m->timestamp);
          messages[i].push_back(*m);
          if (!stalled && PlayerClock::now() >= stall_at) {
            stalled = true;
            boost::asio::steady_timer t(io, stall);
            co_await t.async_wait(boost::asio::use_awaitable);
          }
        }
      }, boost::asio::detached);
    }
  }
  // Frame k carries timestamp 20k; before_frame(k) runs before it is pushed.
  void publish(int frames, std::function<void(int)> before_frame = {}) {
    boost::asio::co_spawn(io, [this, frames, before_frame]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(io);
      for (int k = 0; k < frames; ++k) {
        if (before_frame) before_frame(k);
        stream.video.push_back(
            frame(true, 20u * k, frame_size, static_cast<uint64_t>(k), config_of ? config_of(k) : nullptr));
        stream.notify();
        t.expires_after(std::chrono::milliseconds(30));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      stream.ended = true;
      stream.notify();
    }, boost::asio::detached);
    io.run_for(std::chrono::seconds(10));
  }
  static std::vector<uint32_t> timestamps(std::size_t frames) {
    std::vector<uint32_t> want;
    for (std::size_t k = 0; k < frames; ++k) want.push_back(static_cast<uint32_t>(20u * k));
    return want;
  }

  int n;
  std::size_t frame_size;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  FakeStream stream;
  std::vector<boost::asio::ip::tcp::socket> servers, clients;
  std::vector<std::shared_ptr<FakeSubscriber>> subs;
  std::vector<std::optional<Result<PlayEnd, RtmpError>>> ends;
  std::vector<std::vector<uint32_t>> got;
  std::vector<std::vector<RtmpMessage>> messages;  // what each reader got, whole
  std::vector<RtmpPlayer*> live;
  std::function<void(RtmpPlayer&)> setup;  // runs on each player before it plays
  // The codec configuration frame k is under (none by default).
  std::function<std::shared_ptr<const ostrivel::codec::VideoCodecConfig>(int)> config_of;
};

// Players that outlive their first second are served by their loop's pass: each gets every
// frame once, in order, and each learns of the end (not only the one the pass waits for).
TEST(RtmpPlayerPass, EveryPlayerGetsEveryFrameAndTheEnd) {
  constexpr int kFrames = 45;  // the last ones reach settled players only
  PassRig rig(3);
  rig.publish(kFrames);
  for (int i = 0; i < rig.n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rig.ends[i].has_value());
    ASSERT_TRUE(rig.ends[i]->ok());
    EXPECT_EQ(**rig.ends[i], PlayEnd::StreamEnded);
    EXPECT_EQ(rig.got[i], PassRig::timestamps(kFrames));
  }
}

// A player whose peer takes nothing for a while has its sends come back short in the pass;
// it finishes them by itself and goes back to the pass with frames already waiting, whose
// first send comes back short again: it still gets every frame and the end, also while the
// frames of several such players are read once for all.
TEST(RtmpPlayerPass, PlayerWhoseWritesComeBackShortGetsEveryFrame) {
  constexpr int kFrames = 40;
  for (int players : {1, 3}) {
    SCOPED_TRACE(players);
    PassRig rig(players, 200000, std::chrono::milliseconds(300));
    rig.publish(kFrames);
    for (int i = 0; i < players; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(rig.ends[i].has_value());
      ASSERT_TRUE(rig.ends[i]->ok());
      EXPECT_EQ(**rig.ends[i], PlayEnd::StreamEnded);
      EXPECT_EQ(rig.got[i], PassRig::timestamps(kFrames));
    }
  }
}

// Settled players at the same place read the stream once between them: until the end, the
// frames read from all their subscribers together are little more than the frames of the
// stream (each read them by itself only in its first moments), and every player still gets
// every frame once.
TEST(RtmpPlayerPass, PlayersAtTheSamePlaceShareOneRead) {
  constexpr int kPlayers = 4;
  constexpr int kFrames = 45;
  PassRig rig(kPlayers);
  std::size_t reads = 0;
  rig.publish(kFrames, [&](int k) {
    if (k != kFrames - 1) return;
    for (const auto& sub : rig.subs) reads += sub->reads;
  });
  EXPECT_LT(reads, static_cast<std::size_t>(kFrames + kPlayers * 12));
  for (int i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rig.ends[i].has_value());
    EXPECT_EQ(rig.got[i], PassRig::timestamps(kFrames));
  }
}

// Players leave the pass one after another while their subscribers hear nothing more (the
// first to go is the one the pass waits for in some of the cases): the pass writes nothing
// more to them, and the one left still gets every frame and the end.
TEST(RtmpPlayerPass, PlayersLeavingThePassLeaveTheRestServed) {
  constexpr int kPlayers = 3;
  constexpr int kFrames = 40;
  for (int survivor = 0; survivor < kPlayers; ++survivor) {
    SCOPED_TRACE(survivor);
    PassRig rig(kPlayers);
    std::vector<std::size_t> left_at(kPlayers, SIZE_MAX);
    int leaving = 0;
    rig.publish(kFrames, [&](int k) {
      if (k != 15 && k != 25) return;  // well past the players' own start
      if (leaving == survivor) ++leaving;
      rig.subs[leaving]->deaf = true;
      if (rig.live[leaving]) rig.live[leaving]->abort();
      left_at[leaving] = rig.stream.video.size();
      ++leaving;
    });
    const auto want = PassRig::timestamps(kFrames);
    for (int i = 0; i < kPlayers; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(rig.ends[i].has_value());
      ASSERT_TRUE(rig.ends[i]->ok());
      if (i == survivor) {
        EXPECT_EQ(**rig.ends[i], PlayEnd::StreamEnded);
        EXPECT_EQ(rig.got[i], want);
      } else {
        EXPECT_EQ(**rig.ends[i], PlayEnd::Stopped);
        EXPECT_EQ(rig.got[i], std::vector<uint32_t>(want.begin(), want.begin() + left_at[i]));
      }
    }
  }
}

// A player that started before the stream's sequence header gets it before the first frame once
// it is known, and a kept player whose stream changes configuration gets the new header before
// the new configuration's key frame: each header carries the timestamp of the frame it precedes
// (as the session writes it, with a full chunk header), so the player's timestamps never go back.
TEST(RtmpPlayerPass, SequenceHeadersMidStreamCarryTheTimeOfTheFrameTheyPrecede) {
  constexpr int kFrames = 30;
  constexpr int kKnownFrom = 5, kChangeAt = 15;
  auto config = [](const char* record) {
    auto c = std::make_shared<ostrivel::codec::VideoCodecConfig>();
    c->record = ostrivel::codec::Bytes(std::string(record));
    return std::shared_ptr<const ostrivel::codec::VideoCodecConfig>(std::move(c));
  };
  const auto big = config("sps-640x360"), small = config("sps-320x240");
  PassRig rig(1);
  rig.config_of = [&](int k) { return k < kChangeAt ? big : small; };
  bool known = false;
  std::vector<uint32_t> asked;
  ChunkWriter writer;
  writer.set_chunk_size(4096);
  rig.setup = [&](RtmpPlayer& p) {
    p.expect_late_headers(true, false, [&](bool video, bool, uint32_t ts) {
      asked.push_back(ts);
      LateHeaders out;
      if (!video || !known) return out;
      auto bytes = std::make_shared<std::vector<uint8_t>>();
      writer.forget(kCsidVideo);
      encode_rtmp_message(writer, *bytes,
                          RtmpMessage{Bytes(std::vector<uint8_t>{0x17, 0, 0, 0, 0}), ts, 1, MessageTypeId::Video},
                          kCsidVideo);
      out.bytes = std::move(bytes);
      out.video = true;
      return out;
    });
  };
  rig.publish(kFrames, [&](int k) {
    if (k == kKnownFrom) known = true;
  });
  ASSERT_TRUE(rig.ends[0].has_value());
  // Each message as (sequence header?, timestamp).
  std::vector<std::pair<bool, uint32_t>> got, want;
  for (const auto& m : rig.messages[0]) got.emplace_back(m.payload.size() == 5 && m.payload[1] == 0, m.timestamp);
  for (int k = 0; k < kFrames; ++k) {
    if (k == kKnownFrom || k == kChangeAt) want.emplace_back(true, 20u * k);
    want.emplace_back(false, 20u * k);
  }
  EXPECT_EQ(got, want);
  // Asked before each frame while the header was missing, then at the change.
  std::vector<uint32_t> want_asked;
  for (int k = 0; k <= kKnownFrom; ++k) want_asked.push_back(20u * k);
  want_asked.push_back(20u * kChangeAt);
  EXPECT_EQ(asked, want_asked);
}

// A player halted mid-stream (its peer paused, or closed the stream) ends at once with nothing
// more of the stream, and what it did send is whole messages; a player beside it plays on. The
// connection's own replies, queued while it plays, leave between two frames, never inside one,
// also while its writes come back short.
TEST(RtmpPlayerPass, HaltedPlayerEndsAtOnceAndRepliesGoBetweenFrames) {
  constexpr int kFrames = 40;
  constexpr uint32_t kReplyStamp = 7777;
  for (std::size_t size : {std::size_t{5000}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    PassRig rig(2, size, size > 5000 ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0));
    std::vector<uint8_t> pending;
    ChunkWriter writer;
    writer.set_chunk_size(4096);
    int renewals = 0;
    std::size_t halted_at = 0;
    rig.publish(kFrames, [&](int k) {
      if (k == 1 && rig.live[0]) {
        rig.live[0]->send_replies_from(&pending);
        rig.live[0]->on_taking([&](PlayerClock::duration) { ++renewals; });
      }
      if (k == 12) {
        RtmpMessage pong;
        pong.payload = Bytes(std::vector<uint8_t>{0, 7, 0, 0, 0, 1});
        pong.message_type = MessageTypeId::UserControl;
        pong.timestamp = kReplyStamp;
        encode_rtmp_message(writer, pending, pong, kCsidControl);
        if (rig.live[0]) rig.live[0]->replies_waiting();
      }
      if (k == 25 && rig.live[0]) {
        halted_at = rig.stream.video.size();
        rig.live[0]->halt();
      }
    });
    const auto want = PassRig::timestamps(kFrames);
    ASSERT_TRUE(rig.ends[0].has_value());
    ASSERT_TRUE(rig.ends[0]->ok());
    EXPECT_EQ(**rig.ends[0], PlayEnd::Stopped);
    EXPECT_TRUE(pending.empty());
    auto got = rig.got[0];
    EXPECT_EQ(std::count(got.begin(), got.end(), kReplyStamp), 1);
    std::erase(got, kReplyStamp);
    ASSERT_LE(got.size(), halted_at);
    EXPECT_EQ(got, std::vector<uint32_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got.size())));
    EXPECT_GE(renewals, 1);
    EXPECT_EQ(rig.got[1], want);
  }
}

}  // namespace
}  // namespace plugin_rtmp
