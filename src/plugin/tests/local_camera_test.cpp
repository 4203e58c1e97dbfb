// A camera on the scripted V4L2 driver against the real stream manager: an H.264 clip's access
// units, delivered without keyframe flags at 30 a second, become a stream that the FLV recorder
// writes and ffprobe reads as H.264 640x360 at 30 fps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../../../plugins/v4l2/tests/fake_v4l2.hpp"
#include "base/async/cancellation.hpp"
#include "codec/nal.hpp"
#include "flv/recording.hpp"
#include "manager/stream/tests/test_support.hpp"
#include "v4l2/plugin.hpp"

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Passes a generated H.264 clip through the V4L2 plugin on a fake device, records the resulting
// stream and lets ffprobe judge the file. The database here stores nothing: saving answers with id
// 1 and lookups come back empty, which is enough for the recorder to run. access_units cuts the
// clip into pictures, and one coroutine on the test's loop starts the plugin, starts the recorder,
// pushes the pictures at camera pace and stops both in reverse order. The checks on the file come
// after the loop has returned.
class NoRows final : public sdk::RecordingDb {
 public:
  asio::awaitable<Result<std::int64_t, codec::MediaError>> save_recording(sdk::RecordStream) override {
    co_return std::int64_t{1};
  }
  asio::awaitable<Result<std::optional<sdk::RecordStream>, codec::MediaError>> get_recording(std::int64_t) override {
    co_return std::optional<sdk::RecordStream>();
  }
  asio::awaitable<Result<std::vector<sdk::RecordStream>, codec::MediaError>> list_recordings(
      std::optional<std::string>, std::optional<std::string>, std::optional<std::uint32_t>,
      std::optional<std::uint32_t>) override {
    co_return std::vector<sdk::RecordStream>{};
  }
  asio::awaitable<Result<sdk::RecordingPage, codec::MediaError>> list_typed_recordings(std::string, std::uint32_t,
                                                                                 std::uint32_t) override {
    co_return sdk::RecordingPage{};
  }
  asio::awaitable<Result<void, codec::MediaError>> delete_recording(std::int64_t) override {
    co_return Result<void, codec::MediaError>{};
  }
  asio::awaitable<Result<std::optional<sdk::RecordStream>, codec::MediaError>> pending_recording() override {
    co_return std::optional<sdk::RecordStream>();
  }
  asio::awaitable<Result<void, codec::MediaError>> flush() override { co_return Result<void, codec::MediaError>{}; }
  asio::awaitable<Result<void, codec::MediaError>> close() override { co_return Result<void, codec::MediaError>{}; }
};

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
  }
  return out;
}

// The clip's access units in Annex-B form: parameter sets and SEI ride with the next picture.
std::vector<std::vector<std::uint8_t>> access_units(const std::vector<std::uint8_t>& clip) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> au;
  for (const auto& u : codec::scan_annexb_units(std::span<const std::uint8_t>(clip))) {
    // Puts a four-byte start code in front of each unit.
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), u.data(), u.data() + u.size());
    const auto t = codec::h264_nal_type(u.data()[0]);
    // Types 1 and 5 are coded slices, so each slice closes an access unit, which fits a clip with
    // one slice per picture. Units of types 7, 8, 6 and 5 in a row become one entry, and a
    // following type 1 becomes the next. Units after the last slice are dropped.
    if (t == 1 || t == 5) out.push_back(std::exchange(au, {}));
  }
  return out;
}

// Suspends the calling coroutine without blocking the loop's thread; a plain sleep would hold up
// everything else that runs on it.
asio::awaitable<void> nap(std::chrono::milliseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(LocalCamera, H264CameraWithoutKeyframeFlagsPlays) {
  if (run("command -v ffmpeg").empty() || run("command -v ffprobe").empty()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/local-camera-test.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const auto clip_path = dir / "cam.h264";
  // 5 s at 30 frames a second give 150 pictures, more than the 90 pushed below. -bf 0 leaves out
  // B-frames, so pictures are stored in the order they are shown.
  run("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=640x360:r=30 -t 5 -c:v libx264 -bf 0 -g 30 " + clip_path.string());
  std::ifstream in(clip_path, std::ios::binary);
  std::vector<std::uint8_t> clip((std::istreambuf_iterator<char>(in)), {});
  const auto aus = access_units(clip);
  ASSERT_GE(aus.size(), 100u);

  mtest::Env env;
  auto io = std::make_shared<plugin_v4l2::testing::FakeV4l2>();
  io->node("/dev/video0").formats = {{V4L2_PIX_FMT_H264, "H.264", {{640, 360}}, false, {30}}};
  auto v4l2 = std::make_shared<plugin_v4l2::V4l2Plugin>();
  // Set before init, so the plugin already has the fake driver when it starts up.
  v4l2->set_device_io(io);
  plugin_v4l2::V4l2Config c;
  c.enable = true;
  c.auto_detect = false;
  c.devices = {{"cam1", "/dev/video0", 640, 360, 30, "h264"}};
  v4l2->set_config(c);
  plugin_flv::FlvRecorderConfig rc;
  rc.output_dir = (dir / "rec").string();
  auto recs = std::make_shared<plugin_flv::Recordings>(env.mgr, std::make_shared<NoRows>(), nullptr, rc);

  std::optional<plugin_flv::RecordingStart> started;
  // The outer optional tells whether the coroutine got as far as stop(); the two inside it belong
  // to stop()'s own reply. All three are checked before the value is used.
  std::optional<std::optional<std::optional<plugin_flv::RecordingResult>>> stopped;
  bool done = false;
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        auto init_done = co_await v4l2->init(env.mgr, nullptr);
        // The ASSERT macros contain a plain return, which a coroutine does not allow, so EXPECT is
        // used in here.
        EXPECT_TRUE(init_done);
        auto start_done = co_await v4l2->start(async::CancellationToken{});
        EXPECT_TRUE(start_done);
        // Recording starts before the first push, so the first picture and the parameter sets that
        // ride with it can reach the file.
        started = co_await recs->start("live/cam1");
        // 90 pictures at 33 ms each take about 3 s.
        for (std::size_t i = 0; i < 90 && i < aus.size(); ++i) {
          io->push("/dev/video0", {std::nullopt, aus[i], std::nullopt, 0});
          co_await nap(std::chrono::milliseconds(33));
        }
        // Gives the last pictures time to travel through the stream before the recorder stops.
        co_await nap(std::chrono::milliseconds(100));
        stopped = co_await recs->stop("live/cam1", std::chrono::seconds(5));
        auto stop_done = co_await v4l2->stop();
        EXPECT_TRUE(stop_done);
        done = true;
      },
      asio::detached);
  // Returns early once the loop has no work left, and after 30 s at the latest; done tells whether
  // the coroutine reached its end.
  env.io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(done);
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->outcome, plugin_flv::RecordingStart::Outcome::Started) << started->error;
  ASSERT_TRUE(stopped && *stopped && stopped->value());
  const auto file = stopped->value()->file_path;
  const auto probe = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate "
                         "-of csv=p=0 '" + file + "'");
  // Cuts the trailing newline. For empty output find_last_not_of gives npos, and adding 1 wraps to
  // 0, so the result is an empty string and the comparison fails cleanly.
  EXPECT_EQ(probe.substr(0, probe.find_last_not_of("\n") + 1), "h264,640,360,30/1") << probe;
  // Every frame decodes: about three seconds at 30 a second.
  const auto frames = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                          "-of csv=p=0 '" + file + "'");
  // Of the 90 pictures pushed, up to five may be missing. std::stoi throws on an empty string, so
  // no output is read as 0.
  EXPECT_GE(std::stoi(frames.empty() ? "0" : frames), 85) << frames;
  std::error_code ec;
  // With an error code passed in, a failed removal is not thrown and does not fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrivel::plugin
