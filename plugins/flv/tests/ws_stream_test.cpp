#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/frame.hpp"
#include "fake_publisher.hpp"
#include "flv/ws_framed.hpp"
#include "flv/ws_stream.hpp"

namespace plugin_flv {
namespace {

namespace asio = boost::asio;
namespace codec = ostrivel::codec;
namespace sdk = ostrivel::sdk;
using asio::ip::tcp;
using testing::FakeStreams;

// A client frame: masked, as every client must send them.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string out(1, static_cast<char>(first));
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  const std::uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(m | payload.size());
  } else {
    out += static_cast<char>(m | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  if (masked) out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return out;
}

// A live stream: one video frame every 5 ms, an IDR every ten.
class PacedSubscriber final : public sdk::SubscriberHandle {
 public:
  std::uint64_t id() const override { return 1; }
  std::string name() const override { return "ws-flv"; }
  std::uint8_t start_mode() const override { return 0; }
  asio::awaitable<WaitResult> wait_for_data() override {
    const auto coro_executor = co_await asio::this_coro::executor;
    asio::steady_timer t(coro_executor, std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ready_ = 1;
    co_return WaitResult{};
  }
  ostrivel::Result<sdk::FramePtr, codec::MediaError> read_video() override {
    if (ready_ == 0) return sdk::FramePtr{};
    --ready_;
    const std::uint64_t n = seq_++;
    return sdk::FramePtr(std::make_shared<codec::AVFrame>(codec::AVFrame::from_nalus(
        n, n % 10 == 0 ? codec::FrameType::IDR : codec::FrameType::P, codec::Duration::from_millis(40 * n),
        codec::Duration::from_millis(40 * n), {codec::Bytes(std::string(n % 3 == 0 ? 70000 : 300, '\x41'))},
        codec::VideoCodec::H264)));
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
};

struct ServerFrame {
  std::uint8_t op = 0;
  std::string payload;
};

// Splits what the server sent into frames; false when the bytes are not whole, final, unmasked frames.
bool parse_server_frames(const std::string& d, std::vector<ServerFrame>& out) {
  std::size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(d[pos]), b1 = static_cast<std::uint8_t>(d[pos + 1]);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) return false;
    std::uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (d.size() - pos < 2 + n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(d[pos + 2 + i]);
      head += n;
    }
    if (d.size() - pos - head < len) return false;
    out.push_back({static_cast<std::uint8_t>(b0 & 0x0F), d.substr(pos + head, len)});
    pos += head + len;
  }
  return true;
}

// One live stream that several subscribers read on their own, each counting its reads; every
// subscriber gets the same shared frames.
struct LiveStream {
  std::vector<sdk::FramePtr> video, audio;
  bool ended = false;
};

class LiveSubscriber final : public sdk::SubscriberHandle {
 public:
  explicit LiveSubscriber(std::shared_ptr<LiveStream> s) : stream_(std::move(s)) {}
  std::uint64_t id() const override { return 1; }
  std::string name() const override { return "ws-flv"; }
  std::uint8_t start_mode() const override { return 0; }
  asio::awaitable<WaitResult> wait_for_data() override {
    auto s = stream_;  // the subscriber may be gone when the wait completes
    auto self = this;
    const auto coro_executor = co_await asio::this_coro::executor;
    asio::steady_timer t(coro_executor);
    for (;;) {
      if (s->ended) co_return ostrivel::Err{codec::MediaError::internal("stream ended")};
      t.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s.use_count() > 1 && (s->video.size() > self->video_at_ || s->audio.size() > self->audio_at_))
        co_return WaitResult{};
    }
  }
  ostrivel::Result<sdk::FramePtr, codec::MediaError> read_video() override {
    if (video_at_ >= stream_->video.size()) return sdk::FramePtr{};
    ++reads;
    return stream_->video[video_at_++];
  }
  sdk::FramePtr read_audio() override {
    if (audio_at_ >= stream_->audio.size()) return nullptr;
    ++reads;
    return stream_->audio[audio_at_++];
  }
  bool is_closed() const override { return false; }
  void stop() override {}
  bool audio_ready() const override { return audio_at_ < stream_->audio.size(); }
  std::size_t video_lag() const override { return 0; }
  std::size_t audio_lag() const override { return 0; }
  void set_opus_passthrough(bool) override {}

  std::size_t reads = 0;

 private:
  std::shared_ptr<LiveStream> stream_;
  std::size_t video_at_ = 0, audio_at_ = 0;
};

// WS-FLV players of one live stream on one event loop, each on a subscriber of its own. Frame k
// of each track: video decoded at 20k ms, audio at 20k + 10 ms, one pair every 30 ms.
struct WsPassRig {
  explicit WsPassRig(int players) : n(players), got(players), closed(players, false) {
    streams.make_subscriber = [this] {
      auto s = std::make_shared<LiveSubscriber>(live);
      subs.push_back(s);
      return s;
    };
  }

  // Starts the players one after another (subscriber i is player i's), then publishes `frames`
  // pairs; before_frame(k) runs before pair k. The stream ends after the last one.
  void run(int frames, const std::function<void(int)>& before_frame = {}) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (int i = 0; i < n; ++i) {
      servers.push_back(std::make_unique<tcp::socket>(io));
      clients.push_back(std::make_unique<tcp::socket>(io));
      clients.back()->connect(acceptor.local_endpoint());
      acceptor.accept(*servers.back());
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto coro_executor = co_await asio::this_coro::executor;
          asio::steady_timer t(coro_executor);
          for (int i = 0; i < n; ++i) {
            asio::co_spawn(
                io,
                [this, i]() -> asio::awaitable<void> {
                  co_await handler.serve_stream("/live/pass.flv", std::nullopt, {}, *servers[i], {}, {});
                  ++served;
                  servers[i]->close();
                },
                asio::detached);
            asio::co_spawn(io, read_client(i), asio::detached);
            while (subs.size() <= static_cast<std::size_t>(i)) {
              t.expires_after(std::chrono::milliseconds(2));
              co_await t.async_wait(asio::use_awaitable);
            }
          }
          for (int k = 0; k < frames; ++k) {
            if (before_frame) before_frame(k);
            const auto ms = static_cast<std::uint64_t>(20 * k);
            live->video.push_back(std::make_shared<codec::AVFrame>(codec::AVFrame::from_nalus(
                static_cast<std::uint64_t>(k), k % 10 == 0 ? codec::FrameType::IDR : codec::FrameType::P,
                codec::Duration::from_millis(ms), codec::Duration::from_millis(ms),
                {codec::Bytes(std::string("\x41\x9a", 2))}, codec::VideoCodec::H264)));
            auto a = std::make_shared<codec::AVFrame>();
            a->media_kind = codec::MediaKind::Audio;
            a->sequence = static_cast<std::uint64_t>(k);
            a->pts = a->dts = codec::Duration::from_millis(ms + 10);
            a->data = codec::Bytes(std::string("AU"));
            live->audio.push_back(a);
            want.emplace_back(9, 20u * k);
            want.emplace_back(8, 20u * k + 10);
            t.expires_after(std::chrono::milliseconds(30));
            co_await t.async_wait(asio::use_awaitable);
          }
          for (const auto& s : subs) read_before_end += s->reads;
          live->ended = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
  }

  // The client's side: reads what the server sends, answers its close.
  asio::awaitable<void> read_client(int i) {
    std::array<char, 8192> buf;
    bool answered = false;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t k =
          co_await clients[i]->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      got[i].append(buf.data(), k);
      if (ec) break;
      std::vector<ServerFrame> frames;
      if (!answered && parse_server_frames(got[i], frames) && !frames.empty() && frames.back().op == ws::kClose) {
        answered = true;
        co_await asio::async_write(*clients[i], asio::buffer(client_frame(0x88, "")),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  // Player i leaves: its client closes.
  void close(int i) {
    closed[i] = true;
    asio::co_spawn(
        io,
        [this, i]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await asio::async_write(*clients[i], asio::buffer(client_frame(0x88, std::string("\x03\xe8", 2))),
                                     asio::redirect_error(asio::use_awaitable, ec));
        },
        asio::detached);
  }

  // The tags player i got (type, timestamp), after the FLV header; false when the bytes are not
  // whole frames, one tag each.
  bool tags_of(int i, std::vector<std::pair<int, std::uint32_t>>& out) {
    std::vector<ServerFrame> frames;
    if (!parse_server_frames(got[i], frames)) return false;
    bool header = false;
    for (const auto& f : frames) {
      if (f.op != ws::kBinary) continue;
      if (!header) {
        header = true;
        continue;
      }
      if (f.payload.size() < 15) return false;
      const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(f.payload[k]); };
      out.emplace_back(at(0), (std::uint32_t{at(7)} << 24) | (std::uint32_t{at(4)} << 16) |
                                  (std::uint32_t{at(5)} << 8) | at(6));
    }
    return true;
  }
  // Every tag once, in timestamp order.
  void expect_every_tag(int i) {
    SCOPED_TRACE(i);
    std::vector<std::pair<int, std::uint32_t>> tags;
    ASSERT_TRUE(tags_of(i, tags));
    EXPECT_EQ(tags, want);
  }
  // What a player that left got: tags from the first one on, in order, none twice.
  void expect_prefix(int i) {
    SCOPED_TRACE(i);
    std::vector<std::pair<int, std::uint32_t>> tags;
    ASSERT_TRUE(tags_of(i, tags));
    ASSERT_LE(tags.size(), want.size());
    EXPECT_TRUE(std::equal(tags.begin(), tags.end(), want.begin()));
  }

  int n;
  asio::io_context io;
  FakeStreams streams;
  FlvWsHandler handler{std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {})};
  std::shared_ptr<LiveStream> live = std::make_shared<LiveStream>();
  std::vector<std::shared_ptr<LiveSubscriber>> subs;
  std::vector<std::unique_ptr<tcp::socket>> servers, clients;
  std::vector<std::string> got;
  std::vector<bool> closed;
  std::vector<std::pair<int, std::uint32_t>> want;
  std::size_t read_before_end = 0;
  int served = 0;
};

// Players of one stream on one event loop that stand at the same place read it once between
// them: the frames read from all their subscribers together are little more than the frames of
// the stream (each read them by itself only in its first moments), and every player still gets
// every tag once, in timestamp order.
TEST(FlvWsStream, PlayersAtTheSamePlaceShareOneRead) {
  constexpr int kPlayers = 4;
  constexpr int kFrames = 50;
  WsPassRig rig(kPlayers);
  rig.run(kFrames);
  ASSERT_EQ(rig.served, kPlayers);
  ASSERT_EQ(rig.subs.size(), static_cast<std::size_t>(kPlayers));
  EXPECT_LT(rig.read_before_end, static_cast<std::size_t>(2 * kFrames + kPlayers * 24));
  for (int i = 0; i < kPlayers; ++i) rig.expect_every_tag(i);
}

// The player that reads for the others leaves, then another one: the rest go on reading (from
// another subscriber) and still get every tag once; those that left got what they had in order.
TEST(FlvWsStream, PlayersLeavingTheSharedReadLeaveTheRestServed) {
  constexpr int kPlayers = 4;
  WsPassRig rig(kPlayers);
  rig.run(50, [&](int k) {
    if (k != 20 && k != 32) return;  // well past the players' own start
    // The reader: the subscriber read most.
    int most = -1;
    for (int i = 0; i < kPlayers; ++i)
      if (!rig.closed[i] && (most < 0 || rig.subs[i]->reads > rig.subs[most]->reads)) most = i;
    rig.close(most);
  });
  ASSERT_EQ(rig.served, kPlayers);
  for (int i = 0; i < kPlayers; ++i) {
    if (rig.closed[i]) rig.expect_prefix(i);
    else rig.expect_every_tag(i);
  }
}

// With as many players as a stream sends its live tags to from its memory file, every player
// still gets every tag once, in order, whole frames one tag each; the stream's tags are in the
// file.
TEST(FlvWsStream, ManyPlayersGetTheLiveTagsFromTheStreamFile) {
  std::vector<std::shared_ptr<WsStreamTags>> others;  // the stream's other players
  for (int i = 0; i < WsStreamTags::kFileFrom; ++i) others.push_back(WsStreamTags::join("live/pass"));
  constexpr int kPlayers = 4;
  WsPassRig rig(kPlayers);
  rig.run(50);
  ASSERT_EQ(rig.served, kPlayers);
  for (int i = 0; i < kPlayers; ++i) rig.expect_every_tag(i);
  // The newest video tag is one of the stream's, framed once, in its memory file.
  int builds = 0;
  const auto tag = others.front()->get(rig.live->video.back(), 0x10000u, true, [&] {
    ++builds;
    return sdk::Bytes(std::string(15, '\0'));
  });
  EXPECT_EQ(builds, 0);
  EXPECT_NE(tag->file, nullptr);
  for (auto& o : others) o->leave();
}

// One loopback connection handed to the handler as the HTTP server hands it over: the server
// side is closed when the handler returns.
struct ServedConnection {
  asio::io_context io;
  tcp::socket server{io}, client{io};
  bool served = false;

  ServedConnection() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // `early`: what the client sent behind its upgrade request.
  void serve(FlvWsHandler& handler, std::string path, std::string early = {}) {
    asio::co_spawn(
        io,
        [this, &handler, path = std::move(path), early = std::move(early)]() -> asio::awaitable<void> {
          co_await handler.serve_stream(path, std::nullopt, {}, server, early, {});
          served = true;
          server.close();
        },
        asio::detached);
  }
};

TEST(FlvWsStream, FramesCarryTheFlvStreamAPingGetsAPongBetweenThemAndACloseItsReply) {
  FakeStreams streams;
  streams.next_subscriber = std::make_shared<PacedSubscriber>();
  FlvWsHandler handler(std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {}));
  ServedConnection conn;
  auto& [io, server, client, served] = conn;
  // A small receive buffer makes the server meet a full socket now and then.
  client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  conn.serve(handler, "/live/test.flv");
  std::string got;
  bool eof = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::array<char, 8192> buf;
        auto read_for = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
          const auto end = std::chrono::steady_clock::now() + d;
          while (std::chrono::steady_clock::now() < end && !eof) {
            boost::system::error_code ec;
            const std::size_t n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            got.append(buf.data(), n);
            if (ec) eof = true;
          }
        };
        co_await read_for(std::chrono::milliseconds(300));
        for (const char* p : {"one", "two"}) {
          co_await asio::async_write(client, asio::buffer(client_frame(0x89, p)), asio::use_awaitable);
          co_await read_for(std::chrono::milliseconds(100));
        }
        co_await asio::async_write(client, asio::buffer(client_frame(0x88, std::string("\x03\xe8", 2))),
                                   asio::use_awaitable);
        asio::steady_timer guard(ex, std::chrono::seconds(5));
        guard.async_wait([&](boost::system::error_code ec) {
          if (!ec) client.close();
        });
        co_await read_for(std::chrono::seconds(5));
        guard.cancel();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));

  ASSERT_TRUE(served);
  EXPECT_TRUE(eof);
  EXPECT_EQ(streams.unsubscribes, 1);
  std::vector<ServerFrame> frames;
  ASSERT_TRUE(parse_server_frames(got, frames)) << got.size() << " bytes";
  std::string flv;
  std::vector<std::string> pongs;
  std::size_t binary_before_first_pong = 0;
  for (const auto& f : frames) {
    if (f.op == ws::kBinary) {
      flv += f.payload;
      if (pongs.empty()) ++binary_before_first_pong;
    } else if (f.op == ws::kPong) {
      pongs.push_back(f.payload);
    } else {
      ASSERT_EQ(f.op, ws::kClose);
    }
  }
  EXPECT_EQ(pongs, (std::vector<std::string>{"one", "two"}));
  EXPECT_GT(binary_before_first_pong, 10u);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().op, ws::kClose);
  EXPECT_EQ(frames.back().payload, std::string("\x03\xe8", 2));  // the client's status, echoed

  // The payloads are one FLV stream: the header, then whole tags with their sizes, every
  // message exactly one tag after the header.
  ASSERT_GE(flv.size(), 13u);
  EXPECT_EQ(flv.substr(0, 13), std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  std::size_t pos = 13, tags = 0;
  std::int64_t last_ts = -1;
  while (pos < flv.size()) {
    ASSERT_LE(pos + 11, flv.size());
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(flv[pos + i]); };
    EXPECT_EQ(at(0), 9);
    const std::size_t size = (std::size_t{at(1)} << 16) | (std::size_t{at(2)} << 8) | at(3);
    const std::int64_t ts = (std::int64_t{at(7)} << 24) | (std::int64_t{at(4)} << 16) | (at(5) << 8) | at(6);
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    ASSERT_LE(pos + 11 + size + 4, flv.size());
    const std::size_t prev = (std::size_t{at(11 + size)} << 24) | (std::size_t{at(12 + size)} << 16) |
                             (std::size_t{at(13 + size)} << 8) | at(14 + size);
    EXPECT_EQ(prev, size + 11);
    pos += 11 + size + 4;
    ++tags;
  }
  EXPECT_EQ(tags + 1, static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
                                                             [](const ServerFrame& f) { return f.op == ws::kBinary; })));
  EXPECT_GT(tags, 20u);
}

// A player subscribes as "ws-flv" and waits up to 30 s for its first keyframe, 120 s on a camera's
// stream (gb28181/...); it leaves the stream when its client closes at once.
TEST(FlvWsStream, PlayerSubscribesAsWsFlvAndWaitsLongerForACameraKeyframe) {
  const std::pair<const char*, std::uint64_t> cases[] = {{"/live/test.flv", 30}, {"/gb28181/cam.flv", 120}};
  for (const auto& [path, wait_s] : cases) {
    SCOPED_TRACE(path);
    FakeStreams streams;
    streams.next_subscriber = std::make_shared<PacedSubscriber>();
    FlvWsHandler handler(std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {}));
    ServedConnection conn;
    auto& [io, server, client, served] = conn;
    asio::write(client, asio::buffer(client_frame(0x88, std::string("\x03\xe8", 2))));
    conn.serve(handler, path);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(served);
    ASSERT_TRUE(streams.last_options.has_value());
    EXPECT_EQ(streams.last_options->name, "ws-flv");
    EXPECT_EQ(streams.last_options->keyframe_wait, codec::Duration::from_secs(wait_s));
    EXPECT_EQ(streams.unsubscribes, 1);
  }
}

TEST(FlvWsStream, RefusedPlayerOrEmptyPathGetsOnlyAClose) {
  for (bool refuse : {false, true}) {
    FakeStreams streams;
    if (refuse) streams.refuse_auth = "auth failed missing secret";
    streams.next_subscriber = std::make_shared<PacedSubscriber>();
    FlvWsHandler handler(std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {}));
    ServedConnection conn;
    auto& [io, server, client, served] = conn;
    conn.serve(handler, refuse ? "/live/test.flv" : "/.flv");
    std::string got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::array<char, 256> buf;
          for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            got.append(buf.data(), n);
            if (ec) break;
            // The client answers the close, as a client does.
            if (got.size() >= 2 && (static_cast<std::uint8_t>(got[0]) & 0x0F) == ws::kClose)
              co_await asio::async_write(client, asio::buffer(client_frame(0x88, "")), asio::use_awaitable);
          }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(served);
    std::vector<ServerFrame> frames;
    ASSERT_TRUE(parse_server_frames(got, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].op, ws::kClose);
    EXPECT_FALSE(streams.last_options.has_value());
  }
}

// A client that breaks a framing rule while its player still waits for the stream gets the
// 1002 close and the end of the connection at once, not when the wait is over; the wait is
// cancelled.
TEST(FlvWsStream, BrokenFrameWhileTheStreamIsAwaitedIsClosedAtOnce) {
  const std::pair<const char*, std::string> cases[] = {
      {"unmasked ping", std::string("\x89\x02hi", 4)},
      {"reserved opcode", client_frame(0x83, "x")},
      {"length of 2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x12\x34\x56\x78", 14)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    FakeStreams streams;
    streams.subscribe_wait = std::chrono::milliseconds(1500);
    streams.next_subscriber = std::make_shared<PacedSubscriber>();
    FlvWsHandler handler(std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {}));
    ServedConnection conn;
    auto& [io, server, client, served] = conn;
    conn.serve(handler, "/live/later.flv");
    std::string got;
    std::chrono::steady_clock::duration ended_after{};
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
          std::array<char, 256> buf;
          for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            got.append(buf.data(), n);
            if (ec) break;
          }
          ended_after = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(4));
    ASSERT_TRUE(served);
    EXPECT_LT(ended_after, std::chrono::milliseconds(1000));
    std::vector<ServerFrame> frames;
    ASSERT_TRUE(parse_server_frames(got, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].op, ws::kClose);
    EXPECT_EQ(frames[0].payload, std::string("\x03\xea", 2));
    EXPECT_EQ(streams.cancelled_waits, 1);
    EXPECT_EQ(streams.unsubscribes, 0);
  }
}

// While the stream is awaited, pings get their pong at once, from the first frames on (sent in
// the upgrade request's own segment); a client that closes, or just leaves, ends the connection
// at once and cancels the wait.
TEST(FlvWsStream, WhileTheStreamIsAwaitedPingsAreAnsweredAndTheClientsEndEndsTheWait) {
  const std::string ping = client_frame(0x89, "early");
  const std::string close = client_frame(0x88, std::string("\x03\xe8", 2));
  struct Case {
    const char* name;
    std::string early;      // with the upgrade request
    std::string later;      // after the pong came
    bool tcp_close;         // then the client leaves without a close
    std::vector<std::uint8_t> ops;  // what the server sends
  };
  const Case cases[] = {
      {"ping and close with the upgrade", ping + close, "", false, {ws::kPong, ws::kClose}},
      {"ping with the upgrade, close later", ping, close, false, {ws::kPong, ws::kClose}},
      {"ping with the upgrade, then the TCP close", ping, "", true, {ws::kPong}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreams streams;
    streams.subscribe_wait = std::chrono::milliseconds(3000);
    streams.next_subscriber = std::make_shared<PacedSubscriber>();
    FlvWsHandler handler(std::shared_ptr<sdk::StreamManager>(&streams, [](auto*) {}));
    ServedConnection conn;
    auto& [io, server, client, served] = conn;
    conn.serve(handler, "/live/later.flv", c.early);
    std::string got;
    std::chrono::steady_clock::duration first_after{}, served_after{};
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::array<char, 256> buf;
          for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (got.empty() && n > 0) first_after = std::chrono::steady_clock::now() - start;
            got.append(buf.data(), n);
            if (ec) {  // the server's side ended: so does ours, as a client's does
              client.close();
              break;
            }
            if (got.size() == ping.size() - 4) {  // the pong: the same payload, unmasked
              if (!c.later.empty()) co_await asio::async_write(client, asio::buffer(c.later), asio::use_awaitable);
              if (c.tcp_close) client.close();
            }
            if (!client.is_open()) break;
          }
        },
        asio::detached);
    asio::steady_timer watch(io);
    std::function<void(boost::system::error_code)> look = [&](boost::system::error_code) {
      if (served) {
        served_after = std::chrono::steady_clock::now() - start;
        return;
      }
      watch.expires_after(std::chrono::milliseconds(5));
      watch.async_wait(look);
    };
    look({});
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(served);
    EXPECT_LT(first_after, std::chrono::milliseconds(500));
    EXPECT_LT(served_after, std::chrono::milliseconds(500));
    std::vector<ServerFrame> frames;
    ASSERT_TRUE(parse_server_frames(got, frames));
    std::vector<std::uint8_t> ops;
    for (const auto& f : frames) ops.push_back(f.op);
    EXPECT_EQ(ops, c.ops);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].payload, "early");
    EXPECT_EQ(streams.cancelled_waits, 1);
    EXPECT_EQ(streams.unsubscribes, 0);
  }
}

}  // namespace
}  // namespace plugin_flv
