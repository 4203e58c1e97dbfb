// Live HLS against the real stream manager: a remuxer is made only for a stream that exists,
// serves shared segments, ends with its stream or when nobody asks, and its entry then goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "codec/nal.hpp"
#include "config/publish.hpp"
#include "hls/handler.hpp"
#include "hls/recorder.hpp"
#include "hls/remuxer.hpp"
#include "manager/stream/stream_manager.hpp"
#include "sdk/media/publisher_handle.hpp"

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends playlist and segment requests straight to the HLS handler, with no socket between. Rig
// runs the stream manager, the remuxers and the handler on three loop threads, while get() blocks
// the test's thread until a reply is there. Feeder writes made-up H.264 frames into a published
// stream from a thread of its own, each frame a length-prefixed unit built here: size 300 becomes
// 00 00 01 2c, then 300 bytes of which the first is the type. A Feeder has to be declared after
// its Rig, so that it is joined before the manager shuts down.
codec::Bytes avcc(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> v(4 + size, 0x33);
  v[0] = static_cast<std::uint8_t>(size >> 24);
  v[1] = static_cast<std::uint8_t>(size >> 16);
  v[2] = static_cast<std::uint8_t>(size >> 8);
  v[3] = static_cast<std::uint8_t>(size);
  v[4] = type;
  return codec::Bytes(std::move(v));
}

struct Rig {
  asio::io_context io;
  // Declared after io because it is built from it, and members are initialised in the order of
  // declaration.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<manager::stream::StreamManager> sm;
  std::shared_ptr<plugin_hls::RemuxerManager> remuxers;
  std::shared_ptr<plugin_hls::HlsHttpHandler> handler;

  explicit Rig(plugin_hls::RemuxerConfig cfg) {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    sm = manager::stream::StreamManager::create(manager::stream::stream_manager_config_from(config::PublishConfig{}),
                                                io.get_executor(), nullptr, false);
    sm->start();
    remuxers = std::make_shared<plugin_hls::RemuxerManager>(cfg, sm);
    plugin_hls::HlsHttpSettings s;
    s.write_to_disk = false;
    handler = std::make_shared<plugin_hls::HlsHttpHandler>(s, remuxers, std::make_shared<plugin_hls::Recordings>(sm));
  }
  ~Rig() {
    sm->shutdown();
    // Remuxers still running end with their streams; the loop runs until they have.
    remuxers->shutdown();
    // Waits at most 100 times 20 ms, about 2 s. The guard is reset after this, since the remuxers
    // need a running loop to finish.
    for (int i = 0; i < 100 && remuxers->size() > 0; ++i) std::this_thread::sleep_for(20ms);
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  sdk::http::HttpResponse get(const std::string& path) {
    sdk::http::HttpRequest r;
    r.method = "GET";
    r.path = path;
    return asio::co_spawn(io, handler->handle(r), asio::use_future).get();
  }
};

// Writes H.264 frames (key frame every 10th, 40 ms apart) a little faster than real time.
struct Feeder {
  std::atomic<bool> stop{false};
  std::thread t;
  Feeder(sdk::SharedPublisherHandle h) {
    {
      auto w = h->write();
      w->add_video_track();
      codec::VideoCodecConfig cfg;
      // The low five bits of the first byte give the unit type: 0x67 is 7, a sequence parameter
      // set, and 0x68 is 8, a picture parameter set. Both arrays are four bytes long, matching the
      // lengths passed below.
      const std::uint8_t sps[] = {0x67, 0x42, 0x00, 0x1e}, pps[] = {0x68, 0xce, 0x3c, 0x80};
      cfg.record = codec::build_avc_decoder_config(sps, pps);
      w->set_video_config(cfg);
      w->set_h264_params(codec::Bytes::copy_from(sps, 4), codec::Bytes::copy_from(pps, 4));
    }
    // The thread starts after the block above has released its write access, and its copy of h
    // keeps the handle alive while it runs.
    t = std::thread([this, h] {
      for (std::uint64_t i = 0; !stop; ++i) {
        // Frames 0, 10, 20 and 30 are key frames, at 0, 400, 800 and 1200 ms. The first one at or
        // past the one-second segment target is therefore at 1200 ms, reached after about 0.3 s of
        // sleeping.
        const bool key = i % 10 == 0;
        const auto ts = codec::Duration::from_millis(i * 40);
        (void)h->read()->write_video(key ? codec::FrameType::IDR : codec::FrameType::P, ts, ts,
                                     avcc(key ? 0x65 : 0x41, 300));
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Feeder() {
    stop = true;
    t.join();
  }
};

plugin_hls::RemuxerConfig config() {
  plugin_hls::RemuxerConfig c;
  c.segment_duration = codec::Duration::from_secs(1);
  c.write_to_disk = false;
  // How long a finished run's entry stays available; the first test fetches the closing playlist
  // within this time.
  c.linger = 300ms;
  return c;
}

TEST(HlsRemuxer, OnlyForStreamsThatExistAndGoneAfterTheStreamEnds) {
  Rig rig(config());
  auto none = rig.get("/live/none/index.m3u8");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(rig.remuxers->size(), 0u);

  auto pub = rig.sm->publish("live/r");
  ASSERT_TRUE(pub);
  {
    Feeder feed(*pub);
    auto first = rig.get("/live/r/index.m3u8");
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.body.view().find("0.ts"), std::string_view::npos) << first.body.view();
    auto a = rig.get("/live/r/0.ts");
    auto b = rig.get("/live/r/0.ts");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header_value("Content-Type"), "video/mp2t");
    // One segment in memory, every reply sending from it as it is.
    ASSERT_NE(a.file, nullptr);
    EXPECT_EQ(a.file, b.file);
    char sync = 0;
    // An MPEG transport stream is made of 188-byte packets that each begin with 0x47, hence the
    // first byte and the length check below.
    ASSERT_EQ(a.file->read_at(0, &sync, 1), 1);
    EXPECT_EQ(sync, 0x47);
    EXPECT_EQ(a.body_length() % 188, 0u);
    EXPECT_EQ(rig.get("/live/r/99.ts").status, 404);
  }
  // The Feeder's scope has closed by now, so its thread no longer writes when the stream is
  // disposed of.
  ASSERT_TRUE(rig.sm->force_dispose("live/r"));
  // Held here so that running() can still be asked after the manager has dropped the entry.
  auto entry = rig.remuxers->find("live/r");
  ASSERT_NE(entry, nullptr);
  for (int i = 0; i < 50 && entry->running(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entry->running());
  auto last = rig.get("/live/r/index.m3u8");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(last.body.view().ends_with("#EXT-X-ENDLIST\n")) << last.body.view();
  for (int i = 0; i < 50 && rig.remuxers->size() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.remuxers->size(), 0u);
  EXPECT_EQ(rig.get("/live/r/index.m3u8").status, 404);
}

TEST(HlsRemuxer, StopsWhenNobodyAsks) {
  auto cfg = config();
  cfg.idle_timeout = 500ms;
  Rig rig(cfg);
  auto pub = rig.sm->publish("live/idle");
  ASSERT_TRUE(pub);
  // Frames keep coming for the whole test, so the run cannot end for want of a stream.
  Feeder feed(*pub);
  ASSERT_EQ(rig.get("/live/idle/index.m3u8").status, 200);
  auto entry = rig.remuxers->find("live/idle");
  ASSERT_NE(entry, nullptr);
  // Polls the entry and not the playlist, because a request would count as somebody asking.
  for (int i = 0; i < 100 && entry->running(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entry->running());
  for (int i = 0; i < 50 && rig.remuxers->size() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.remuxers->size(), 0u);
  // A player coming back starts a new run.
  EXPECT_EQ(rig.get("/live/idle/index.m3u8").status, 200);
  EXPECT_TRUE(rig.remuxers->find("live/idle")->running());
}

}  // namespace
}  // namespace ostrivel::plugin
