// HTTP-FLV and track events against the real stream manager, with a stream published in-process.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "codec/frame.hpp"
#include "http/handlers/stream_summary.hpp"
#include "http/manager_streams.hpp"
#include "http/stream_services.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "test_support.hpp"

using namespace ostrivel;
using namespace ostrivel::http;
using namespace ostrivel::http::test;
namespace ms = ostrivel::manager::stream;

namespace {

// Runs a real stream manager on an io_context driven by one background thread, so the test body
// can publish and play from its own thread. The work guard keeps run() from returning while
// nothing is queued. Member order matters: the guard takes its executor from io, so io has to be
// declared first.
struct ManagerEnv {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<ms::StreamManager> mgr;
  std::thread thread;
  ManagerEnv() {
    ms::StreamManagerConfig c;
    c.publish_defaults = ms::publish_settings_from(0, 10000, 0, 10, 64, 32, 0);
    c.delay_close_time = std::chrono::seconds(0);
    mgr = ms::StreamManager::create(c, io.get_executor(), nullptr, false);
    // Started last, once mgr is set, so the thread begins with the manager already built.
    thread = std::thread([this] { io.run(); });
  }
  // The thread has to be joined before the members go: destroying a joinable std::thread
  // terminates the process, and run() still uses io. stop() makes run() return even if handlers
  // are still pending, so the join doesn't wait for them.
  ~ManagerEnv() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

codec::Bytes bytes(std::string_view s) { return codec::Bytes::copy_from(s); }

}  // namespace

TEST(ManagerHttpFlv, PublishedStreamIsPlayedBack) {
  ManagerEnv env;
  auto pub = env.mgr->publish_as_plugin("live/test", "rtmp");
  ASSERT_TRUE(pub.ok());
  auto handle = pub.value();
  handle->write()->set_plugin_name("rtmp");
  handle->write()->add_video_track();
  handle->write()->add_audio_track();
  // The explicit length is needed because the record contains zero bytes, at which a plain C
  // string would end.
  const std::string avcc_record("\x01\x42\xc0\x1e\xff\xe1\x00\x00\x01\x00\x00", 11);
  handle->read()->set_video_seq_header(bytes(std::string("\x17\x00\x00\x00\x00", 5) + avcc_record));
  codec::AudioCodecConfig acfg;
  acfg.record = bytes(std::string("\x12\x10", 2));
  acfg.sample_rate = 44100;
  acfg.channels = 2;
  acfg.bits_per_sample = 16;
  handle->read()->set_audio_config(acfg);
  handle->read()->set_audio_seq_header(bytes(std::string("\xaf\x00\x12\x10", 4)));
  // A four-byte big-endian length, 3, followed by that many bytes of NAL unit: seven bytes in all.
  const std::string idr("\x00\x00\x00\x03\x65\x88\x84", 7);
  ASSERT_TRUE(handle->read()->write_video(codec::FrameType::IDR, codec::Duration::from_millis(0),
                                          codec::Duration::from_millis(0), bytes(idr)).ok());

  // Declared after env, so it is destroyed first, while the manager's thread is still running.
  TestServer ts({}, make_manager_stream_services(env.mgr));
  Client c(ts.port);
  c.send("GET /flv/live/test.flv HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string acc;
  c.read_until("FLV", acc);
  ASSERT_NE(acc.find("Content-Type: video/x-flv"), std::string::npos) << acc;
  // Keep the stream flowing until a coded video tag and an audio tag have arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each pass publishes one video and one audio frame 40 ms after the last; i starts at 1 because
  // time 0 was used above. If the tags never arrive, the loop ends at the deadline and the
  // expectations below report it.
  for (int i = 1; std::chrono::steady_clock::now() < deadline; ++i) {
    // The three zero bytes are the composition time, zero because pts equals dts. The search
    // covers everything received so far, so a tag split between two reads is still found.
    if (acc.find(std::string("\x17\x01", 2) + std::string(3, '\0') + idr) != std::string::npos &&
        acc.find(std::string("\xaf\x01", 2) + "AAC") != std::string::npos)
      break;
    auto ts_ms = static_cast<std::uint64_t>(i) * 40;
    (void)handle->read()->write_video(codec::FrameType::IDR, codec::Duration::from_millis(ts_ms),
                                      codec::Duration::from_millis(ts_ms), bytes(idr));
    auto wa = handle->read()->write_audio(codec::Duration::from_millis(ts_ms), bytes("AAC"));
    ASSERT_TRUE(wa.ok()) << wa.error().to_string();
    char buf[65536];
    // 50 ms: a quiet socket makes recv give up, and the next pass writes another frame instead of
    // blocking.
    timeval tv{0, 50000};
    ::setsockopt(c.sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(c.sock.native_handle(), buf, sizeof buf, 0);
    if (n > 0) acc.append(buf, static_cast<std::size_t>(n));
  }
  // Sequence headers first, with the FLV prefix not doubled and the AAC configuration kept.
  EXPECT_NE(acc.find(std::string("\x17\x00\x00\x00\x00\x01", 6)), std::string::npos);
  // The header was stored with its five-byte prefix already on; a second prefix would put 17 00
  // straight after the first.
  EXPECT_EQ(acc.find(std::string("\x17\x00\x00\x00\x00\x17\x00", 7)), std::string::npos);
  EXPECT_NE(acc.find(std::string("\xaf\x00\x12\x10", 4)), std::string::npos);
  EXPECT_NE(acc.find(std::string("\x17\x01", 2) + std::string(3, '\0') + idr), std::string::npos);
  EXPECT_NE(acc.find(std::string("\xaf\x01", 2) + "AAC"), std::string::npos);

  // The track listing sees the frames of the ring.
  auto streams = make_manager_stream_services(env.mgr);
  auto track = streams->track("live/test", true);
  ASSERT_TRUE(track.ok());
  EXPECT_FALSE((*track)->snapshot().empty());
  EXPECT_FALSE(streams->track("live/none", true).ok());

  // The stream list while the player is attached.
  auto list = collect_stream_summaries(*env.mgr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "live/test");
  EXPECT_EQ(list[0].plugin_name, "rtmp");
  EXPECT_GE(list[0].subscribers, 1);
  ASSERT_TRUE(list[0].video_track);
  EXPECT_TRUE(list[0].video_track->bps.has_value());
  ASSERT_TRUE(list[0].audio_track);
  EXPECT_EQ(list[0].audio_track->codec, "AAC");
  EXPECT_EQ(list[0].audio_track->sample_rate, 44100u);
  EXPECT_EQ(list[0].audio_track->channels, 2);

  // The player leaves: its session notices at its next write and ends, so that nothing of it is
  // left suspended when the servers stop.
  c.sock.close();
  const auto leave_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Writing must go on here, since the session sees the closed socket only when it sends. Times
  // restart at 1000 * 40 = 40000 ms, past those of the first loop if it ended before pass 1000.
  for (int i = 1000; handle->read()->subscriber_count() > 0 && std::chrono::steady_clock::now() < leave_deadline; ++i) {
    auto ts_ms = static_cast<std::uint64_t>(i) * 40;
    (void)handle->read()->write_video(codec::FrameType::IDR, codec::Duration::from_millis(ts_ms),
                                      codec::Duration::from_millis(ts_ms), bytes(idr));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handle->read()->subscriber_count(), 0u);
}
