/*
 * Exercises the MP4 plugin from configuration parsing to recording, cleaning and shutdown. Many
 * tests walk a table of cases and put the input into the failure message. Recorder tests feed
 * made-up frames either straight into the gate and the time line or, through a scripted stream
 * service, into a whole recording job whose files are then searched for box names. Coroutines run
 * on an io_context local to the test, driven on the test's own thread. The server-wide stop flag
 * outlives a test, so whoever raises it has to clear it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.hpp"
#include "mp4/cleaner.hpp"
#include "mp4/config.hpp"
#include "mp4/http_api.hpp"
#include "mp4/naming.hpp"
#include "mp4/plugin.hpp"
#include "mp4/recorder.hpp"
#include "mp4/writer.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/plugin/stopping.hpp"
#include "sdk/media/service_publisher.hpp"

namespace plugin_mp4 {
namespace {

namespace fs = std::filesystem;

// Wipes what an earlier run left under this name; otherwise claimed file names would start at a
// higher number. Tests must not share a name, or one deletes the other's directory.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A section is taken or refused as a whole: one bad value makes from_json return an error, while
// an absent key falls back to its default.
TEST(Mp4Config, SectionsAndTheirFallbacks) {
  struct Case {
    const char* json;
    bool ok;
    bool enable;
    std::string pattern;
    double disk;
  };
  // A string is not converted to a boolean, and an unknown key is tolerated although an empty tcp
  // section is refused. 4294967296 is 2^32, one more than an unsigned 32-bit value holds; it must
  // fail instead of wrapping to 0, which means never expire.
  const Case cases[] = {
      {R"({"filename_pattern":"{timestamp}.mp4"})", true, true, "{timestamp}.mp4", 0.0},
      {R"({"enable":"false"})", false, true, "", 0.0},
      {R"({"tcp":{}})", false, true, "", 0.0},
      {R"({"disk_max_percent":80})", true, true, "{stream}_{date}_{time}.mp4", 80.0},
      {R"({"enable":false,"unknown":1})", true, false, "{stream}_{date}_{time}.mp4", 0.0},
      {R"({"expire_days":-1})", false, true, "", 0.0},
      {R"({"expire_days":4294967296})", false, true, "", 0.0},
      {R"([])", false, true, "", 0.0},
  };
  for (const auto& c : cases) {
    auto r = Mp4PluginConfig::from_json(nlohmann::json::parse(c.json));
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_FALSE(r.error().empty()) << c.json;  // the key is named in the log line
      continue;
    }
    EXPECT_EQ(r->enable, c.enable) << c.json;
    EXPECT_EQ(r->filename_pattern, c.pattern) << c.json;
    EXPECT_EQ(r->disk_max_percent, c.disk) << c.json;
    EXPECT_EQ(r->record_path, "./recordings") << c.json;
    EXPECT_EQ(r->fragment_duration, 5u) << c.json;
  }
  auto defaults = Mp4PluginConfig::defaults().to_json();
  EXPECT_EQ(defaults["tcp"]["listen_addr"], "0.0.0.0:1935");
  EXPECT_TRUE(defaults["udp"].is_null());
  EXPECT_EQ(defaults.size(), 16u);
}

TEST(Mp4Naming, FileNamesAndRowParts) {
  // The expected date and time come from localtime_r as well, so the test holds in whatever time
  // zone it runs.
  std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(time, sizeof time, "%H%M%S", &tm);
  EXPECT_EQ(expand_filename("{stream}_{date}_{time}.mp4", "live/test", t),
            std::string("live_test_") + date + "_" + time + ".mp4");
  EXPECT_EQ(expand_filename("{timestamp}.mp4", "live/test", t), "1700000000.mp4");
  // Both kinds of slash in the stream name turn into underscores, and {stream} is filled in before
  // {date}: a\{date}/b becomes a_{date}_b, whose placeholder is then replaced too.
  EXPECT_EQ(expand_filename("{stream}.mp4", "a\\{date}/b", t), std::string("a_") + date + "_b.mp4");
  EXPECT_EQ(expand_filename("fixed.mp4", "x", t), "fixed.mp4");

  // The explicit length 3 keeps the zero byte inside the name; built from the bare literal the
  // string would be just "a", which is valid.
  for (auto [name, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {"a.mp4", true}, {"", false}, {".", false}, {"..", false}, {std::string("a\0b", 3), false}, {"a/b", false}}) {
    EXPECT_EQ(is_valid_filename(name), ok) << name;
  }
  struct Split {
    const char* path;
    const char* app;
    const char* stream;
  };
  // The split is at the first slash, so a/b/c gives a and b/c. Without a slash the app defaults to
  // live; a leading slash gives an empty app, not the default.
  for (auto s : {Split{"live/test", "live", "test"}, Split{"cam1", "live", "cam1"}, Split{"a/b/c", "a", "b/c"},
                 Split{"/live/a", "", "live/a"}}) {
    auto p = split_stream_path(s.path);
    EXPECT_EQ(p.app, s.app) << s.path;
    EXPECT_EQ(p.stream, s.stream) << s.path;
  }
  EXPECT_EQ(row_filename("./recordings/a.mp4"), "a.mp4");
  EXPECT_EQ(row_filename("./recordings/.."), "recording.mp4");
  // Unlike is_valid_filename, this check accepts subdirectories. It looks at whole components: ..
  // is refused wherever it stands, but ..a.mp4 merely begins with two dots.
  for (auto [name, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"a.mp4", true}, {"a/b.mp4", true}, {"../x", false}, {"a/../x", false}, {"/etc/x", false},
           {"..a.mp4", true}, {"a/..", false}}) {
    EXPECT_EQ(is_servable_name(name), ok) << name;
  }
}

// claim_file hands back an open descriptor that the caller must close. The file stays on disk
// after that, which is why the next claim moves on to same-1.mp4, with the number before the
// extension.
TEST(Mp4Naming, TakenNamesGetANumber) {
  auto dir = fresh_dir("mp4_claim");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto c = claim_file(dir.string(), "same.mp4");
    ASSERT_TRUE(c);
    ::close(c->fd);
    got.push_back(fs::path(c->path).filename().string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"same.mp4", "same-1.mp4", "same-2.mp4"}));
  EXPECT_FALSE(claim_file((dir / "missing").string(), "x.mp4"));
}

TEST(Mp4Http, ByteRanges) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, length;
  };
  // Ends are inclusive and clipped to the file: 900-5000 of 1000 bytes stops at 999 and yields 100
  // bytes. A suffix counts from the end, so -10 starts at 990, and -2000 covers all 1000 bytes but
  // is still Partial. A start at the size or beyond is Unsatisfiable. Several ranges, another
  // unit, a reversed range or a bad number count as no range at all: Whole.
  const Case cases[] = {
      {"bytes=0-99", 1000, K::Partial, 0, 100},   {"bytes=990-", 1000, K::Partial, 990, 10},
      {"bytes=-10", 1000, K::Partial, 990, 10},   {"bytes=900-5000", 1000, K::Partial, 900, 100},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0}, {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-0", 0, K::Unsatisfiable, 0, 0},   {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},
      {"items=0-1", 1000, K::Whole, 0, 0},        {"bytes=5-1", 1000, K::Whole, 0, 0},
      {"bytes=x-", 1000, K::Whole, 0, 0},         {"bytes=-2000", 1000, K::Partial, 0, 1000},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
}

// Recording starts and stops ask the server's guard before anything else; reads stay open.
TEST(Mp4Http, ActingRoutesAskTheGuard) {
  boost::asio::io_context io;
  auto st = std::make_shared<Mp4State>();
  auto handler = make_mp4_handler(st);
  auto status = [&](const char* method, const char* path, const char* peer, const char* auth = "") {
    ostrivel::sdk::http::HttpRequest r;
    r.method = method;
    r.path = path;
    r.remote_addr = {peer, 40000};
    if (*auth) r.headers["authorization"] = auth;
    auto f = boost::asio::co_spawn(io, handler->handle(std::move(r)), boost::asio::use_future);
    // run() leaves the context stopped once it is out of work. Without restart() the second
    // request would never be executed and f.get() would wait for ever.
    io.restart();
    io.run();
    return f.get().status;
  };
  EXPECT_EQ(status("POST", "/start/live/x", "10.1.2.3"), 403);
  EXPECT_EQ(status("POST", "/stop/live/x", "10.1.2.3"), 403);
  EXPECT_EQ(status("DELETE", "/vod/a.mp4", "10.1.2.3"), 403);
  // Loopback passes without a login, and stopping a stream that is not being recorded still
  // answers 200.
  EXPECT_EQ(status("POST", "/stop/live/x", "127.0.0.1"), 200);
  EXPECT_EQ(status("GET", "/list", "10.1.2.3"), 200);
  ostrivel::sdk::http::GuardSettings login;
  login.enable_login = true;
  login.username = "admin";
  login.password = "s3cret";
  // The guard is replaced after the handler was built: the handler goes by the shared state at
  // request time, so the new rule applies at once. With login on, loopback no longer passes by
  // itself (401), while the remote peer gets in with its credentials.
  st->guard = ostrivel::sdk::http::make_access_guard(login);
  EXPECT_EQ(status("POST", "/stop/live/x", "127.0.0.1"), 401);
  EXPECT_EQ(status("POST", "/stop/live/x", "10.1.2.3", "Basic YWRtaW46czNjcmV0"), 200);
}

TEST(Mp4Writer, AudioSpecificConfigs) {
  struct Case {
    std::vector<std::uint8_t> asc;
    std::uint32_t rate;
    std::uint8_t channels;
  };
  const Case cases[] = {{{0x11, 0x88}, 48000, 1}, {{0x12, 0x10}, 44100, 2}, {{0x12, 0x90}, 32000, 2}, {{0x13, 0x90}, 22050, 2}};
  for (const auto& c : cases) {
    auto t = aac_track_from_config(c.asc);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->sample_rate, c.rate);
    EXPECT_EQ(t->channels, c.channels);
  }
  EXPECT_FALSE(aac_track_from_config({0x11}));
  EXPECT_FALSE(aac_track_from_config({0x16, 0x88}));  // sampling index 13 is reserved
}

// Makes a frame whose decoding and presentation times are equal. Every frame carries its codec
// parameters, not just keyframes; tests about frames without them reset the record. The payload is
// a one-byte filler, and tests that write video to a file replace it. key has no effect on audio.
ostrivel::sdk::ServiceFrame frame(ostrivel::codec::MediaKind kind, std::uint64_t ms, bool key = false) {
  ostrivel::sdk::ServiceFrame f;
  f.media_kind = kind;
  f.dts = f.pts = ostrivel::codec::Duration::from_millis(ms);
  f.data = ostrivel::codec::Bytes(std::string("x"));
  if (kind == ostrivel::codec::MediaKind::Video) {
    f.video_codec = ostrivel::codec::VideoCodec::H264;
    f.frame_type = key ? ostrivel::codec::FrameType::IDR : ostrivel::codec::FrameType::P;
    f.video_config_record = ostrivel::codec::Bytes(std::string("\x01\x64\x00\x1f", 4));
  } else {
    f.audio_codec = ostrivel::codec::AudioCodec::AAC;
    f.audio_config_record = ostrivel::codec::Bytes(std::string("\x11\x88", 2));
  }
  return f;
}

TEST(Mp4Recorder, FilesStartAtTheFirstKeyframe) {
  using A = FrameGate::Action;
  using ostrivel::codec::MediaKind;
  // The keyframe at 1040 ms fixes the start of the file. Earlier frames are dropped, yet the
  // dropped audio at 1020 still supplies its codec parameters, which ends the wait and makes the
  // gate ready.
  FrameGate g;
  EXPECT_EQ(g.offer(frame(MediaKind::Video, 1000)), A::Drop);  // no keyframe yet
  EXPECT_EQ(g.offer(frame(MediaKind::Video, 1040, true)), A::Hold);
  EXPECT_FALSE(g.ready());  // audio is still awaited
  EXPECT_EQ(g.offer(frame(MediaKind::Audio, 1020)), A::Drop);  // before the start
  EXPECT_TRUE(g.ready());
  // Times are counted from the start in microseconds: 1061 - 1040 = 21 ms, hence 21000.
  auto t = g.time_of(frame(MediaKind::Audio, 1061));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->dts_us, 21000);
  ASSERT_TRUE(g.audio());
  EXPECT_EQ(g.audio()->sample_rate, 48000u);

  FrameGate silent;  // video without any audio starts after the audio wait
  EXPECT_EQ(silent.offer(frame(MediaKind::Video, 0, true)), A::Hold);
  EXPECT_FALSE(silent.ready());
  // One second of video after the start ends the wait for audio, so the file goes ahead without an
  // audio track.
  silent.offer(frame(MediaKind::Video, 1000));
  EXPECT_TRUE(silent.ready());
  EXPECT_FALSE(silent.audio());

  FrameGate g711;  // audio MP4 cannot carry is left out at once
  auto pcma = frame(MediaKind::Audio, 0);
  pcma.audio_codec = ostrivel::codec::AudioCodec::PCMA;
  EXPECT_EQ(g711.offer(pcma), A::Drop);
  EXPECT_TRUE(g711.audio_refused());
  g711.offer(frame(MediaKind::Video, 40, true));
  EXPECT_TRUE(g711.ready());
}

TEST(Mp4Recorder, RestartedClocksContinueTheFile) {
  struct Step {
    std::int64_t in_ms;
    std::optional<std::int64_t> out_ms;
  };
  // A jump either way re-bases the clock to 40 ms after the last placed frame. 3 after 8000
  // becomes 8040, so 43 lands on 8080; 68043 would then be 76080 and is put at 8120 instead. From
  // there 68083 gives 8160, and 68063, only 20 ms back, gives 8140.
  const Step steps[] = {{-40, std::nullopt}, {0, 0}, {40, 40}, {4000, 4000}, {8000, 8000},
                        {3, 8040},  // the publisher came back with a fresh clock
                        {43, 8080},      {68043, 8120},  // a leap forward
                        {68083, 8160},   {68063, 8140}};  // small reordering stays as it is
  TimeLine line;
  for (const auto& s : steps) {
    auto t = line.place(MediaTime{s.in_ms * 1000, s.in_ms * 1000});
    ASSERT_EQ(t.has_value(), s.out_ms.has_value()) << s.in_ms;
    if (t) {
      EXPECT_EQ(t->dts_us, *s.out_ms * 1000) << s.in_ms;
    }
  }
}

// A publisher that comes back within a few seconds restarts its clock close to where the file
// stands: still a restart (the file goes on after its last frame), and a track never steps back.
TEST(Mp4Recorder, ShortRestartsAndTracksKeepRising) {
  using ostrivel::codec::MediaKind;
  struct Step {
    MediaKind kind;
    std::int64_t in_ms;
    std::optional<std::int64_t> out_ms;
  };
  // The second video 0 is 4000 ms behind, so it is put 40 ms after the latest frame, at 4040, and
  // that offset holds for both tracks: audio 5 becomes 4045. Audio 3990 may trail video 4000
  // because rising order is kept per track. The second video 40 would be 4080 again and gets no
  // place.
  const Step steps[] = {{MediaKind::Video, 0, 0},      {MediaKind::Audio, 10, 10},    {MediaKind::Video, 4000, 4000},
                        {MediaKind::Audio, 3990, 3990}, // audio a little behind video: not a restart
                        {MediaKind::Video, 0, 4040},    // the publisher came back after 4 s
                        {MediaKind::Audio, 5, 4045},    {MediaKind::Video, 40, 4080},
                        {MediaKind::Video, 40, std::nullopt},  // a repeated decoding time is left out
                        {MediaKind::Audio, 45, 4085}};
  TimeLine line;
  for (const auto& s : steps) {
    auto t = line.place(s.kind, MediaTime{s.in_ms * 1000, s.in_ms * 1000});
    ASSERT_EQ(t.has_value(), s.out_ms.has_value()) << s.in_ms;
    if (t) {
      EXPECT_EQ(t->dts_us, *s.out_ms * 1000) << s.in_ms;
    }
  }
  // The end is the latest placed time plus 40 ms, the same step that put the restart at 4040 after
  // 4000.
  EXPECT_EQ(line.end_us(), (4085 + 40) * 1000);
}

TEST(Mp4Recorder, FileGoesOnOnlyWithTheSameCodecParameters) {
  using ostrivel::codec::MediaKind;
  FrameGate g;
  g.offer(frame(MediaKind::Video, 0, true));
  g.offer(frame(MediaKind::Audio, 0));
  ASSERT_TRUE(g.video() && g.audio());
  auto other_video = frame(MediaKind::Video, 40, true);
  other_video.video_config_record = ostrivel::codec::Bytes(std::string("\x01\x4d\x00\x1e", 4));
  auto hevc = frame(MediaKind::Video, 40, true);
  hevc.video_codec = ostrivel::codec::VideoCodec::H265;
  auto other_audio = frame(MediaKind::Audio, 40);
  other_audio.audio_config_record = ostrivel::codec::Bytes(std::string("\x12\x10", 2));
  // Without a config record there is nothing to compare, so such a frame counts as fitting;
  // otherwise a file would be split at frames that merely omit their parameters.
  auto bare = frame(MediaKind::Video, 80);
  bare.video_config_record.reset();
  struct Case {
    const char* name;
    ostrivel::sdk::ServiceFrame f;
    bool fits;
  };
  const Case cases[] = {{"same video", frame(MediaKind::Video, 40, true), true},
                        {"same audio", frame(MediaKind::Audio, 40), true},
                        {"frame without parameters", bare, true},
                        {"other SPS", other_video, false},
                        {"other codec", hevc, false},
                        {"other audio config", other_audio, false}};
  for (const auto& c : cases) EXPECT_EQ(RecordingJob::fits(g.video(), g.audio(), c.f), c.fits) << c.name;
}

// A file begun with video alone takes no audio track later: AAC that could start one (a publisher
// taking over with sound) starts the next file; audio the file could not hold anyway does not.
TEST(Mp4Recorder, SoundAfterAFileOfVideoAloneStartsTheNextFile) {
  using ostrivel::codec::MediaKind;
  FrameGate g;
  g.offer(frame(MediaKind::Video, 0, true));
  // Feeds video until the wait for audio has run out. The 1200 ms bound keeps the loop finite, and
  // the assertion after it catches a gate that never got ready.
  for (std::uint64_t ms = 40; ms <= 1200 && !g.ready(); ms += 40) g.offer(frame(MediaKind::Video, ms));
  ASSERT_TRUE(g.ready());
  ASSERT_TRUE(g.video() && !g.audio());
  auto g711 = frame(MediaKind::Audio, 2000);
  g711.audio_codec = ostrivel::codec::AudioCodec::PCMA;
  g711.audio_config_record.reset();
  auto bare = frame(MediaKind::Audio, 2000);
  bare.audio_config_record.reset();
  EXPECT_FALSE(RecordingJob::fits(g.video(), g.audio(), frame(MediaKind::Audio, 2000)));
  EXPECT_TRUE(RecordingJob::fits(g.video(), g.audio(), g711));
  EXPECT_TRUE(RecordingJob::fits(g.video(), g.audio(), bare));
  EXPECT_TRUE(RecordingJob::fits(g.video(), g.audio(), frame(MediaKind::Video, 2000)));
}

// A stream service with one stream whose frames arrive in a fixed order; once they are read the
// stream is gone.
class ScriptedSubscriber final : public ostrivel::sdk::ServiceSubscriber {
 public:
  explicit ScriptedSubscriber(std::deque<ostrivel::sdk::ServiceFrame> frames) : frames_(std::move(frames)) {}
  std::string name() const override { return "scripted"; }
  std::uint64_t id() const override { return 1; }
  ostrivel::Result<std::optional<ostrivel::sdk::ServiceFrame>, ostrivel::codec::MediaError> read_video() override {
    return next(ostrivel::codec::MediaKind::Video);
  }
  std::optional<ostrivel::sdk::ServiceFrame> read_audio() override { return next(ostrivel::codec::MediaKind::Audio); }
  // Returns without suspending: success while frames are left, an error once they have run out.
  // That error is how the job learns that the stream is gone.
  boost::asio::awaitable<WaitResult> wait_for_data() override {
    if (frames_.empty()) co_return WaitResult(ostrivel::Err{ostrivel::codec::MediaError::publisher_error("gone")});
    co_return WaitResult{};
  }
  bool video_ready() const override { return true; }
  bool audio_ready() const override { return true; }
  void stop() override {}
  bool is_closed() const override { return frames_.empty(); }

 private:
  // Hands out the front frame only if it is of the requested kind. Audio behind a video frame
  // stays out of reach until the video is read, so the scripted order survives the two separate
  // read calls.
  std::optional<ostrivel::sdk::ServiceFrame> next(ostrivel::codec::MediaKind kind) {
    if (frames_.empty() || frames_.front().media_kind != kind) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  std::deque<ostrivel::sdk::ServiceFrame> frames_;
};

class ScriptedStreams final : public ostrivel::sdk::StreamPublishService {
 public:
  explicit ScriptedStreams(std::deque<ostrivel::sdk::ServiceFrame> frames) : frames_(std::move(frames)) {}
  std::vector<ostrivel::sdk::StreamListItem> list() override { return {}; }
  bool has_stream(const std::string&) override { return true; }
  std::size_t stream_count() override { return 1; }
  ostrivel::Result<std::shared_ptr<ostrivel::sdk::ServicePublisher>, ostrivel::codec::MediaError> publish(
      std::string) override {
    return ostrivel::Err{ostrivel::codec::MediaError::publisher_error("not here")};
  }
  boost::asio::awaitable<
      ostrivel::Result<std::shared_ptr<ostrivel::sdk::ServiceSubscriber>, ostrivel::codec::MediaError>>
  subscribe(std::string) override {
    // The script is copied, so a further subscription would start again from the first frame.
    co_return std::shared_ptr<ostrivel::sdk::ServiceSubscriber>(std::make_shared<ScriptedSubscriber>(frames_));
  }
  bool unpublish(const std::string&) override { return false; }

 private:
  std::deque<ostrivel::sdk::ServiceFrame> frames_;
};

// Searches the raw bytes for the box name without parsing the structure, so it shows that the name
// occurs, not where. An unreadable file gives false; a check for an absent box therefore stands
// beside one for a present box.
bool file_has(const std::string& path, std::string_view box) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(box) != std::string::npos;
}

// The picture comes only after more audio than the recording waits for (a keyframe interval
// longer than the ring holds, a source whose video starts late): the audio recorded meanwhile
// stays in its file, and the video from its first keyframe on goes into the next one with the
// audio beside it, instead of being dropped by a file that has no track for it.
TEST(Mp4Recorder, VideoAfterAnAudioOnlyStartIsRecorded) {
  using ostrivel::codec::MediaKind;
  // 320x240 H.264 (constrained baseline) as a real encoder describes it.
  const std::string avcc(
      "\x01\x42\xc0\x0d\xff\xe1\x00\x16\x67\x42\xc0\x0d\xda\x05\x07\xec\x04\x40\x00\x00\x03\x00\x40\x00\x00\x0c\x83\xc5"
      "\x0a\xa8\x01\x00\x04\x68\xce\x0f\xc8",
      37);
  std::deque<ostrivel::sdk::ServiceFrame> frames;
  std::uint64_t ms = 0;
  for (; ms < 3500; ms += 21) frames.push_back(frame(MediaKind::Audio, ms));  // no video yet
  // 50 pictures 40 ms apart with two audio frames beside each make the 150 packets expected in the
  // second file. Pictures 0 and 25 are keyframes.
  for (std::uint64_t v = 0; v < 50; ++v) {
    auto f = frame(MediaKind::Video, ms, v % 25 == 0);
    f.video_config_record = ostrivel::codec::Bytes(avcc);
    f.data = ostrivel::codec::Bytes(std::string("\x00\x00\x00\x02\x65\x88", 6));
    frames.push_back(std::move(f));
    frames.push_back(frame(MediaKind::Audio, ms));
    frames.push_back(frame(MediaKind::Audio, ms + 20));
    ms += 40;
  }
  auto dir = fresh_dir("mp4-late-video");
  ostrivel::testing::LogCapture logs;
  RecordingJob job("live/late", RecorderOptions{dir.string(), "late.mp4", WriterOptions{}},
                   ostrivel::async::CancellationToken{}, std::make_shared<ScriptedStreams>(std::move(frames)), nullptr);
  boost::asio::io_context io;
  // co_spawn only queues the job; run() does the work on this thread and returns when nothing is
  // left, so get() finds the results ready.
  auto fut = boost::asio::co_spawn(io, job.run(), boost::asio::use_future);
  io.run();
  auto results = fut.get();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(file_has(results[0].file_path, "avcC"));  // the audio before any picture
  EXPECT_TRUE(file_has(results[0].file_path, "mp4a"));
  EXPECT_GE(results[0].duration.count(), 3000);
  EXPECT_TRUE(file_has(results[1].file_path, "avcC"));
  EXPECT_TRUE(file_has(results[1].file_path, "mp4a"));
  EXPECT_EQ(results[1].packets, 150u);  // every video frame from the first keyframe, and its audio
  EXPECT_EQ(logs.count("video arrived after the file started with audio alone"), 1u);
  EXPECT_TRUE(job.ended_by_itself());
}

// Sound comes to a file begun with video alone (a publisher taking over with sound, or a source
// whose sound starts late), in the middle of a group of pictures: the next file holds it from
// the keyframe before it, with that group's pictures, so that none of the group is lost.
TEST(Mp4Recorder, SoundAfterAVideoOnlyStartIsRecordedFromTheKeyframeBeforeIt) {
  using ostrivel::codec::MediaKind;
  const std::string avcc(
      "\x01\x42\xc0\x0d\xff\xe1\x00\x16\x67\x42\xc0\x0d\xda\x05\x07\xec\x04\x40\x00\x00\x03\x00\x40\x00\x00\x0c\x83\xc5"
      "\x0a\xa8\x01\x00\x04\x68\xce\x0f\xc8",
      37);
  auto picture = [&](std::uint64_t ms, bool key) {
    auto f = frame(MediaKind::Video, ms, key);
    f.video_config_record = ostrivel::codec::Bytes(avcc);
    f.data = ostrivel::codec::Bytes(std::string("\x00\x00\x00\x02\x65\x88", 6));
    return f;
  };
  std::deque<ostrivel::sdk::ServiceFrame> frames;
  std::uint64_t ms = 0;
  // 100 pictures without sound (a keyframe every 25), then from picture 110 on sound beside each.
  for (std::uint64_t v = 0; v < 150; ++v, ms += 40) {
    frames.push_back(picture(ms, v % 25 == 0));
    // The picture is queued ahead of the sound with the same time, so picture 110 still goes into
    // the first file: pictures 0 to 110 make 111 packets.
    if (v >= 110) frames.push_back(frame(MediaKind::Audio, ms));
  }
  auto dir = fresh_dir("mp4-late-sound");
  ostrivel::testing::LogCapture logs;
  RecordingJob job("live/sound", RecorderOptions{dir.string(), "sound.mp4", WriterOptions{}},
                   ostrivel::async::CancellationToken{}, std::make_shared<ScriptedStreams>(std::move(frames)), nullptr);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, job.run(), boost::asio::use_future);
  io.run();
  auto results = fut.get();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(file_has(results[0].file_path, "avcC"));
  EXPECT_FALSE(file_has(results[0].file_path, "mp4a"));
  EXPECT_EQ(results[0].packets, 111u);  // every picture until the first sound, its own included
  EXPECT_TRUE(file_has(results[1].file_path, "avcC"));
  EXPECT_TRUE(file_has(results[1].file_path, "mp4a"));
  // From the keyframe at picture 100: 50 pictures and the 40 sounds.
  EXPECT_EQ(results[1].packets, 90u);
  EXPECT_EQ(logs.count("audio arrived after the file started with video alone"), 1u);
}

// touch -h changes a link itself, not its target, which the cleaner's link case needs. The path is
// single-quoted for the shell and must not contain such a quote. A failed ASSERT returns from this
// helper only, not from the calling test.
void set_mtime(const fs::path& p, std::int64_t unix_secs) {
  std::string cmd = "touch -h -d @" + std::to_string(unix_secs) + " '" + p.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Mp4Cleaner, ExpiredFilesOnly) {
  const std::int64_t now = 1'000'000'000;
  // Seven days are 604800 s, which puts the cutoff at 999395200.
  const std::int64_t cutoff = now - 7 * 86400;
  auto dir = fresh_dir("mp4_cleaner");
  struct Case {
    std::string name;
    enum Kind { File, Dir, Link } kind;
    std::int64_t mtime;
    bool deleted;
  };
  // The limit is strict: a file exactly at the cutoff stays, one second older goes. Rows with time
  // 0 are long expired, so name or type alone decides: the extension is matched with case and
  // needs a stem before it, subdirectories are not entered and directories stay. An expired link
  // is deleted like a file.
  const std::vector<Case> cases = {
      {"exact.mp4", Case::File, cutoff, false},     {"older.mp4", Case::File, cutoff - 1, true},
      {"a.MP4", Case::File, 0, false},              {".mp4", Case::File, 0, false},
      {"a.mp4.part", Case::File, 0, false},         {"a.b.mp4", Case::File, 0, true},
      {"sub/old.mp4", Case::File, 0, false},        {"dir.mp4", Case::Dir, 0, false},
      {"link.mp4", Case::Link, cutoff - 10, true},  {"new.mp4", Case::File, now, false},
  };
  std::ofstream(dir / "target.bin") << "t";
  set_mtime(dir / "target.bin", 0);
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    fs::create_directories(p.parent_path());
    if (c.kind == Case::File) std::ofstream(p) << "x";
    if (c.kind == Case::Dir) fs::create_directory(p);
    if (c.kind == Case::Link) fs::create_symlink(dir / "target.bin", p);
    // Comes last because creating or writing the entry sets its time to the present.
    set_mtime(p, c.mtime);
  }
  ostrivel::testing::LogCapture logs;
  RecordingCleaner cleaner{dir.string(), 7, 0.0, [now] { return now; }};
  auto n = cleaner.clean_once();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  for (const auto& c : cases) {
    bool exists = fs::exists(fs::symlink_status(dir / c.name));
    EXPECT_EQ(exists, !c.deleted) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir / "target.bin"));  // the link went, not its target
  EXPECT_EQ(logs.count("Deleted expired recording: "), 3u);

  // Zero days switches expiry off before the directory is opened, even with a disk limit of 80
  // set, so the missing path yields a count of 0. With seven days the same path is an error, not
  // an empty result.
  RecordingCleaner never{(dir / "missing").string(), 0, 80.0, [now] { return now; }};
  auto zero = never.clean_once();
  ASSERT_TRUE(zero);  // not even read
  EXPECT_EQ(*zero, 0u);
  RecordingCleaner missing{(dir / "missing").string(), 7, 0.0, [now] { return now; }};
  EXPECT_FALSE(missing.clean_once());
}

TEST(Mp4Cleaner, PassesRunEveryPeriodAndLogTheirOutcome) {
  auto dir = fresh_dir("mp4_cleaner_loop");
  for (const char* n : {"a.mp4", "b.mp4"}) {
    std::ofstream(dir / n) << "x";
    set_mtime(dir / n, 100);
  }
  ostrivel::testing::LogCapture logs;
  boost::asio::io_context io;
  RecordingCleaner ok{dir.string(), 1, 0.0, nullptr};
  RecordingCleaner bad{(dir / "missing").string(), 1, 0.0, nullptr};
  boost::asio::co_spawn(io, run_cleaner(ok, std::chrono::milliseconds(40)), boost::asio::detached);
  boost::asio::co_spawn(io, run_cleaner(bad, std::chrono::milliseconds(40)), boost::asio::detached);
  EXPECT_EQ(logs.count("Recording cleaner deleted"), 0u);  // nothing runs before the first period
  // The cleaner loops do not end by themselves, so the run is cut off after 200 ms, room for about
  // five periods of 40 ms. Asking for just two errors leaves slack for a slow machine and still
  // shows that a failed pass does not end the loop.
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(logs.count("Deleted expired recording: "), 2u);
  EXPECT_EQ(logs.count("Recording cleaner deleted 2 old files"), 1u);  // later empty passes log nothing
  EXPECT_GE(logs.count("Recording cleaner error: "), 2u);
}

TEST(Mp4Plugin, StartStopWithoutStreams) {
  ostrivel::testing::LogCapture logs;
  auto st = std::make_shared<Mp4State>();
  EXPECT_EQ(st->start_recording("live/none"), StartOutcome::StreamNotFound);
  // The name is checked before the stream is looked up: the same path now gives InvalidName
  // instead of StreamNotFound.
  st->config.filename_pattern = "..";
  EXPECT_EQ(st->start_recording("live/none"), StartOutcome::InvalidName);
  EXPECT_FALSE(st->cancel_recording("live/none"));
  EXPECT_TRUE(st->recording_paths().empty());

  Mp4Plugin plugin;
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto op = plugin.stop();
        auto r = co_await std::move(op);
        done = r.ok();
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(plugin.state(), ostrivel::sdk::PluginState::Stopped);
  EXPECT_EQ(logs.count("MP4 plugin stopped"), 1u);
  EXPECT_EQ(logs.count("Stopped MP4 recording"), 0u);
}

// Nothing would finish a file started once the stop has begun (the server's signal, or the
// plugin's own sweep of its recordings): such a start is refused.
TEST(Mp4Plugin, ARecordingStartAfterTheStopBeganIsRefused) {
  auto st = std::make_shared<Mp4State>();
  // This flag belongs to the process, not to st. It has to be cleared below, or recording starts
  // in later tests would be refused as well.
  ostrivel::sdk::begin_server_stop();
  EXPECT_EQ(st->start_recording("live/none"), StartOutcome::Stopping);
  ostrivel::sdk::testing::clear_server_stop();
  EXPECT_EQ(st->start_recording("live/none"), StartOutcome::StreamNotFound);
  boost::asio::io_context io;
  // stop_all leaves this state refusing new recordings even after it has finished, independent of
  // the server flag cleared above. With no recordings running, zero milliseconds is enough.
  boost::asio::co_spawn(io, st->stop_all(std::chrono::milliseconds(0)), boost::asio::detached);
  io.run();
  EXPECT_EQ(st->start_recording("live/none"), StartOutcome::Stopping);
}

}  // namespace
}  // namespace plugin_mp4

#include "mp4/schema.hpp"

namespace plugin_mp4 {
namespace {

// Own fields come first, so indexes 0 to 11 follow the plugin's list and the shared fields start
// at 12. The totals are 12 own plus 23 shared fields, and three shared groups plus specific;
// adding a field or group means updating them.
TEST(Mp4Schema, FieldsGroupsAndDefaults) {
  auto r = mp4_config_schema();
  ASSERT_EQ(r.fields.size(), 35u);
  ASSERT_TRUE(r.groups);
  ASSERT_EQ(r.groups->size(), 4u);
  EXPECT_EQ(r.groups->back().name, "specific");
  EXPECT_EQ(r.groups->back().fields.size(), 12u);
  EXPECT_EQ(r.fields[0].description, "Enable the plugin");
  EXPECT_EQ(r.fields[11].type.pattern, "^[a-zA-Z0-9_{}\\-\\.]+$");
  EXPECT_EQ(r.fields[11].type.pattern->size(), 21u);
  EXPECT_EQ(r.fields[12].name, "public_ip");
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_FALSE(r.fields[i].required);
    EXPECT_EQ(r.fields[i].ui.column_span, 1u);
    EXPECT_FALSE(r.fields[i].validation);
  }
  EXPECT_EQ(*r.fields[9].default_value, 0.0);
  EXPECT_TRUE(r.defaults.contains("tcp"));
}

}  // namespace
}  // namespace plugin_mp4
