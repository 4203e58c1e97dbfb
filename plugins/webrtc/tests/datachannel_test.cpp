/*
 * Checks how data channel messages are classified and what the log says about channels. A message
 * is read as framed or raw from its bytes alone. The logging tests install the watcher on a
 * FakePeer, hand it FakeChannels as if the remote had opened them, fire events by hand and read
 * the captured lines. Those events run synchronously, so the lines can be checked straight after
 * them.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "fakes.hpp"
#include "webrtc/datachannel.hpp"

namespace plugin_webrtc {
namespace {

using testing::FakeChannel;
using testing::FakePeer;
using Kind = transport::DataChannel::EventKind;

// Building the string byte by byte keeps the zero bytes, at which construction from a C string
// would stop.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DataChannelMessages, FramedOrRaw) {
  struct Case {
    std::string message;
    bool framed;
    int type;
    std::uint64_t length;
  };
  // A frame is one type byte, a four-byte length with the high byte first, then the payload. {200,
  // 0,0,0,2, a,b,c} announces 2 bytes and has 3, so it is framed with length 2. {1, 0,0,0,100,
  // ...} announces 100 but has 5, so it is raw and its length is the whole 10 bytes. Four bytes
  // are too few for a header.
  std::vector<Case> cases = {
      {bytes({7, 0, 0, 0}), false, 0, 4},
      {bytes({9, 0, 0, 0, 0}), true, 9, 0},
      {bytes({1, 0, 0, 0, 100, 1, 2, 3, 4, 5}), false, 0, 10},
      {"hello", false, 0, 5},
      {bytes({200, 0, 0, 0, 2, 'a', 'b', 'c'}), true, 200, 2},  // bytes past the payload are allowed
      {bytes({3, 0xff, 0xff, 0xff, 0xff, 0}), false, 0, 6},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = read_message_shape(c.message);
    EXPECT_EQ(s.framed, c.framed) << c.message.size();
    // The type has no meaning for a raw message, so it is compared for framed ones alone.
    if (c.framed) {
      EXPECT_EQ(s.type, c.type);
    }
    EXPECT_EQ(s.length, c.length) << c.message.size();
  }
}

TEST(DataChannelWatch, ServerChannelAndRemoteChannelsAreLogged) {
  // The per-message lines need debug level. The setting outlasts this test, so its last line puts
  // info back.
  ostrivel::set_log_level(ostrivel::LogLevel::debug);
  ostrivel::testing::LogCapture logs;
  FakePeer pc;
  auto ours = create_server_data_channel(pc);
  ASSERT_TRUE(ours);
  EXPECT_EQ(pc.channels, std::vector<std::string>{"ostrivel"});
  EXPECT_TRUE(logs.contains("DataChannel 'ostrivel' created (id=1)"));

  handle_remote_data_channels("live/cam", pc);
  ASSERT_TRUE(pc.remote_channels);
  auto a = std::make_shared<FakeChannel>("chat");
  auto b = std::make_shared<FakeChannel>("telemetry");
  pc.remote_channels(a);
  pc.remote_channels(b);
  EXPECT_TRUE(logs.contains("DataChannel 'chat' opened by remote for live/cam"));
  EXPECT_TRUE(logs.contains("DataChannel 'telemetry' opened by remote for live/cam"));
  a->fire({Kind::Open, {}});
  a->fire({Kind::Message, "hello"});
  a->fire({Kind::Message, bytes({4, 0, 0, 0, 1, 'x'})});
  a->fire({Kind::Closed, {}});
  // A second Closed and a message after it must add no lines; the counts of 1 and 2 below depend
  // on that.
  a->fire({Kind::Closed, {}});
  a->fire({Kind::Message, "late"});
  b->fire({Kind::Message, "abcd"});
  EXPECT_EQ(logs.count("DataChannel opened for live/cam"), 1u);
  EXPECT_TRUE(logs.contains("DataChannel raw message: 5 bytes for live/cam"));
  EXPECT_TRUE(logs.contains("DataChannel message: type=4, 1 bytes for live/cam"));
  EXPECT_EQ(logs.count("DataChannel closed for live/cam"), 1u);
  EXPECT_TRUE(logs.contains("DataChannel raw message: 4 bytes for live/cam"));  // the other channel goes on
  EXPECT_EQ(logs.count("raw message"), 2u);  // nothing after close
  ostrivel::set_log_level(ostrivel::LogLevel::info);
}

// A peer that opens many channels with long names on one connection: the first few are told (their
// names cut short), the rest add one line in all; at info level the log does not grow with them.
TEST(DataChannelWatch, ManyRemoteChannelsWithLongLabelsAddABoundedLog) {
  ostrivel::testing::LogCapture logs;
  FakePeer pc;
  handle_remote_data_channels("live/many", pc);
  ASSERT_TRUE(pc.remote_channels);
  // With 500 labels of 60000 bytes, logging them uncut would take about 30 MB.
  const std::string label(60000, 'x');
  std::vector<std::shared_ptr<FakeChannel>> channels;
  for (int i = 0; i < 500; ++i) {
    channels.push_back(std::make_shared<FakeChannel>(label));
    pc.remote_channels(channels.back());
    channels.back()->fire({Kind::Open, {}});
    channels.back()->fire({Kind::Closed, {}});
  }
  std::size_t bytes = 0, lines = 0;
  for (const auto& l : logs.lines())
    if (l.find("live/many") != std::string::npos) {
      bytes += l.size();
      ++lines;
    }
  // Four channels may log three lines each (announced, opened, closed), plus one line for all the
  // rest: 13 at most for 500 channels.
  EXPECT_LE(lines, 4u * 3 + 1);
  EXPECT_LE(bytes, 4096u);
  EXPECT_EQ(logs.count("opened by remote for live/many"), 4u);
  // Another connection's channels are told again.
  FakePeer other;
  handle_remote_data_channels("live/many", other);
  other.remote_channels(std::make_shared<FakeChannel>("chat"));
  EXPECT_TRUE(logs.contains("DataChannel 'chat' opened by remote for live/many"));
}

}  // namespace
}  // namespace plugin_webrtc
