/*
 * Exercises the V4L2 code from single device calls up to the whole plugin, with FakeV4l2 in place
 * of real camera nodes. A test shapes a node through its fields, hands the fake to the code under
 * test, pushes buffers and then checks results against the node's counters. The FrameWriter tests
 * skip the device and feed frames straight to a fake publisher. The capture and plugin tests run
 * their coroutines on a threaded runtime, so they wait for counters to move and stop the capture
 * before comparing opens with closes. The config and schema tests need neither device nor runtime.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "../../flv/tests/fake_publisher.hpp"
#include "base/async/cancellation.hpp"
#include "fake_v4l2.hpp"
#include "sdk/testing/device_plugin.hpp"
#include "v4l2/capture.hpp"
#include "v4l2/device.hpp"
#include "v4l2/plugin.hpp"

namespace plugin_v4l2 {
namespace {

using namespace std::chrono_literals;
using testing::FakeBuffer;
using testing::FakeFormat;
using testing::FakeV4l2;
namespace codec = ostrivel::codec;

// Both parameter sets are kept without start codes, because annexb() puts one before each unit it
// joins.
const std::vector<std::uint8_t> kSps = {0x67, 0x64, 0x00, 0x1e, 0xac, 0xb2, 0x01, 0x40, 0x5f, 0xf2, 0xe0, 0x22, 0x00,
                                        0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x78, 0x1e, 0x2c, 0x5c, 0x90};
const std::vector<std::uint8_t> kPps = {0x68, 0xeb, 0xc3, 0xcb, 0x22, 0xc0};

// Joins units into one byte stream with a four-byte start code before each: units of 3 and 4 bytes
// give 4+3+4+4 = 15 bytes. Nothing inside a unit is escaped, so units must come ready for the
// stream.
std::vector<std::uint8_t> annexb(std::initializer_list<std::vector<std::uint8_t>> units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Naming a path through node() is what makes it exist in the fake; a path no test has named opens
// as "not found".
std::shared_ptr<FakeV4l2> camera(const std::string& path = "/dev/video0") {
  auto io = std::make_shared<FakeV4l2>();
  io->node(path).formats = {{V4L2_PIX_FMT_H264, "H.264", {{640, 360}}, false, {30, 15}}};
  return io;
}

// Returns a device that is already streaming. The checks are EXPECT because gtest's ASSERT macros
// return without a value, which a function with a result cannot do.
std::unique_ptr<V4l2Device> streaming(std::shared_ptr<FakeV4l2> io, const std::string& path = "/dev/video0") {
  auto d = V4l2Device::open(io, path);
  EXPECT_TRUE(d);
  auto dev = std::move(d).value();
  EXPECT_TRUE(dev->set_format(640, 360, PixelFormat::H264));
  EXPECT_TRUE(dev->start_streaming());
  return dev;
}

TEST(V4l2Device, OpenFailuresNameTheirCause) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "Device not found: /dev/video0"},
      {EACCES, "Permission denied: /dev/video0"},
      {EBUSY, "Device busy: /dev/video0"},
      {EIO, "IO error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    auto io = std::make_shared<FakeV4l2>();
    // The ENOENT row leaves the node unnamed, so the failure comes from its absence and not from a
    // planted errno.
    if (c.err != ENOENT) io->node("/dev/video0").open_errno = c.err;
    auto d = V4l2Device::open(io, "/dev/video0");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), c.text);
  }
}

TEST(V4l2Device, QueryKeepsKnownFormatsAndDiscreteSizes) {
  auto io = std::make_shared<FakeV4l2>();
  io->node("/dev/video0").formats = {
      {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {{1280, 720}, {640, 480}}, false, {30, 60}},
      {v4l2_fourcc('G', 'R', 'E', 'Y'), "Grey", {{640, 480}}, false, {30}},
      {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {}, true, {30}},
  };
  auto d = V4l2Device::open(io, "/dev/video0");
  ASSERT_TRUE(d);
  auto info = d.value()->query_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info.value().card, "Fake Camera");
  // Three formats go in and two come out: Grey has no PixelFormat and is left out, and the others
  // keep the driver's order.
  ASSERT_EQ(info.value().formats.size(), 2u);
  EXPECT_EQ(info.value().formats[0].format, PixelFormat::Mjpeg);
  EXPECT_EQ(info.value().formats[0].sizes.size(), 2u);
  EXPECT_EQ(info.value().formats[0].frame_rates, (std::vector<std::uint32_t>{30, 60}));
  EXPECT_EQ(info.value().formats[1].format, PixelFormat::Yuyv);
  // This format offers no discrete sizes. V4L2 lists frame intervals for a given size, so the 30
  // set on the fake does not show up either.
  EXPECT_TRUE(info.value().formats[1].sizes.empty());
  EXPECT_TRUE(info.value().formats[1].frame_rates.empty());
}

TEST(V4l2Device, FormatAnswersOfTheDriver) {
  auto io = camera();
  auto& n = io->node("/dev/video0");
  // The driver may answer a format request with another size. That counts as success, and the
  // device must then report the driver's 1280x720, not the 1920x1080 asked for.
  n.sfmt_size = {{1280, 720}};
  auto d = std::move(V4l2Device::open(io, "/dev/video0")).value();
  EXPECT_TRUE(d->set_format(1920, 1080, PixelFormat::H264));
  EXPECT_EQ(d->width(), 1280u);
  EXPECT_EQ(d->height(), 720u);
  // Another pixel format in the answer is a failure, unlike another size, since frames would be
  // read as the wrong kind. The error names the format asked for, not the one answered.
  n.sfmt_fourcc = V4L2_PIX_FMT_YUYV;
  auto r = d->set_format(1920, 1080, PixelFormat::Mjpeg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unsupported format: mjpeg");
}

// The driver may grant fewer or more buffers than the four requested. One is too few to stream
// with, two are enough, and 40 are cut to kMaxBuffers, 32.
TEST(V4l2Device, BufferGrants) {
  const struct {
    std::uint32_t grant;
    bool ok;
    std::size_t mapped;
  } cases[] = {{1, false, 0}, {2, true, 2}, {4, true, 4}, {40, true, 32}};
  for (const auto& c : cases) {
    auto io = camera();
    io->node("/dev/video0").grant = c.grant;
    io->node("/dev/video0").buffer_length = 4096;
    auto d = std::move(V4l2Device::open(io, "/dev/video0")).value();
    auto r = d->start_streaming();
    EXPECT_EQ(bool(r), c.ok) << c.grant;
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), "Buffer error: Insufficient buffer memory");
    }
    // Holds for the refused grant too: after the failure no mapping may be left.
    EXPECT_EQ(d->buffer_count(), c.mapped);
    EXPECT_EQ(io->node("/dev/video0").requested, 4u);
  }
}

TEST(V4l2Device, DequeueChecksIndexLengthAndFlags) {
  const struct {
    const char* what;
    // In order: index, payload, bytesused, flags. An index or bytesused of nullopt is left to the
    // fake, so {1, 2, 3} arrives as 3 bytes. The row with 1 << 30 must be cut to the 4096 bytes
    // mapped, or the copy would read past the mapping.
    FakeBuffer buffer;
    bool ok;
    std::optional<std::size_t> size;  // none: dropped
    bool keyframe;
  } cases[] = {
      {"plain", {std::nullopt, {1, 2, 3}, std::nullopt, 0}, true, 3, false},
      {"keyframe flag", {std::nullopt, {1, 2, 3}, std::nullopt, V4L2_BUF_FLAG_KEYFRAME}, true, 3, true},
      {"bytesused beyond length", {std::nullopt, {1, 2, 3}, 1u << 30, 0}, true, 4096, false},
      {"damaged buffer", {std::nullopt, {1, 2, 3}, std::nullopt, V4L2_BUF_FLAG_ERROR}, true, std::nullopt, false},
      {"index beyond the mapping", {7u, {1, 2, 3}, std::nullopt, 0}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto io = camera();
    io->node("/dev/video0").buffer_length = 4096;
    auto d = streaming(io);
    io->push("/dev/video0", c.buffer);
    ASSERT_TRUE(d->ready().value()) << c.what;
    // Compared as a difference, so that buffers queued while streaming started do not enter the
    // check.
    const int before = io->node("/dev/video0").qbufs;
    auto r = d->dequeue_frame();
    ASSERT_EQ(bool(r), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(io->node("/dev/video0").qbufs, before + 1) << c.what << ": the buffer goes back at once";
    // Two levels: the Result says whether the dequeue worked, the optional inside whether there is
    // a frame. A damaged buffer is a success without a frame, so it does not end a capture.
    ASSERT_EQ(r.value().has_value(), c.size.has_value()) << c.what;
    if (c.size) {
      EXPECT_EQ(r.value()->data.size(), *c.size) << c.what;
      EXPECT_EQ(r.value()->keyframe, c.keyframe) << c.what;
    }
  }
}

TEST(V4l2Device, NotStreamingAndTimestampsAt90kHz) {
  auto io = camera();
  auto d = std::move(V4l2Device::open(io, "/dev/video0")).value();
  auto r = d->dequeue_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "V4L2 error: Device not streaming");
  ASSERT_TRUE(d->start_streaming());
  // The clock starts at stream-on, so the sleep has to come after start_streaming() for the lower
  // bound to hold.
  std::this_thread::sleep_for(20ms);
  io->push("/dev/video0", {std::nullopt, {9}, std::nullopt, 0});
  auto f = d->dequeue_frame();
  ASSERT_TRUE(f && f.value());
  // 20 ms at 90,000 a second; 90 a second would give 1.
  EXPECT_GE(f.value()->pts, 1800u);
  // One second of ticks, which leaves a slow machine about 980 ms beyond the sleep.
  EXPECT_LT(f.value()->pts, 90'000u);
  EXPECT_EQ(f.value()->pts, f.value()->dts);
  d->close();
  EXPECT_EQ(io->node("/dev/video0").closes, 1);
  EXPECT_FALSE(io->node("/dev/video0").streaming);
}

// Every frame here comes with keyframe false, so the writer has to find the start of a decodable
// stream in the units themselves.
TEST(FrameWriter, H264WithoutKeyframeFlagsBecomesAPlayableTrack) {
  auto [fake, pub] = plugin_flv::testing::make_fake();
  FrameWriter w("cam1", pub, PixelFormat::H264, 640, 360);
  const std::vector<std::uint8_t> p_slice = {0x41, 0x9a, 0x02};
  const std::vector<std::uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
  EXPECT_TRUE(w.write({annexb({p_slice}), 0, 0, false}));  // nobody could decode it: dropped
  EXPECT_TRUE(w.write({annexb({{0x09, 0xf0}, kSps, kPps, idr}), 3000, 3000, false}));
  EXPECT_TRUE(w.write({annexb({p_slice}), 6000, 6000, false}));
  // Three writes returned true but two count: a dropped frame is not a refusal by the stream,
  // which is what false stands for.
  EXPECT_EQ(w.written(), 2u);
  auto& f = fake->fake;
  ASSERT_EQ(f.video_configs.size(), 1u);
  EXPECT_EQ(f.video_configs[0].codec, codec::VideoCodec::H264);
  EXPECT_EQ(f.video_configs[0].width, 640u);
  EXPECT_EQ(f.video_configs[0].height, 360u);
  EXPECT_TRUE(f.video_configs[0].record.has_value());
}

TEST(FrameWriter, RawFormatsAreCapturedButNotCarried) {
  for (auto pf : {PixelFormat::Mjpeg, PixelFormat::Yuyv, PixelFormat::Nv12}) {
    auto [fake, pub] = plugin_flv::testing::make_fake();
    FrameWriter w("cam1", pub, pf, 640, 480);
    EXPECT_TRUE(w.write({{0xff, 0xd8, 0xff}, 90'000, 90'000, false}));
    EXPECT_TRUE(w.write({{0xff, 0xd8, 0xff}, 93'000, 93'000, false}));
    auto& f = fake->fake;
    // Two writes, one configuration: the track is announced once and not again for each frame.
    ASSERT_EQ(f.video_configs.size(), 1u);
    EXPECT_EQ(f.video_configs[0].codec, codec::VideoCodec::Unknown);
    EXPECT_EQ(f.video_configs[0].width, 640u);
    // Outputs take unknown video for H.264: nothing reaches them.
    EXPECT_TRUE(f.frames.empty());
    EXPECT_EQ(w.captured_raw(), 2u);
  }
}

TEST(V4l2Config, ReadsObjectsAndArrays) {
  using nlohmann::json;
  auto c = read_v4l2_config(json::parse(R"({"enable":true,"devices":[{"name":"cam1","path":"/dev/video0"}]})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->enable && c->auto_detect && c->watch_hotplug);
  ASSERT_EQ(c->devices.size(), 1u);
  // Keys left out take the defaults of DeviceConfig, and without a stream_path the name gives
  // "live/" + "cam1".
  EXPECT_EQ(c->devices[0].width, 1920u);
  EXPECT_EQ(c->devices[0].fps, 30u);
  EXPECT_EQ(c->devices[0].format, "mjpeg");
  EXPECT_EQ(c->devices[0].effective_stream_path(), "live/cam1");
  // An array fills the fields in order, so the single element is enable and the rest keep their
  // defaults.
  auto a = read_v4l2_config(json::parse("[true]"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->enable);
  // Refused in turn: a device without a path, a negative number for an unsigned field, a fraction
  // for a whole number, and eight elements for the seven fields of V4l2Config.
  for (const char* bad : {R"({"devices":[{"name":"x"}]})", R"({"devices":[{"name":"x","path":"p","fps":-1}]})",
                          R"({"timeout":1.5})", "[true,[],true,true,0,4,5000,1]"})
    EXPECT_FALSE(read_v4l2_config(json::parse(bad))) << bad;
}

using Runtime = ostrivel::sdk::testing::ThreadedRuntime;

// An idle node with a descriptor is waited on, not asked over and over; one without is polled.
// Either way a buffer is taken as it comes and an idle capture stops at once.
TEST(V4l2Capture, WaitsOnTheNodeOrPollsItAndStopsWhileIdle) {
  for (const bool waitable : {true, false}) {
    SCOPED_TRACE(waitable ? "waitable" : "polled");
    auto io = camera();
    io->node("/dev/video0").waitable = waitable;
    Runtime rt;
    auto cap = std::make_shared<V4l2Capture>(io, DeviceConfig{"cam", "/dev/video0", 640, 360, 30, "h264"}, nullptr);
    ASSERT_TRUE(cap->start(rt.io.get_executor()));
    auto node = [&](int testing::FakeNode::*field) { return io->count("/dev/video0", field); };
    // An idle stretch for the counters: a waiting task may poll at most 3 times in it, while a
    // polling one must reach 5, which means a poll at least every 40 ms or so.
    std::this_thread::sleep_for(200ms);
    if (waitable) EXPECT_LE(node(&testing::FakeNode::polls), 3);
    else EXPECT_GE(node(&testing::FakeNode::polls), 5);
    io->push("/dev/video0", {std::nullopt, annexb({kSps, kPps, {0x65, 0x88, 0x84}}), std::nullopt, 0});
    // Gives the task up to 200 x 5 ms = 1 s to take the buffer and goes on as soon as it has.
    for (int i = 0; i < 200 && node(&testing::FakeNode::dqbufs) == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(node(&testing::FakeNode::dqbufs), 1);
    const auto t0 = std::chrono::steady_clock::now();
    rt.run(cap->stop());
    // stop() itself may wait 3 s for the task, so staying under 1 s shows that the idle wait was
    // broken off and not sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(cap->loop_finished());
    EXPECT_EQ(node(&testing::FakeNode::closes), node(&testing::FakeNode::opens));
  }
}

TEST(V4l2Plugin, CapturesAConfiguredCameraAndStopsAStalledOne) {
  auto io = camera("/dev/video0");
  io->node("/dev/video1").formats = {};  // a node that never delivers
  auto streams = std::make_shared<plugin_flv::testing::FakeStreams>();
  V4l2Plugin p;
  p.set_device_io(io);
  V4l2Config c;
  c.enable = true;
  c.auto_detect = false;
  c.devices = {{"cam1", "/dev/video0", 640, 360, 30, "h264"}, {"stall", "/dev/video1", 640, 360, 30, "mjpeg"},
               {"gone", "/dev/video7", 640, 360, 30, "h264"}};
  p.set_config(c);
  Runtime rt;
  ASSERT_TRUE(rt.run(p.init(streams, nullptr)));
  ASSERT_TRUE(rt.run(p.start(ostrivel::async::CancellationToken{})));
  // The plugin runs although "gone" could not be opened: one absent camera must not keep the
  // others from starting.
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Running);
  EXPECT_TRUE(p.is_active("cam1"));
  EXPECT_TRUE(p.is_active("stall"));
  EXPECT_FALSE(p.is_active("gone"));
  io->push("/dev/video0", {std::nullopt, annexb({kSps, kPps, {0x65, 0x88, 0x84}}), std::nullopt, 0});
  for (int i = 0; i < 200 && io->count("/dev/video0", &testing::FakeNode::dqbufs) == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(io->count("/dev/video0", &testing::FakeNode::dqbufs), 1);
  {
    // Runtime threads may still be publishing, so the list is read under its mutex; the block
    // releases it before the plugin is stopped.
    std::lock_guard l(streams->mu);
    EXPECT_NE(std::count(streams->published.begin(), streams->published.end(), "live/cam1"), 0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.run(p.stop()));
  // A stalled camera that ignored the stop would use up the capture's own 3 s limit and fail this.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
  EXPECT_EQ(io->node("/dev/video0").closes, io->node("/dev/video0").opens);
  EXPECT_EQ(io->node("/dev/video1").closes, io->node("/dev/video1").opens);
  EXPECT_TRUE(p.device_names().empty());
}

TEST(V4l2Plugin, NoDevicesPublishesNothing) {
  auto io = std::make_shared<FakeV4l2>();
  auto streams = std::make_shared<plugin_flv::testing::FakeStreams>();
  V4l2Plugin p;
  p.set_device_io(io);
  V4l2Config c;
  // auto_detect stays at its default of true, so the scan runs, finds no node and still lets the
  // plugin start.
  c.enable = true;
  p.set_config(c);
  Runtime rt;
  ASSERT_TRUE(rt.run(p.init(streams, nullptr)));
  ASSERT_TRUE(rt.run(p.start(ostrivel::async::CancellationToken{})));
  EXPECT_TRUE(p.device_names().empty());
  EXPECT_TRUE(streams->published.empty());
  ASSERT_TRUE(rt.run(p.stop()));
}

TEST(V4l2Plugin, AutoDetectNamesNodes) {
  auto io = camera("/dev/video10");
  auto streams = std::make_shared<plugin_flv::testing::FakeStreams>();
  V4l2Plugin p;
  p.set_device_io(io);
  V4l2Config c;
  c.enable = true;
  p.set_config(c);
  Runtime rt;
  ASSERT_TRUE(rt.run(p.init(streams, nullptr)));
  ASSERT_TRUE(rt.run(p.start(ostrivel::async::CancellationToken{})));
  // The name comes from the node's whole number: /dev/video10 gives video_10.
  EXPECT_EQ(p.device_names(), std::vector<std::string>{"video_10"});
  ASSERT_TRUE(rt.run(p.stop()));
}

}  // namespace
}  // namespace plugin_v4l2

#include "v4l2/schema.hpp"

namespace plugin_v4l2 {
namespace {

TEST(V4l2Schema, SixFieldsAndDefaultsWithDevices) {
  auto s = v4l2_config_schema();
  ASSERT_EQ(s.fields.size(), 6u);
  EXPECT_EQ(s.fields[0].name, "enable");
  EXPECT_EQ(s.fields[0].default_value, false);
  EXPECT_EQ(s.fields[1].default_value, true);
  EXPECT_FALSE(s.fields[3].type.min.has_value());
  EXPECT_TRUE(s.defaults["devices"].is_array());
  // As many defaults as V4l2Config has members, one more than the fields listed.
  EXPECT_EQ(s.defaults.size(), 7u);
}

}  // namespace
}  // namespace plugin_v4l2

// A section as the server hands it over (YAML text, then JSON): the reader's error, or "" when read.
TEST(V4l2Config, SectionTextsAndTheReadersErrors) {
  // Each row pairs a YAML text with the expected error. 4294967296 is 2^32, one past the largest
  // u32. A null is accepted for the optional stream_path but not for enable, and a repeated key is
  // an error at either level instead of the last one winning.
  const std::pair<const char*, const char*> cases[] = {
      {"enable: true\ndevices:\n  - {name: cam1, path: /dev/video0, params: {a: b}}", ""},
      {"enable: true\nenable: false", "duplicate entry"},
      {"devices:\n  - name: a\n    path: /dev/video0\n    name: b", "duplicate entry"},
      {"devices:\n  - {name: a}", "missing field `path`"},
      {"devices:\n  - {name: a, path: p, fps: -1}", "invalid type: integer `-1`, expected u32"},
      {"devices:\n  - {name: a, path: p, width: 4294967296}", "expected u32"},
      {"devices:\n  - {name: a, path: p, params: {a: 1}}", "expected a map of strings"},
      {"devices:\n  - {name: a, path: p, stream_path: null}", ""},
      {"timeout: 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"enable: null", "invalid type: null, expected a boolean"},
  };
  ostrivel::sdk::testing::expect_section_texts(plugin_v4l2::read_v4l2_config, cases);
}
