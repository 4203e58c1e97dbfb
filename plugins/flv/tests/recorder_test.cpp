/*
 * Tests recording to FLV files at two levels. The first tests call FlvRecorder directly in the
 * order start, write, finish, and compare the file and its index with the returned result. The
 * later ones run the recorder as a task that takes commands from a channel; run_task drives both
 * sides on one thread and collects the outcome. Every recording goes to a temporary folder that is
 * removed with its TempDir.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "flv/recorder.hpp"

namespace plugin_flv {
namespace {

namespace fs = std::filesystem;

// A fresh folder for each test. Removal reports through an error code, so a failed cleanup does
// not throw out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/flv-recorder-test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened gives an empty string, which the size checks of the callers then
// catch.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads eight bytes, lowest first, by starting at the highest and shifting: E8 03 followed by six
// zeros gives 1000. The cast keeps bytes above 0x7F from being sign-extended. The caller must
// ensure that at + 8 does not pass the end.
std::uint64_t le64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

FlvRecorderConfig config_in(const fs::path& dir) {
  FlvRecorderConfig c;
  c.output_dir = (dir / "recordings").string();
  // An hour keeps the periodic flush out of the tests, so that what has reached the disk does not
  // depend on timing. The output folder does not exist yet; start() has to create it.
  c.flush_interval = std::chrono::hours(1);
  return c;
}

TEST(FlvRecorder, FileAndIndexDescribeEveryTag) {
  TempDir tmp;
  FlvRecorder rec(config_in(tmp.path), "live/test");
  // Nothing before start is written or counted.
  ASSERT_TRUE(rec.write_audio(0, false, "early", kSoundFormatAac).ok());
  ASSERT_TRUE(rec.start(true, true).ok());
  const std::string file = rec.file_path();
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(tmp.path / "recordings"));
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("live_test_"));
  ASSERT_TRUE(rec.write_video(0, 0, true, true, "avcC", FlvVideoCodec::Avc).ok());
  ASSERT_TRUE(rec.write_audio(0, true, std::string("\x12\x10", 2), kSoundFormatAac).ok());
  ASSERT_TRUE(rec.write_video(0, 0, true, false, std::string(1000, 'k')).ok());
  ASSERT_TRUE(rec.write_audio(23, false, std::string(200, 'a'), kSoundFormatAac).ok());
  rec.pause();
  // Writing while paused reports success and drops the frame, just as before the start, so callers
  // need not check the state first.
  ASSERT_TRUE(rec.write_video(30, 0, false, false, "paused").ok());
  rec.resume();
  ASSERT_TRUE(rec.write_video(40, 40, false, false, std::string(300, 'p')).ok());
  // A frame the 24-bit size field cannot describe is left out, not written corrupt.
  ASSERT_TRUE(rec.write_video(80, 0, false, false, std::string(kMaxTagPayload + 1, 'x')).ok());
  // Tags collect in the buffer: only the header has reached the file so far.
  EXPECT_EQ(fs::file_size(file), 13u);

  auto r = rec.finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->app, "live");
  EXPECT_EQ(r->stream, "test");
  EXPECT_EQ(r->file_path, file);
  // Three video tags are the sequence header and the frames at 0 and 40; the paused and the
  // oversized one are not counted. Of the five tags written, two are sequence headers, which
  // leaves three media frames.
  EXPECT_EQ(r->video_frames, 3u);
  EXPECT_EQ(r->audio_frames, 2u);
  EXPECT_EQ(r->media_frames, 3u);  // the sequence headers are no media
  EXPECT_EQ(r->duration.as_millis(), 40u);
  const std::string flv = slurp(file);
  EXPECT_EQ(r->file_size, flv.size());
  EXPECT_EQ(flv.substr(0, 5), std::string("FLV\x01\x05", 5));

  const std::string index = slurp(file + ".index");
  ASSERT_EQ(index.size(), 5 * kIndexEntrySize);
  // The flags add up from 1 for a key frame, 2 for video and 4 for audio, so 3 is a video key
  // frame and 2 is any other video frame.
  const std::uint8_t flags[] = {3, 4, 3, 4, 2};
  const std::uint64_t ts[] = {0, 0, 0, 23, 40};
  // The first tag follows the 9-byte header and its 4-byte size field. With 5 video header bytes
  // and the 4 bytes of "avcC" it takes 11 + 9 + 4 = 24 bytes, which puts the second entry at 37.
  std::uint64_t offset = 13;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t at = i * kIndexEntrySize;
    EXPECT_EQ(le64(index, at), i);
    EXPECT_EQ(le64(index, at + 8), ts[i]);
    EXPECT_EQ(le64(index, at + 16), offset) << i;
    EXPECT_EQ(static_cast<std::uint8_t>(index[at + 24]), flags[i]);
    // Each offset points at a tag whose size fields lead to the next one.
    const auto* p = reinterpret_cast<const std::uint8_t*>(flv.data() + offset);
    const std::uint64_t data_size = (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
    EXPECT_EQ(p[0], flags[i] == 4 ? 8 : 9);
    offset += 11 + data_size + 4;
  }
  // Ending exactly at the file's size shows that the dropped frames left no bytes behind.
  EXPECT_EQ(offset, flv.size());
  EXPECT_EQ(rec.state(), RecorderState::Stopped);
  EXPECT_FALSE(rec.finish().ok());
}

TEST(FlvRecorder, StartThatCannotWriteFailsAndStaysIdle) {
  TempDir tmp;
  // A plain file under the folder's name makes its creation fail for every user, where a
  // permission bit would not stop root.
  std::ofstream(tmp.path / "recordings") << "a file where the folder should be";
  FlvRecorder rec(config_in(tmp.path), "live/test");
  auto r = rec.start(true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RecorderError::Kind::Io);
  EXPECT_EQ(rec.state(), RecorderState::Idle);
  auto f = rec.finish();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, RecorderError::Kind::NotRecording);
}

TEST(FlvRecorder, NamesStayInsideTheRecordingsFolder) {
  struct Case {
    const char* path;
    const char* safe;
  };
  // Slashes, backslashes and the line break become underscores, while dots stay. A name of ".."
  // does no more than begin a longer file name such as .._20240102_030405.flv, so it no longer
  // refers to the parent folder.
  const Case cases[] = {{"live/test", "live_test"},
                        {"../../etc/passwd", ".._.._etc_passwd"},
                        {"/abs/olute", "_abs_olute"},
                        {"a\\b", "a_b"},
                        {"..", ".."},
                        {"x\ny", "x_y"}};
  TempDir tmp;
  for (const auto& c : cases) {
    EXPECT_EQ(safe_stream_name(c.path), c.safe);
    FlvRecorder rec(config_in(tmp.path), c.path);
    ASSERT_TRUE(rec.start(true, true).ok()) << c.path;
    EXPECT_EQ(fs::path(rec.file_path()).parent_path(), fs::path(tmp.path / "recordings")) << c.path;
    ASSERT_TRUE(rec.finish().ok());
  }
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(recording_file_name("live/test", t), "live_test_20240102_030405.flv");
}

TEST(FlvRecorder, RecordingsStartedInOneSecondGetTheirOwnFiles) {
  TempDir tmp;
  FlvRecorder a(config_in(tmp.path), "live/test");
  FlvRecorder b(config_in(tmp.path), "live/test");
  FlvRecorder c(config_in(tmp.path), "live/test");
  ASSERT_TRUE(a.start(true, true).ok());
  ASSERT_TRUE(a.write_video(0, 0, true, false, std::string(500, 'a')).ok());
  // The first recording is finished before the second starts, so the name has to be avoided
  // because the file exists, not because it is still open. The other two then overlap.
  ASSERT_TRUE(a.finish().ok());
  const auto size_a = fs::file_size(a.file_path());
  ASSERT_TRUE(b.start(true, true).ok());
  ASSERT_TRUE(c.start(true, true).ok());
  ASSERT_TRUE(b.finish().ok());
  ASSERT_TRUE(c.finish().ok());
  // Same second, same base name: the later ones take -1 and -2 (when the clock did not turn).
  const std::string stem = a.file_path().substr(0, a.file_path().size() - 4);
  if (b.file_path().starts_with(stem)) {
    EXPECT_EQ(b.file_path(), stem + "-1.flv");
  }
  // These checks hold whether or not the clock moved on to the next second between the starts.
  EXPECT_NE(a.file_path(), b.file_path());
  EXPECT_NE(b.file_path(), c.file_path());
  EXPECT_NE(a.file_path(), c.file_path());
  EXPECT_EQ(fs::file_size(a.file_path()), size_a);  // the first file is not truncated
}

namespace cmd = recorder_command;

ostrivel::codec::Bytes bytes(std::string s) { return ostrivel::codec::Bytes(std::move(s)); }
cmd::Video video(std::uint32_t ts, bool key, std::string body) {
  return cmd::Video{ts, 0, key, false, bytes(std::move(body)), FlvVideoCodec::Avc};
}

struct TaskRun {
  // Stays empty if the task has not ended when run_task gives up waiting.
  std::optional<Result<RecordingResult, RecorderError>> result;
  std::vector<bool> sent;  // what each send answered
};

// Runs the recorder's task on one thread until it ends, while the commands of the script are
// sent one after the other; `after` runs once they are all sent.
TaskRun run_task(std::shared_ptr<FlvRecorder> rec, RecorderSender tx, std::vector<RecorderCommand> script,
                 std::function<boost::asio::awaitable<void>()> after = {}) {
  boost::asio::io_context io;
  TaskRun out;
  auto task = [&]() -> boost::asio::awaitable<void> {
    // The recorder is started before the script's coroutine, so its task is already listening when
    // the first command is sent.
    auto op = rec->run();
    out.result = co_await std::move(op);
  };
  auto drive = [&]() -> boost::asio::awaitable<void> {
    for (auto& c : script) {
      auto op = tx.send(std::move(c));
      const bool ok = co_await std::move(op);
      out.sent.push_back(ok);
    }
    // This releases only the copy held here. The channel closes if the caller kept none, as when
    // it passes std::move(tx); otherwise something else must end the task.
    tx = RecorderSender();  // this sender is done
    if (after) {
      auto more = after();
      co_await std::move(more);
    }
  };
  boost::asio::co_spawn(io, task(), boost::asio::detached);
  boost::asio::co_spawn(io, drive(), boost::asio::detached);
  // A task that never ends costs ten seconds and leaves the result empty, instead of blocking the
  // test run.
  io.run_for(std::chrono::seconds(10));
  return out;
}

TEST(FlvRecorder, TaskFollowsItsCommandsAndPauseHoldsTheFrames) {
  TempDir tmp;
  auto [rec, tx] = FlvRecorder::create(config_in(tmp.path), "live/cmd", {});
  std::vector<RecorderCommand> script;
  script.emplace_back(video(0, true, "early"));  // before the start: not recorded
  // The first file announces only one track; the later Start with its default values announces
  // both, which lets the header byte show which file the result describes.
  script.emplace_back(cmd::Start{false, true});
  script.emplace_back(video(0, true, std::string(100, 'k')));
  script.emplace_back(cmd::Pause{});
  script.emplace_back(video(40, false, std::string(100, 'p')));
  // Starting anew also lifts the pause: frame q is recorded without a Resume.
  script.emplace_back(cmd::Start{});  // while paused: a new file
  script.emplace_back(video(80, false, std::string(100, 'q')));
  script.emplace_back(cmd::Pause{});
  script.emplace_back(video(100, false, std::string(100, 'x')));
  script.emplace_back(cmd::Resume{});
  script.emplace_back(video(120, false, std::string(100, 'r')));
  script.emplace_back(cmd::Stop{});
  auto run = run_task(rec, tx, std::move(script));
  ASSERT_TRUE(run.result.has_value());
  ASSERT_TRUE(run.result->ok()) << run.result->error().text;
  const auto& r = **run.result;
  EXPECT_EQ(rec->state(), RecorderState::Stopped);
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.video_frames, 2u);  // the second file: one frame before its pause, one after
  const std::string flv = slurp(r.file_path);
  EXPECT_EQ(flv.size(), r.file_size);
  // Each tag is 11 header bytes, 5 video header bytes, 100 of body and 4 of size, 120 in all. The
  // bodies thus begin at 13 + 16 and 13 + 120 + 16.
  EXPECT_EQ(flv.size(), 13u + 2 * (11 + 5 + 100 + 4));
  EXPECT_EQ(flv[4], 0x05);  // the second Start announced both tracks
  EXPECT_EQ(flv.substr(13 + 16, 1), "q");
  EXPECT_EQ(flv.substr(13 + 120 + 16, 1), "r");
  // Commands after the end find the task gone.
  EXPECT_FALSE(tx.try_send(cmd::Resume{}));
}

TEST(FlvRecorder, TaskEndsOnCancellationAndOnAClosedChannel) {
  for (bool cancel : {true, false}) {
    TempDir tmp;
    ostrivel::async::CancellationToken token;
    auto [rec, tx] = FlvRecorder::create(config_in(tmp.path), "live/end", token);
    std::vector<RecorderCommand> script;
    script.emplace_back(cmd::Start{});
    script.emplace_back(video(0, true, "frame"));
    std::function<boost::asio::awaitable<void>()> after;
    if (cancel) {
      // The token is captured by value, and cancelling the copy reaches the recorder. In this case
      // the test still holds a sender, so the channel stays open and the cancellation alone ends
      // the task. The short delay gives the queued commands time to be handled first.
      after = [token]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(executor, std::chrono::milliseconds(20));
        auto wait = t.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait);
        token.cancel();
      };
    }
    // Without a cancellation the task ends when the last sender, the one run_task was given,
    // goes: the queued commands are still handled first.
    auto run = cancel ? run_task(rec, tx, std::move(script), after) : run_task(rec, std::move(tx), std::move(script));
    ASSERT_TRUE(run.result.has_value()) << cancel;
    ASSERT_TRUE(run.result->ok()) << cancel;
    EXPECT_EQ((*run.result)->video_frames, 1u) << cancel;
    EXPECT_EQ(fs::file_size((*run.result)->file_path), 13u + 11 + 5 + 5 + 4) << cancel;
  }
}

TEST(FlvRecorder, FailedPeriodicFlushEndsTheRecordingAndItsResultSaysSo) {
  TempDir tmp;
  auto cfg = config_in(tmp.path);
  // With no interval a flush is due at once, so the first frame already meets the failing write.
  cfg.flush_interval = std::chrono::milliseconds(0);
  // The header gets through; then the disk is full.
  std::size_t allowed = 13;
  // Stands in for write() and fails the same way, with -1 and errno. The 13 header bytes use up
  // the allowance, after which every write that is not empty fails.
  cfg.write_fn = [&allowed](int fd, const void* p, std::size_t n) -> ssize_t {
    if (n > allowed) {
      errno = ENOSPC;
      return -1;
    }
    allowed -= n;
    return ::write(fd, p, n);
  };
  auto [rec, tx] = FlvRecorder::create(cfg, "live/full", {});
  // The script has no Stop and the test keeps its sender, so the task can only end through the
  // failed flush.
  std::vector<RecorderCommand> script;
  script.emplace_back(cmd::Start{});
  script.emplace_back(video(0, true, std::string(500, 'k')));
  script.emplace_back(video(40, false, std::string(500, 'p')));  // after the failure: never recorded
  auto run = run_task(rec, tx, std::move(script));
  ASSERT_TRUE(run.result.has_value());
  // The run itself still succeeds, because a file exists to report on; the failure is carried in
  // the result's error text.
  ASSERT_TRUE(run.result->ok()) << run.result->error().text;
  const auto& r = **run.result;
  EXPECT_NE(r.error.find("cannot flush"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find(std::error_code(ENOSPC, std::generic_category()).message()), std::string::npos) << r.error;
  // The frame was accepted but never reached the disk, so it is not counted, and the reported size
  // matches the file, which holds only the header.
  EXPECT_EQ(r.video_frames, 0u);
  EXPECT_EQ(r.file_size, 13u);
  EXPECT_EQ(fs::file_size(r.file_path), 13u);
  EXPECT_EQ(rec->state(), RecorderState::Stopped);
  EXPECT_FALSE(tx.try_send(cmd::Stop{}));
}

// A path without a slash belongs to the app "live". Parts after the second are dropped, and a
// leading slash gives an empty app name.
TEST(FlvRecorder, AppAndStreamOfAPath) {
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"cam1", {"live", "cam1"}}, {"live/a", {"live", "a"}}, {"live/a/b", {"live", "a"}}, {"/x", {"", "x"}}};
  for (const auto& [path, want] : cases) EXPECT_EQ(split_app_stream(path), want) << path;
}

}  // namespace
}  // namespace plugin_flv
