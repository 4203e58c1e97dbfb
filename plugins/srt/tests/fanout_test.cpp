#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>

#include "srt/fanout.hpp"

namespace plugin_srt {
namespace {

// Frame i is `size` bytes of the value i, so order and gaps show in what a player got.
std::vector<std::uint8_t> frame(int i, std::size_t size) { return std::vector<std::uint8_t>(size, std::uint8_t(i)); }

struct Sink {
  std::map<int, std::vector<std::vector<std::uint8_t>>> got;  // per socket, the messages
  std::map<int, std::size_t> fail_after;                      // socket -> messages it takes
  SrtFanout::Send send() {
    return [this](int sock, std::span<const std::uint8_t> m) {
      auto f = fail_after.find(sock);
      if (f != fail_after.end() && got[sock].size() >= f->second) return false;
      got[sock].emplace_back(m.begin(), m.end());
      return true;
    };
  }
  std::vector<std::uint8_t> bytes(int sock) {
    std::vector<std::uint8_t> all;
    for (auto& m : got[sock]) all.insert(all.end(), m.begin(), m.end());
    return all;
  }
};

TEST(SrtFanout, EveryPlayerGetsWholeMessagesInOrderAndAFailingOneStallsNobody) {
  Sink sink;
  sink.fail_after[2] = 3;
  SrtFanout fan(sink.send());
  std::vector<std::shared_ptr<SrtFanout::Player>> players;
  for (int s = 1; s <= 3; ++s) {
    players.push_back(std::make_shared<SrtFanout::Player>(s));
    ASSERT_TRUE(fan.attach(players.back()));
  }
  // A key frame every 10 frames; sizes that never fill a message exactly.
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 40; ++i) {
    auto f = frame(i, i % 10 == 0 ? 9000 : 200 + 37 * (i % 7));
    want.insert(want.end(), f.begin(), f.end());
    fan.append(f, i % 10 == 0);
    fan.commit(false);
    fan.deliver();
  }
  fan.commit(true);
  fan.deliver();
  EXPECT_EQ(sink.bytes(1), want);
  EXPECT_EQ(sink.bytes(3), want);
  EXPECT_FALSE(players[0]->failed);
  EXPECT_TRUE(players[1]->failed);
  EXPECT_EQ(sink.got[2].size(), 3u);  // nothing more after its failed send
  // Messages are full but for the one before each join point and the last.
  std::size_t short_ones = 0;
  for (auto& m : sink.got[1]) {
    EXPECT_LE(m.size(), kSrtMessageBytes);
    if (m.size() != kSrtMessageBytes) ++short_ones;
  }
  EXPECT_LE(short_ones, 4u);
  fan.end();
  EXPECT_FALSE(fan.attach(std::make_shared<SrtFanout::Player>(4)));
}

TEST(SrtFanout, LatePlayerStartsAtTheNewestJoinPoint) {
  Sink sink;
  SrtFanout fan(sink.send());
  auto early = std::make_shared<SrtFanout::Player>(1);
  ASSERT_TRUE(fan.attach(early));
  fan.append(frame(1, 500), false);  // before any join point: nobody can start here
  fan.commit(true);
  fan.deliver();
  EXPECT_TRUE(sink.got[1].empty());
  std::vector<std::uint8_t> from_second_key;
  for (int i = 2; i < 12; ++i) {
    auto f = frame(i, 3000);
    if (i >= 7) from_second_key.insert(from_second_key.end(), f.begin(), f.end());
    fan.append(f, i == 2 || i == 7);
    fan.commit(false);
    fan.deliver();
  }
  auto late = std::make_shared<SrtFanout::Player>(2);
  ASSERT_TRUE(fan.attach(late));
  fan.commit(true);
  fan.deliver();
  EXPECT_EQ(sink.bytes(2), from_second_key);
  EXPECT_EQ(sink.bytes(1).front(), 2);
  fan.detach(early);
  EXPECT_FALSE(fan.end_if_unwatched());
  fan.detach(late);
  EXPECT_TRUE(fan.end_if_unwatched());
  EXPECT_TRUE(fan.ended());
}

TEST(SrtFanout, SlicedPassesServeEachPlayerOnlyInItsTurnAndMissNothing) {
  Sink sink;
  SrtFanout fan(sink.send());
  std::vector<std::shared_ptr<SrtFanout::Player>> players;
  for (int s = 1; s <= 5; ++s) {
    players.push_back(std::make_shared<SrtFanout::Player>(s));
    ASSERT_TRUE(fan.attach(players.back()));
  }
  std::vector<std::uint8_t> want;
  std::uint32_t turn = 0;
  for (int i = 0; i < 30; ++i) {
    auto f = frame(i, i % 10 == 0 ? 5000 : 700 + 91 * (i % 5));
    want.insert(want.end(), f.begin(), f.end());
    fan.append(f, i % 10 == 0);
    fan.commit(false);
    std::map<int, std::size_t> before;
    for (int s = 1; s <= 5; ++s) before[s] = sink.got[s].size();
    fan.deliver(3, turn);
    // Only the players that attached in this turn's slice (1st, 4th; 2nd, 5th; 3rd) are sent to.
    for (int s = 1; s <= 5; ++s) {
      if (static_cast<std::uint32_t>(s - 1) % 3 != turn) {
        EXPECT_EQ(sink.got[s].size(), before[s]) << "player " << s;
      }
    }
    turn = (turn + 1) % 3;
  }
  fan.commit(true);
  for (std::uint32_t t = 0; t < 3; ++t) fan.deliver(3, t);
  for (int s = 1; s <= 5; ++s) EXPECT_EQ(sink.bytes(s), want) << "player " << s;
}


// A live stream's frames arrive at their cadence and the feed takes them in at each pass (every
// 10 ms under load): a partial message waits for the next frame's bytes, so messages are cut
// short only before join points, however the frames fall between passes.
TEST(SrtFanout, MessagesAreFullAcrossTheGapsBetweenFramesOfALiveStream) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    microseconds video;  // zero: no video
    microseconds audio;  // zero: no audio
    microseconds pass;
  };
  const Case cases[] = {
      {"30 fps, AAC 48 kHz, passes each 10 ms", microseconds(33333), microseconds(21333), microseconds(10000)},
      {"24 fps, AAC 44.1 kHz, passes each 10 ms", microseconds(41667), microseconds(23220), microseconds(10000)},
      {"25 fps video alone, passes each 10 ms", microseconds(40000), microseconds(0), microseconds(10000)},
      {"30 fps, AAC 48 kHz, a pass per frame", microseconds(33333), microseconds(21333), microseconds(0)},
  };
  for (const auto& c : cases) {
    Sink sink;
    SrtFanout fan(sink.send());
    ASSERT_TRUE(fan.attach(std::make_shared<SrtFanout::Player>(1)));
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Frame {
      microseconds at;
      std::size_t size;
      bool key;
    };
    std::vector<Frame> frames;
    int keys = 0;
    for (int i = 0; c.video.count() && i * c.video < std::chrono::seconds(6); ++i) {
      frames.push_back({i * c.video, i % 60 == 0 ? 30011 : 5003 + 97 * std::size_t(i % 13), i % 60 == 0});
      keys += i % 60 == 0;
    }
    for (int i = 0; c.audio.count() && i * c.audio < std::chrono::seconds(6); ++i)
      frames.push_back({i * c.audio + microseconds(700), 379 + 11 * std::size_t(i % 5), false});
    std::stable_sort(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.at < b.at; });
    std::vector<std::uint8_t> want;
    std::size_t next = 0;
    auto take_until = [&](microseconds t) {
      for (; next < frames.size() && frames[next].at <= t; ++next) {
        auto f = frame(int(next), frames[next].size);
        want.insert(want.end(), f.begin(), f.end());
        fan.append(f, frames[next].key || (c.video.count() == 0 && next == 0));
      }
      fan.settle(t0 + t);
      fan.deliver();
    };
    if (c.pass.count()) {
      for (microseconds t{0}; next < frames.size(); t += c.pass) take_until(t);
    } else {
      while (next < frames.size()) take_until(frames[next].at);
    }
    fan.commit(true);
    fan.deliver();
    EXPECT_EQ(sink.bytes(1), want) << c.name;
    std::size_t short_ones = 0;
    for (auto& m : sink.got[1]) short_ones += m.size() != kSrtMessageBytes;
    EXPECT_LE(short_ones, std::size_t(keys) + 1) << c.name;  // before each key frame, and the very end
  }
}

// When the stream pauses, the partial message goes out once no bytes have come for kHoldTail,
// not before: a slow stream's frame reaches its players before the next one is made.
TEST(SrtFanout, APartialMessageGoesOutOnceTheStreamHasPausedForTheHoldTail) {
  Sink sink;
  SrtFanout fan(sink.send());
  ASSERT_TRUE(fan.attach(std::make_shared<SrtFanout::Player>(1)));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::chrono::milliseconds step{5};
  EXPECT_FALSE(fan.tail_due());
  std::size_t sent = 0;
  // Ten frames a second, each 2.5 messages long: every frame ends in a partial message.
  for (int i = 0; i < 8; ++i) {
    const auto at = t0 + i * std::chrono::milliseconds(100);
    fan.append(frame(i, 3290), i == 0);
    fan.settle(at);
    fan.deliver();
    ASSERT_TRUE(fan.tail_due()) << i;
    EXPECT_EQ(*fan.tail_due(), at + kHoldTail);
    sent += 3290;
    for (auto t = at + step; t < at + kHoldTail; t += step) {
      fan.settle(t);
      fan.deliver();
      EXPECT_LT(sink.bytes(1).size(), sent) << "frame " << i << " tail went out early";
    }
    fan.settle(at + kHoldTail);
    fan.deliver();
    EXPECT_EQ(sink.bytes(1).size(), sent) << "frame " << i;
    EXPECT_FALSE(fan.tail_due());
  }
  for (auto& m : sink.got[1]) EXPECT_LE(m.size(), kSrtMessageBytes);
}

}  // namespace
}  // namespace plugin_srt
