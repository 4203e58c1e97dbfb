#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rtmp/chunk.hpp"
#include "rtmp/player.hpp"

namespace plugin_rtmp {
namespace {

using ostrivel::codec::AVFrame;
using ostrivel::codec::Duration;
using ostrivel::codec::FrameType;
using ostrivel::codec::MediaKind;

ostrivel::sdk::FramePtr frame(bool video, uint64_t ms, std::size_t size) {
  AVFrame f;
  f.media_kind = video ? MediaKind::Video : MediaKind::Audio;
  f.frame_type = video ? FrameType::IDR : FrameType::Unknown;
  f.pts = f.dts = Duration::from_millis(ms);
  std::vector<uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  f.data = Bytes(std::move(data));
  return std::make_shared<const AVFrame>(std::move(f));
}

// Every message of a batch, written through a socket that takes only part of it at a time,
// comes out of a chunk reader whole: same body, timestamp, type and message stream.
TEST(RtmpPlayerBatch, SharedMessagesReadBackWhole) {
  struct Case {
    const char* name;
    uint32_t chunk_size;
    uint64_t ms;
    std::size_t video_size;
  };
  const Case cases[] = {
      {"one chunk", 4096, 40, 100},
      {"exact chunk multiple", 128, 1000, 128 * 3 - 5},  // the FLV body adds 5 bytes
      {"many chunks, partial writes", 4096, 123456, 600000},
      {"extended timestamp", 128, 0x1000000, 1000},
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
    batch.add(chunk_message(video, true, c.chunk_size));
    batch.add(chunk_message(audio, false, c.chunk_size));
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

}  // namespace
}  // namespace plugin_rtmp
