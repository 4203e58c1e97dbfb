// FLV recordings against the real stream manager: a stopped recording leaves a complete file and
// exactly one recording row with the file's real size and duration; a start that cannot record
// leaves neither.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "flv/recording.hpp"
#include "manager/stream/tests/test_support.hpp"

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Recording store in memory whose rows the tests read directly. Rows are added by save_recording
// and not removed, so their number equals the number of saves.
class RowsDb final : public sdk::RecordingDb {
 public:
  std::vector<sdk::RecordStream> rows;
  asio::awaitable<Result<std::int64_t, codec::MediaError>> save_recording(sdk::RecordStream rec) override {
    rows.push_back(std::move(rec));
    // The id is the row's position counted from 1: the first save answers 1.
    co_return static_cast<std::int64_t>(rows.size());
  }
  asio::awaitable<Result<std::optional<sdk::RecordStream>, codec::MediaError>> get_recording(std::int64_t) override {
    // A success without a row, which is different from an error.
    co_return std::optional<sdk::RecordStream>();
  }
  asio::awaitable<Result<std::vector<sdk::RecordStream>, codec::MediaError>> list_recordings(
      std::optional<std::string>, std::optional<std::string>, std::optional<std::uint32_t>,
      std::optional<std::uint32_t>) override {
    co_return rows;
  }
  // Filters by type and ignores both paging numbers, so the total equals the number of rows
  // returned.
  asio::awaitable<Result<sdk::RecordingPage, codec::MediaError>> list_typed_recordings(std::string type, std::uint32_t,
                                                                                 std::uint32_t) override {
    sdk::RecordingPage page;
    for (const auto& r : rows)
      if (r.record_type == type) page.rows.push_back(r);
    page.total = page.rows.size();
    co_return page;
  }
  asio::awaitable<Result<void, codec::MediaError>> delete_recording(std::int64_t) override {
    // Reports success but leaves the rows alone.
    co_return Result<void, codec::MediaError>{};
  }
  asio::awaitable<Result<std::optional<sdk::RecordStream>, codec::MediaError>> pending_recording() override {
    co_return std::optional<sdk::RecordStream>();
  }
  asio::awaitable<Result<void, codec::MediaError>> flush() override { co_return Result<void, codec::MediaError>{}; }
  asio::awaitable<Result<void, codec::MediaError>> close() override { co_return Result<void, codec::MediaError>{}; }
};

const std::string kAvcc = std::string("\x01\x42\xC0\x1E\xFF\xE1\x00\x0A", 8) +
                          std::string("\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5\x84", 10) +
                          std::string("\x01\x00\x04\x68\xCE\x3C\x80", 7);
// As with the other byte strings here, the explicit length keeps the leading zero bytes, at which
// a bare literal would end.
const std::string kIdr = std::string("\x00\x00\x00\x05\x65\x88\x84\x00\x21", 9);
const std::string kP = std::string("\x00\x00\x00\x04\x41\x9a\x00\x10", 8);

// A published stream "live/test" with a recorder and a private folder. Members are destroyed in
// reverse order, so env, declared first, outlives the recorder and the publisher that were made
// from it.
struct Fixture {
  mtest::Env env;
  fs::path dir;
  std::shared_ptr<RowsDb> db = std::make_shared<RowsDb>();
  std::shared_ptr<plugin_flv::Recordings> recs;
  sdk::SharedPublisherHandle pub;

  // A false writable blocks the output folder; a write_fn takes the place of the recorder's file
  // writes, so a test can make them fail.
  explicit Fixture(bool writable = true, plugin_flv::WriteFn write_fn = {}) {
    char tmpl[] = "/tmp/flv-record-test.XXXXXX";
    dir = mkdtemp(tmpl);
    plugin_flv::FlvRecorderConfig cfg;
    cfg.output_dir = (dir / "recordings").string();
    cfg.write_fn = std::move(write_fn);
    cfg.flush_interval = std::chrono::milliseconds(0);
    // A regular file takes the folder's name. Unlike permission bits, this stops the recorder from
    // creating files there even when the test runs as root.
    if (!writable) std::ofstream(dir / "recordings") << "not a folder";
    recs = std::make_shared<plugin_flv::Recordings>(env.mgr, db, nullptr, cfg);
    pub = env.publish("live/test");
    auto w = pub->write();
    w->add_video_track();
    w->add_audio_track();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Publishes one video frame with the same value for both of its timestamps. The time is that of
  // the stream and has no tie to the clock, so a test can publish seconds of video within
  // milliseconds.
  void frame(std::uint64_t ms, bool key) {
    auto d = codec::Duration::from_millis(ms);
    (void)pub->read()->write_video(key ? codec::FrameType::IDR : codec::FrameType::P, d, d,
                                   codec::Bytes(key ? kIdr : kP));
  }
};

// Suspends the coroutine without blocking the thread. Test and recorder share one io_context, so a
// blocking sleep would stop the recorder from taking the frames just published.
asio::awaitable<void> nap(std::chrono::milliseconds d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(FlvRecordings, StoppedRecordingLeavesAFileAndOneRowThatAgreeWithIt) {
  Fixture f;
  // The stored header is a complete FLV video tag body, with the five bytes of the tag's own
  // prefix in front of the avcC record.
  f.pub->read()->set_video_seq_header(codec::Bytes(std::string("\x17\x00\x00\x00\x00", 5) + kAvcc));
  // Published before the recording starts, yet it has to appear in the file: the frame count and
  // the duration below both include it.
  f.frame(0, true);
  std::optional<plugin_flv::RecordingStart> started, again;
  // Three levels of optional: the outer one says that the coroutine got this far, the middle one
  // that a recording was there to stop, and the inner one holds the result.
  std::optional<std::optional<std::optional<plugin_flv::RecordingResult>>> stopped, stopped_again;
  asio::co_spawn(
      f.env.io,
      [&]() -> asio::awaitable<void> {
        started = co_await f.recs->start("live/test");
        // A second start on the same path must be refused and leave the first recording running.
        again = co_await f.recs->start("live/test");
        for (int i = 1; i <= 25; ++i) {
          // Times run from 1040 ms to 2000 ms, with keyframes at i = 10 and i = 20. The naps add
          // up to about 50 ms of real time, so the expected duration of 2 s can come only from the
          // timestamps.
          f.frame(1000 + 40 * static_cast<std::uint64_t>(i), i % 10 == 0);
          co_await nap(std::chrono::milliseconds(2));
        }
        stopped = co_await f.recs->stop("live/test", std::chrono::seconds(5));
        // Stopping twice must neither fail nor add another row.
        stopped_again = co_await f.recs->stop("live/test", std::chrono::seconds(5));
      },
      asio::detached);
  f.env.io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->outcome, plugin_flv::RecordingStart::Outcome::Started) << started->error;
  EXPECT_EQ(again->outcome, plugin_flv::RecordingStart::Outcome::AlreadyRecording);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(stopped->has_value());
  ASSERT_TRUE(stopped->value().has_value());
  EXPECT_FALSE(stopped_again->has_value());  // not recording any more
  const auto& result = *stopped->value();
  // One row, although start and stop were each called twice.
  ASSERT_EQ(f.db->rows.size(), 1u);
  const auto& row = f.db->rows[0];
  EXPECT_EQ(row.app_name, "live");
  EXPECT_EQ(row.stream_name, "test");
  EXPECT_EQ(row.record_type, "flv");
  EXPECT_EQ(row.file_path, result.file_path);
  EXPECT_EQ(row.filename, fs::path(result.file_path).filename().string());
  // The file is closed when the stop answers: its size on disk is the row's.
  EXPECT_EQ(static_cast<std::uint64_t>(row.file_size), fs::file_size(result.file_path));
  EXPECT_TRUE(fs::exists(result.file_path + ".index"));
  // From the keyframe at 0 to the last frame at 2000 ms.
  EXPECT_NEAR(row.duration, 2.0, 0.05);
  EXPECT_EQ(result.video_frames, 27u);  // sequence header, the first keyframe and 25 frames
  // The path has to leave the registry when the recording ends, or a later start on it would be
  // refused.
  EXPECT_TRUE(f.recs->registry().paths().empty());
}

// The recording starts on a stream that has neither a sequence header nor a frame, so the recorder
// has to pick up the header when it arrives.
TEST(FlvRecordings, SequenceHeaderThatArrivesAfterTheStartComesBeforeTheFirstFrame) {
  Fixture f;
  std::optional<std::optional<std::optional<plugin_flv::RecordingResult>>> stopped;
  asio::co_spawn(
      f.env.io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await f.recs->start("live/test");
        EXPECT_EQ(started.outcome, plugin_flv::RecordingStart::Outcome::Started);
        // Set after the start and before the keyframe, which is the order the file must show.
        f.pub->read()->set_video_seq_header(codec::Bytes(std::string("\x17\x00\x00\x00\x00", 5) + kAvcc));
        for (int i = 0; i < 5; ++i) {
          // Frames at 500, 540, 580, 620 and 660 ms, the first of them a keyframe.
          f.frame(500 + 40 * static_cast<std::uint64_t>(i), i == 0);
          co_await nap(std::chrono::milliseconds(2));
        }
        stopped = co_await f.recs->stop("live/test", std::chrono::seconds(5));
      },
      asio::detached);
  f.env.io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(stopped && *stopped && stopped->value());
  std::ifstream in(stopped->value()->file_path, std::ios::binary);
  std::string flv((std::istreambuf_iterator<char>(in)), {});
  // 13 bytes are the FLV file header of 9 and the first previous-tag size of 4; 16 are a tag
  // header of 11 and the 5 bytes before the avcC record. The check keeps the reads below inside
  // the string.
  ASSERT_GT(flv.size(), 13u + 16u);
  EXPECT_EQ(flv[4], 0x05);  // nothing was known at the start: both tracks announced
  EXPECT_EQ(flv[13], 9);    // the first tag is video...
  // The body of the first tag starts at 13 + 11 = 24.
  EXPECT_EQ(flv.substr(13 + 11, 2), std::string("\x17\x00", 2));  // ...the sequence header
  // The sequence header counts as a video frame: 1 + 5 = 6.
  EXPECT_EQ(stopped->value()->video_frames, 6u);
}

TEST(FlvRecordings, PausedRecordingLeavesOutTheFramesOfThePause) {
  Fixture f;
  f.pub->read()->set_video_seq_header(codec::Bytes(std::string("\x17\x00\x00\x00\x00", 5) + kAvcc));
  f.frame(0, true);
  std::optional<std::optional<std::optional<plugin_flv::RecordingResult>>> stopped;
  // Each flag starts at the opposite of what is expected, so a call that did not run cannot pass
  // the checks.
  bool paused = false, resumed = false, unknown = true;
  asio::co_spawn(
      f.env.io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await f.recs->start("live/test");
        EXPECT_EQ(started.outcome, plugin_flv::RecordingStart::Outcome::Started);
        // Pausing a path that is not being recorded must report false and leave the recording of
        // "live/test" as it is.
        unknown = f.recs->pause("live/other");
        for (int i = 1; i <= 30; ++i) {
          // The frames before the switch have reached the recorder's queue by then.
          if (i == 11 || i == 21) co_await nap(std::chrono::milliseconds(50));
          // The switch comes before the frame of the same round, so frames 11 to 20 fall into the
          // pause and frame 21 is the first one recorded again.
          if (i == 11) paused = f.recs->pause("live/test");
          if (i == 21) resumed = f.recs->resume("live/test");
          // None of these is a keyframe. The expected count therefore also shows that recording
          // resumes with the next frame and does not wait for a keyframe.
          f.frame(40 * static_cast<std::uint64_t>(i), false);
          co_await nap(std::chrono::milliseconds(5));
        }
        stopped = co_await f.recs->stop("live/test", std::chrono::seconds(5));
      },
      asio::detached);
  f.env.io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(paused);
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(unknown);
  ASSERT_TRUE(stopped && *stopped && stopped->value());
  // The sequence header, the keyframe, 10 frames before the pause and 10 after it.
  EXPECT_EQ(stopped->value()->video_frames, 22u);
  ASSERT_EQ(f.db->rows.size(), 1u);
  // A pause must not mark the row as interrupted or failed.
  EXPECT_EQ(f.db->rows[0].status, "completed");
}

TEST(FlvRecordings, FailedWriteEndsTheRecordingAndItsRowSaysSo) {
  // The disk fills up after 600 bytes.
  auto room = std::make_shared<std::size_t>(600);
  // The remaining room sits behind a shared pointer, so copies of this function draw on one
  // budget. A write that does not fit is refused whole: with 50 bytes left, a write of 60 stores
  // nothing and leaves the 50.
  Fixture f(true, [room](int fd, const void* p, std::size_t n) -> ssize_t {
    if (n > *room) {
      // Set by hand because the recorder gets a failed write in the manner of the system call: -1,
      // with the cause in errno.
      errno = ENOSPC;
      return -1;
    }
    *room -= n;
    return ::write(fd, p, n);
  });
  f.pub->read()->set_video_seq_header(codec::Bytes(std::string("\x17\x00\x00\x00\x00", 5) + kAvcc));
  f.frame(0, true);
  std::optional<std::optional<std::optional<plugin_flv::RecordingResult>>> stopped;
  asio::co_spawn(
      f.env.io,
      [&]() -> asio::awaitable<void> {
        auto started = co_await f.recs->start("live/test");
        EXPECT_EQ(started.outcome, plugin_flv::RecordingStart::Outcome::Started);
        // Goes on until the recorder drops the path by itself. A frame of 8 bytes takes 28 as an
        // FLV tag (11 + 5 + 8 + 4), so 100 frames need 2800 bytes, far more than the 600
        // available.
        for (int i = 1; i <= 100 && !f.recs->registry().paths().empty(); ++i) {
          f.frame(40 * static_cast<std::uint64_t>(i), false);
          co_await nap(std::chrono::milliseconds(2));
        }
        stopped = co_await f.recs->stop("live/test", std::chrono::seconds(5));
      },
      asio::detached);
  f.env.io.run_for(std::chrono::seconds(10));
  // The recording ended by itself: there was nothing left to stop.
  ASSERT_TRUE(stopped.has_value());
  // An empty middle level means that no recording was found under this path.
  EXPECT_FALSE(stopped->has_value());
  // A failed recording still gets its row, and the later stop must not add a second.
  ASSERT_EQ(f.db->rows.size(), 1u);
  const auto& row = f.db->rows[0];
  EXPECT_EQ(row.status, "failed");
  // The expected text is taken from the system's own message for ENOSPC, so the test does not
  // depend on its wording.
  EXPECT_NE(row.error.find(std::error_code(ENOSPC, std::generic_category()).message()), std::string::npos) << row.error;
  // The row must give the size that really reached the disk, without the refused write.
  EXPECT_EQ(static_cast<std::uint64_t>(row.file_size), fs::file_size(row.file_path));
  EXPECT_LE(row.file_size, 600);
}

// Two causes of failure: with a usable folder the start names a stream that does not exist, and
// with a blocked folder it names the stream that does.
TEST(FlvRecordings, StartThatCannotRecordLeavesNoRow) {
  for (bool writable : {true, false}) {
    // A new fixture for each round, so rows or paths from the first cannot hide or cause a failure
    // in the second.
    Fixture f(writable);
    f.frame(0, true);
    std::optional<plugin_flv::RecordingStart> r;
    asio::co_spawn(
        f.env.io,
        [&]() -> asio::awaitable<void> { r = co_await f.recs->start(writable ? "live/none" : "live/test"); },
        asio::detached);
    f.env.io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    // A missing stream has its own outcome, so a caller can tell it from a recording that could
    // not be opened.
    EXPECT_EQ(r->outcome, writable ? plugin_flv::RecordingStart::Outcome::StreamNotFound
                                   : plugin_flv::RecordingStart::Outcome::Failed);
    EXPECT_TRUE(f.db->rows.empty());
    // A path left behind here would make the next start answer that it is already recording.
    EXPECT_TRUE(f.recs->registry().paths().empty());
  }
}

}  // namespace
}  // namespace ostrivel::plugin
