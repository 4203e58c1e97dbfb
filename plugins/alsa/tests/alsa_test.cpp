/*
 * Exercises the ALSA plugin from path parsing up to plugin start and stop, with a fake driver in
 * place of the kernel. The capture tests start a real AlsaTask on a threaded runtime, poll until
 * it has made enough chunks, then stop it and look at what was recorded. Since the runtime's
 * threads share the fakes, tests take the fake's mutex before reading state that a task may still
 * touch. The schema and config reader are checked at the end without any device.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "../../flv/tests/fake_publisher.hpp"
#include "alsa/capture.hpp"
#include "alsa/device.hpp"
#include "alsa/plugin.hpp"
#include "base/async/cancellation.hpp"
#include "fake_alsa.hpp"
#include "sdk/testing/device_plugin.hpp"

namespace plugin_alsa {
namespace {

using namespace std::chrono_literals;
using testing::FakeAlsa;
namespace codec = ostrivel::codec;

using Runtime = ostrivel::sdk::testing::ThreadedRuntime;

// "hw:card,device" becomes a node under /dev/snd, with the suffix p or c chosen by direction. A
// signed card number such as "+2" is accepted, and whatever does not parse as two numbers comes
// back unchanged, as does a full path.
TEST(AlsaDevice, NodePaths) {
  const struct {
    const char* device;
    bool playback;
    const char* path;
  } cases[] = {{"hw:1,0", false, "/dev/snd/pcmC1D0c"}, {"hw:1,0", true, "/dev/snd/pcmC1D0p"},
               {"hw:+2,3", true, "/dev/snd/pcmC2D3p"}, {"hw:1", false, "hw:1"},
               {"hw:a,0", false, "hw:a,0"},           {"/dev/snd/pcmC0D0c", false, "/dev/snd/pcmC0D0c"}};
  for (const auto& c : cases) EXPECT_EQ(resolve_pcm_path(c.device, c.playback), c.path) << c.device;
}

// Each way of failing to open has its own error kind and text. In the last row the open itself
// works and the INFO request after it fails.
TEST(AlsaDevice, OpenFailures) {
  const struct {
    int err;
    bool info_fails;
    const char* text;
  } cases[] = {
      {ENOENT, false, "Device not found: Device not found: hw:1,0"},
      {EACCES, false, "Permission denied: Permission denied. Try adding user to 'audio' group or run with sudo."},
      {EBUSY, false, "ALSA error: Failed to open device: Device or resource busy (os error 16)"},
      {0, true, "IO error: Inappropriate ioctl for device (os error 25)"},
  };
  for (const auto& c : cases) {
    auto io = std::make_shared<FakeAlsa>();
    // For ENOENT no node is created at all. The other rows create one through operator[], the last
    // with an open error of 0, so that its open succeeds.
    if (c.err != ENOENT) io->nodes["/dev/snd/pcmC1D0c"].open_errno = c.err;
    if (c.info_fails) io->nodes["/dev/snd/pcmC1D0c"].fail[SNDRV_PCM_IOCTL_INFO] = ENOTTY;
    auto d = AlsaPcmDevice::open(io, "hw:1,0", false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), c.text);
    // Catches a descriptor left open when INFO fails after the open.
    EXPECT_EQ(io->nodes["/dev/snd/pcmC1D0c"].opens, io->nodes["/dev/snd/pcmC1D0c"].closes);
  }
}

TEST(AlsaDevice, FormatsAndTrackCodecs) {
  EXPECT_EQ(parse_sample_format("S16_LE"), SampleFormat::S16Le);
  EXPECT_EQ(parse_sample_format("s16le"), SampleFormat::S16Le);
  // A format without its byte order is refused, while "s16le" and "S16_LE" mean the same.
  EXPECT_EQ(parse_sample_format("s16"), SampleFormat::Invalid);
  EXPECT_EQ(parse_sample_format("mu_law"), SampleFormat::MuLaw);
  EXPECT_EQ(alsa_format_number(SampleFormat::ALaw), 21);
  auto pcm = audio_config_for(SampleFormat::S16Le, 16000, 1, 2);
  // Linear PCM has no codec of its own and maps to Unknown; the two G.711 formats below do have
  // one.
  EXPECT_EQ(pcm.codec, codec::AudioCodec::Unknown);
  EXPECT_EQ(pcm.sample_rate, 16000u);
  EXPECT_EQ(pcm.bits_per_sample, 16);
  EXPECT_EQ(audio_config_for(SampleFormat::MuLaw, 8000, 1, 1).codec, codec::AudioCodec::PCMU);
  EXPECT_EQ(audio_config_for(SampleFormat::ALaw, 8000, 1, 1).codec, codec::AudioCodec::PCMA);
}

TEST(AlsaDevice, ConfigureAsksForExactParameters) {
  auto io = std::make_shared<FakeAlsa>();
  // Merely naming the key creates a node with default settings.
  io->nodes["/dev/snd/pcmC0D0c"];
  auto d = std::move(AlsaPcmDevice::open(io, "hw:0,0", false)).value();
  EXPECT_TRUE(d->configure(SampleFormat::S16Le, 44100, 2));
  // Two channels of 2 bytes each.
  EXPECT_EQ(d->frame_bytes(), 4u);
  // 22050 is not among the fake card's rates, so the driver answers EINVAL. The device reports
  // that as an Io error and does not settle for a nearby rate.
  auto bad = d->configure(SampleFormat::S16Le, 22050, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AlsaError::Kind::Io);
}

// Each row breaks a single rule and leaves the other fields valid, so the expected text can come
// from that rule alone. "Duplex" shows that the type ignores case.
TEST(AlsaValidate, FirstFailureWins) {
  const struct {
    DeviceConfig c;
    const char* text;  // "" passes
  } cases[] = {
      {{"mic", "hw:0,0"}, ""},
      {{"mic", "hw:0,0", "Duplex"}, ""},
      {{"", "hw:0,0"}, "Invalid parameter: Device name cannot be empty"},
      {{"mic", "hw:0,0", "capture", 0}, "Invalid parameter: Channels must be between 1 and 32"},
      {{"mic", "hw:0,0", "capture", 1, 7000}, "Invalid parameter: Sample rate must be between 8000 and 192000"},
      {{"mic", "hw:0,0", "capture", 1, 16000, "s16_le", {}, 101}, "Invalid parameter: Volume must be between 0 and 100"},
      {{"mic", "hw:0,0", "capture", 1, 16000, "s16"}, "Unsupported format: s16"},
      {{"mic", "hw:0,0", "record"}, "Invalid parameter: Device type must be 'capture', 'playback', or 'duplex'"},
  };
  for (const auto& c : cases) {
    auto r = validate_device_config(c.c);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.text);
  }
  // Only name and device are given, so the rate and type checked below are the reader's defaults.
  auto cfg = read_alsa_config(nlohmann::json::parse(R"({"enable":true,"devices":[{"name":"mic","device":"hw:0,1"}]})"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->devices[0].sample_rate, 16000u);
  EXPECT_EQ(cfg->devices[0].type, "capture");
  // In turn: a device without its node, a fractional timeout, a device written as a too short
  // list, and a negative channel count.
  for (const char* bad : {R"({"devices":[{"name":"mic"}]})", R"({"timeout":1.5})", R"({"devices":[["mic"]]})",
                          R"({"devices":[{"name":"m","device":"d","channels":-1}]})"})
    EXPECT_FALSE(read_alsa_config(nlohmann::json::parse(bad))) << bad;
}

// One capture format and the size expected for 20 ms of it: rate / 50 frames, times channels,
// times bytes per sample. carried tells whether the audio is expected to reach the published
// stream.
struct CaptureCase {
  const char* format;
  unsigned rate, channels;
  std::size_t chunk_bytes;
  bool carried = false;
};

class AlsaCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(AlsaCapture, ChunksOf20ms) {
  const auto& p = GetParam();
  auto io = std::make_shared<FakeAlsa>();
  // The capture node that "hw:0,1" resolves to.
  io->nodes["/dev/snd/pcmC0D1c"];
  auto streams = std::make_shared<plugin_flv::testing::FakeStreams>();
  DeviceConfig c{"mic", "hw:0,1", "capture", p.channels, p.rate, p.format, "live/mic"};
  auto task = std::make_shared<AlsaTask>(io, c, streams);
  Runtime rt;
  task->start(rt.io.get_executor());
  // Waits at most 300 x 5 ms = 1.5 s for five chunks, which need about 100 ms of audio. The loop
  // ends early once they are there.
  for (int i = 0; i < 300 && task->chunks() < 5; ++i) std::this_thread::sleep_for(5ms);
  // The task must have stopped before its chunks and the fakes are inspected.
  rt.run(task->stop());
  EXPECT_TRUE(task->finished());
  const auto chunks = task->recent_chunks();
  ASSERT_GE(chunks.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(chunks[i].bytes, p.chunk_bytes) << i;
    // Times mark the end of a chunk: 20000 us for the first, 100000 us for the fifth. They have to
    // match exactly, so they can't come from the wall clock.
    EXPECT_EQ(chunks[i].end_us, 20'000 * (i + 1)) << i;
  }
  std::lock_guard l(streams->mu);
  ASSERT_TRUE(streams->last);
  const auto& f = streams->last->fake;
  // The track and its config are announced once for each format, even for linear PCM, whose frames
  // are not published.
  EXPECT_EQ(f.audio_tracks, 1);
  ASSERT_EQ(f.audio_configs.size(), 1u);
  EXPECT_EQ(f.audio_configs[0].sample_rate, p.rate);
  if (p.carried) {
    // G.711 goes out as PCMU: the chunks are the stream's frames.
    ASSERT_GE(f.frames.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(f.frames[i].data.size(), p.chunk_bytes) << i;
      // A frame's pts is its chunk's end time, so the first frame has 20 ms and not 0.
      EXPECT_EQ(f.frames[i].pts, codec::Duration::from_millis(20 * (i + 1))) << i;
    }
  } else {
    // Outputs take unknown audio for AAC: linear PCM stays here.
    EXPECT_TRUE(f.frames.empty());
  }
  // Stopping closes the device exactly once.
  EXPECT_EQ(io->nodes["/dev/snd/pcmC0D1c"].closes, 1);
}

// Worked sizes: 16000 / 50 = 320 frames x 2 bytes = 640; 44100 / 50 = 882 x 2 channels x 2 bytes =
// 3528; s24_le takes 4 bytes a sample, so 320 x 4 = 1280; mulaw gives 160 x 1 = 160.
INSTANTIATE_TEST_SUITE_P(Formats, AlsaCapture,
                         ::testing::Values(CaptureCase{"s16_le", 16000, 1, 640}, CaptureCase{"s16_le", 44100, 2, 3528},
                                           CaptureCase{"s24_le", 16000, 1, 1280}, CaptureCase{"mulaw", 8000, 1, 160, true}));

// An overrun (EPIPE) is recovered by preparing the device again, whereas EIO ends the task without
// a call to stop.
TEST(AlsaCaptureFaults, OverrunGoesOnOtherErrorsEnd) {
  auto io = std::make_shared<FakeAlsa>();
  auto& n = io->nodes["/dev/snd/pcmC0D1c"];
  // Queued before the start, so the first read meets the overrun.
  n.read_errors = {EPIPE};
  DeviceConfig c{"mic", "hw:0,1"};
  // With no stream manager the task still captures and counts chunks.
  auto task = std::make_shared<AlsaTask>(io, c, nullptr);
  Runtime rt;
  task->start(rt.io.get_executor());
  for (int i = 0; i < 300 && task->chunks() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(task->chunks(), 3u);
  {
    // The task is running on another thread and uses the same node, so both the check and the new
    // error need the lock.
    std::lock_guard l(io->mu);
    EXPECT_EQ(io->nodes["/dev/snd/pcmC0D1c"].prepares, 2);  // configure, then after the overrun
    io->nodes["/dev/snd/pcmC0D1c"].read_errors = {EIO};
  }
  // Nobody calls stop here; the task has to finish by itself.
  for (int i = 0; i < 300 && !task->finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(task->finished());
  EXPECT_FALSE(task->running());
}

TEST(AlsaPluginTest, StalledCardStopsWithin3s) {
  auto io = std::make_shared<FakeAlsa>();
  // No frame ever arrives, so the task is still waiting for data when stop is called and must be
  // woken from that wait.
  io->nodes["/dev/snd/pcmC0D1c"].never_delivers = true;
  io->nodes["/dev/snd/pcmC0D0p"];
  // The control node must be filtered out, which leaves the two that detect_devices is expected to
  // return.
  io->dir = {"pcmC0D0p", "pcmC0D1c", "controlC0"};
  AlsaPlugin p;
  p.set_device_io(io);
  AlsaConfig c;
  c.enable = true;
  c.devices = {{"mic", "hw:0,1", "capture", 1, 16000, "s16_le", "live/mic"}, {"spk", "hw:0,0", "playback"}};
  p.set_config(c);
  EXPECT_EQ(p.detect_devices().size(), 2u);
  auto streams = std::make_shared<plugin_flv::testing::FakeStreams>();
  Runtime rt;
  // Init gets no config loader, so the config set above is the one in use.
  ASSERT_TRUE(rt.run(p.init(streams, nullptr)));
  ASSERT_TRUE(rt.run(p.start(ostrivel::async::CancellationToken{})));
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Running);
  // Gives both tasks time to get going, so that the stop meets running devices.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p.task("mic")->running());
  EXPECT_TRUE(p.task("spk")->running());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt.run(p.stop()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Tasks can still be looked up by name after the plugin has stopped.
  EXPECT_TRUE(p.task("mic")->finished());
  EXPECT_TRUE(p.task("spk")->finished());
  EXPECT_EQ(p.state(), ostrivel::sdk::PluginState::Stopped);
  // One close for each node shows that neither descriptor was leaked or closed twice.
  std::lock_guard l(io->mu);
  EXPECT_EQ(io->nodes["/dev/snd/pcmC0D1c"].closes, 1);
  EXPECT_EQ(io->nodes["/dev/snd/pcmC0D0p"].closes, 1);
}

// Follows the status from adding a device, through starting it, to stopping the plugin. Devices
// are added and started directly, with neither init nor start called on the plugin, and the
// mixed-case types check that the kind ignores case.
TEST(AlsaPluginTest, SharedStatusFollowsTheDevice) {
  auto io = std::make_shared<FakeAlsa>();
  io->nodes["/dev/snd/pcmC0D1c"].never_delivers = true;
  io->nodes["/dev/snd/pcmC0D0p"];
  AlsaPlugin p;
  p.set_device_io(io);
  ASSERT_TRUE(p.add_device({"mic", "hw:0,1", "Capture", 2, 48000, "s16_le", "live/mic", 40}));
  ASSERT_TRUE(p.add_device({"both", "hw:0,0", "DUPLEX", 1, 16000, "s16_le", std::nullopt, 70}));
  EXPECT_FALSE(p.device_status("none"));
  auto mic = p.device_status("mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->kind, AlsaDeviceKind::Capture);
  EXPECT_FALSE(mic->volume);  // only playback and duplex devices have one
  EXPECT_EQ(mic->stream_path, "live/mic");
  EXPECT_EQ(mic->sample_rate, 48000u);
  EXPECT_EQ(mic->channels, 2u);
  // Adding a device does not start it.
  EXPECT_FALSE(mic->running);
  auto both = p.device_status("both");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind, AlsaDeviceKind::Duplex);
  EXPECT_EQ(both->volume, 70u);

  Runtime rt;
  ASSERT_TRUE(p.start_device("mic", rt.io.get_executor()));
  ASSERT_TRUE(p.start_device("both", rt.io.get_executor()));
  // Read straight after start_device with no wait, so running must be set by the time that call
  // returns.
  EXPECT_TRUE(p.device_status("mic")->running);
  EXPECT_TRUE(p.device_status("both")->running);
  // Stopping also ends tasks that were started one by one.
  ASSERT_TRUE(rt.run(p.stop()));
  EXPECT_FALSE(p.device_status("mic")->running);
  EXPECT_FALSE(p.device_status("both")->running);
  EXPECT_TRUE(p.task("mic")->finished());
}

}  // namespace
}  // namespace plugin_alsa

#include "alsa/schema.hpp"

namespace plugin_alsa {
namespace {

// Pins the field order by index, and checks that the defaults also hold the devices list, which is
// not one of the six fields.
TEST(AlsaSchema, SixFieldsAndDefaults) {
  auto s = alsa_config_schema();
  ASSERT_EQ(s.fields.size(), 6u);
  EXPECT_EQ(s.fields[2].name, "default_format");
  EXPECT_EQ(s.fields[2].default_value, "s16_le");
  EXPECT_EQ(s.defaults["default_sample_rate"], 16000);
  EXPECT_TRUE(s.defaults["devices"].is_array());
}

}  // namespace
}  // namespace plugin_alsa

// A section as the server hands it over (YAML text, then JSON): the reader's error, or "" when read.
TEST(AlsaConfigReader, SectionTextsAndTheReadersErrors) {
  // A null sync_with counts as absent. A repeated key is an error, not a case of the last one
  // winning, and 16000.0 is refused for an integer field although its value is whole.
  const std::pair<const char*, const char*> cases[] = {
      {"enable: true\ndevices:\n  - {name: mic, device: 'hw:0,1', sync_with: null}", ""},
      {"devices:\n  - name: mic\n    device: 'hw:0,1'\n    device: 'hw:0,2'", "duplicate entry"},
      {"devices:\n  - {name: mic}", "missing field `device`"},
      {"devices:\n  - {name: m, device: d, channels: -1}", "invalid type: integer `-1`, expected u32"},
      {"devices:\n  - [mic]", "invalid length 1, expected struct AlsaDeviceConfig with 10 elements"},
      {"default_sample_rate: 16000.0", "expected u32"},
      {"devices: {}", "invalid type: map, expected a sequence"},
  };
  ostrivel::sdk::testing::expect_section_texts(plugin_alsa::read_alsa_config, cases);
}
