/*
 * Exercises planning, configuration, capture runs, turns and the HTTP handler without a real
 * FFmpeg or a live stream. Pure functions are checked through tables of input and expected output.
 * Capture tests write a small shell script in FFmpeg's place and drive the coroutines to their end
 * on a local `io_context` through `run`. The API tests fill the history by hand, replace the
 * stream lookup and send requests straight to the handler through `call`.
 */
#include <gtest/gtest.h>

#include "sdk/testing/secret_urls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "base/time/rfc3339.hpp"
#include "sdk/config/schema_json.hpp"
#include "snap/api.hpp"
#include "snap/config.hpp"
#include "snap/schema.hpp"
#include "snap/snapshot.hpp"

using namespace plugin_snap;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;

namespace {

// A fresh directory for one test, deleted with all its contents when the object goes out of scope,
// also when an ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/snap_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs one coroutine to its end and hands back its value. The result sits in an optional because
// `T` need not have a default constructor; `CaptureSlot`, for one, can only be moved.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [](boost::asio::awaitable<T> op, std::optional<T>& o) -> boost::asio::awaitable<void> {
        auto r = co_await std::move(op);
        o.emplace(std::move(r));
      }(std::move(a), out),
      boost::asio::detached);
  // A context whose `run` returned for lack of work stays stopped; without the restart a second
  // call on the same `io` would do nothing.
  io.restart();
  io.run();
  return std::move(*out);
}

// A stand-in for FFmpeg: records its arguments, then runs `body` (sh).
fs::path fake_ffmpeg(const fs::path& dir, const std::string& body) {
  // The path is the same for each call in one directory, so a new script replaces the previous
  // one. A test must finish its runs with one script before it writes the next.
  const auto p = dir / "ffmpeg";
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir / "argv").string() << "\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace

// Compares whole argument vectors, since both the order and the absence of options matter. Each
// case edits a default config and request, then lists what FFmpeg must be given and the format
// reported.
TEST(SnapCapture, ArgumentLists) {
  struct Case {
    std::function<void(SnapPluginConfig&, SnapshotRequest&)> set;
    Args args;
    std::string format;
  };
  const std::string in = "rtmp://127.0.0.1:1935/live/test";
  // The stem shared by the expected files: default directory, stream path with its slash replaced,
  // and the stamp passed in below.
  const std::string out = "./snapshots/live_test_20240501_120005";
  const std::vector<Case> cases = {
      {[](auto&, auto&) {}, {"-y", "-i", in, "-frames:v", "1", "-q:v", "6", out + ".jpg"}, "jpg"},
      {[](auto&, auto& r) { r.format = "jpeg"; }, {"-y", "-i", in, "-frames:v", "1", "-q:v", "6", out + ".jpg"}, "jpeg"},
      {[](auto&, auto& r) { r.format = "PNG"; }, {"-y", "-i", in, "-frames:v", "1", out + ".jpg"}, "PNG"},
      {[](auto&, auto& r) { r.format = "png"; }, {"-y", "-i", in, "-frames:v", "1", out + ".png"}, "png"},
      {[](auto&, auto& r) { r.format = "webp"; }, {"-y", "-i", in, "-frames:v", "1", "-quality", "85", out + ".webp"}, "webp"},
      {[](auto& c, auto&) { c.width = 640; }, {"-y", "-i", in, "-frames:v", "1", "-vf", "scale=640:-1", "-q:v", "6", out + ".jpg"}, "jpg"},
      {[](auto&, auto& r) { r.height = 360; }, {"-y", "-i", in, "-frames:v", "1", "-vf", "scale=-1:360", "-q:v", "6", out + ".jpg"}, "jpg"},
      {[](auto& c, auto& r) {
         r.width = 320;
         r.height = 180;
         r.watermark = true;
         c.watermark_enabled = true;
         c.watermark_text = "Cam 1";
         c.watermark_position = "top-left";
       },
       {"-y", "-i", in, "-frames:v", "1", "-vf", "scale=320:180", "-q:v", "6", "-vf",
        "drawtext=text='Cam 1':fontsize=24:fontcolor=white:x=10:y=10", out + ".jpg"},
       "jpg"},
      {[](auto& c, auto& r) {
         r.watermark = true;
         c.watermark_enabled = true;
         c.watermark_text = "x";
         c.watermark_position = "center";
         c.format = "png";
       },
       {"-y", "-i", in, "-frames:v", "1", "-vf", "drawtext=text='x':fontsize=24:fontcolor=white:x=w-tw-10:y=h-th-10",
        out + ".png"},
       "png"},
      // Asked for, but not allowed by the configuration: no drawtext.
      {[](auto& c, auto& r) {
         r.watermark = true;
         c.watermark_text = "x";
       },
       {"-y", "-i", in, "-frames:v", "1", "-q:v", "6", out + ".jpg"}, "jpg"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Built anew for every case, so no setting carries over from the one before.
    SnapPluginConfig c;
    SnapshotRequest r;
    r.stream_path = "live/test";
    cases[i].set(c, r);
    auto plan = plan_capture(c, r, in, "20240501_120005");
    EXPECT_EQ(plan.args, cases[i].args) << "case " << i;
    EXPECT_EQ(plan.format, cases[i].format) << "case " << i;
  }
  SnapPluginConfig c;
  // An empty directory yields a bare file name, and one that already ends in a slash gets no
  // second slash.
  c.output_path = "";
  SnapshotRequest r;
  r.stream_path = "a/b/c";
  EXPECT_EQ(plan_capture(c, r, in, "x").file_path, "a_b_c_x.jpg");
  c.output_path = "/tmp/s/";
  EXPECT_EQ(plan_capture(c, r, in, "x").file_path, "/tmp/s/a_b_c_x.jpg");
}

// Pairs sit on both sides of the steps: 98 gives 2 / 3 + 1 = 1 but 97 gives 3 / 3 + 1 = 2, and 74
// gives 26 / 3 + 1 = 9 but 73 gives 10. The values 0, 101 and 255 show the clamp, without which
// `100 - q` would go below zero.
TEST(SnapCapture, JpegQualityClampedBeforeMapping) {
  const std::vector<std::pair<int, int>> cases = {{100, 1}, {98, 1}, {97, 2}, {85, 6}, {74, 9}, {73, 10},
                                                  {50, 17}, {1, 34},  {0, 34}, {101, 1}, {255, 1}};
  for (auto [q, want] : cases) EXPECT_EQ(jpeg_qscale(static_cast<std::uint8_t>(q)), want) << q;
}

TEST(SnapConfig, Readers) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Limits come from the field types: 300 does not fit the 8-bit quality, and 4294967295 is the
  // last width that fits 32 bits. 30.0 is refused although it is whole, since it is written as a
  // floating-point number. The two long arrays hold fifteen and sixteen values, the second one too
  // many.
  const std::vector<Case> snap = {
      {R"({"format":"png","quality":90})", true}, {R"({"quality":300})", false}, {R"({"quality":-1})", false},
      {R"({"width":1.5})", false},                {R"({"width":30.0})", false},  {R"({"enable":"yes"})", false},
      {R"({"width":4294967295})", true},          {R"({"width":4294967296})", false},
      {R"([true,"/usr/bin/ffmpeg","/data/snap"])", true},
      {R"([true,"f","o","jpg",1,1,1,1,false,"","",1,"","",2])", true},
      {R"([true,"f","o","jpg",1,1,1,1,false,"","",1,"","",1,1])", false},  {"null", false}, {"3", false},
      {R"({"max_concurrent_captures":64})", true}, {R"({"max_concurrent_captures":65})", false},
  };
  for (const auto& c : snap) EXPECT_EQ(static_cast<bool>(read_snap_config(json::parse(c.text))), c.ok) << c.text;
  // Members left out keep their defaults, and a short array fills only the leading members: three
  // values reach `output_path`, so `format` remains "jpg".
  auto part = read_snap_config(json::parse(R"({"format":"png","quality":90})")).value();
  EXPECT_EQ(part.format, "png");
  EXPECT_EQ(part.quality, 90);
  EXPECT_EQ(part.output_path, "./snapshots");
  auto arr = read_snap_config(json::parse(R"([true,"/usr/bin/ffmpeg","/data/snap"])")).value();
  EXPECT_EQ(arr.output_path, "/data/snap");
  EXPECT_EQ(arr.format, "jpg");

  // Unlike the "snap" section nothing may be missing here: the second object lacks `cpu_limit`,
  // and arrays of four or six values fail. In the last one 256 is one more than the 8-bit quality
  // can hold.
  const std::vector<Case> mjpeg = {
      {R"({"quality":1,"max_fps":2,"max_connections":3,"cpu_limit":4,"cache_duration_ms":2000})", true},
      {R"({"quality":1,"max_fps":2,"max_connections":3,"cache_duration_ms":2000})", false},
      {"[1,2,3,4,5]", true}, {"[1,2,3,4]", false}, {"[1,2,3,4,5,6]", false}, {"[256,2,3,4,5]", false},
  };
  for (const auto& c : mjpeg) EXPECT_EQ(static_cast<bool>(read_mjpeg_config(json::parse(c.text))), c.ok) << c.text;
  // Four members are missing; the error names the first of them in declaration order.
  EXPECT_EQ(read_mjpeg_config(json::parse(R"({"quality":1})")).error(), "missing field `max_fps`");

  // Compared as text, not as parsed JSON, so that the order of the members is checked as well.
  EXPECT_EQ(write_snap_config(SnapPluginConfig{}).dump(),
            R"({"enable":true,"ffmpeg_path":"ffmpeg","output_path":"./snapshots","format":"jpg","quality":85,)"
            R"("width":0,"height":0,"query_time_delta":60,"watermark_enabled":false,"watermark_text":"",)"
            R"("watermark_font":"","watermark_font_size":24,"watermark_position":"bottom-right","watermark_color":"white",)"
            R"("max_concurrent_captures":4})");
  // Zero is accepted but read back as 1, in line with the lower bound in the schema.
  EXPECT_EQ(read_snap_config(json::parse(R"({"max_concurrent_captures":0})")).value().max_concurrent_captures, 1u);
}

TEST(SnapConfig, SchemaRecord) {
  auto r = snap_config_schema();
  EXPECT_EQ(r.version, "0.2.0");
  EXPECT_EQ(r.title, "Snap Plugin Configuration");
  // An ASSERT, because the checks below index into the list. Positions 3, 12 and 14 follow the
  // order of the fields in the schema, so inserting a field shifts them.
  ASSERT_EQ(r.fields.size(), 15u);
  EXPECT_EQ(r.fields[14].name, "max_concurrent_captures");
  EXPECT_EQ(r.fields[14].type.max, kMaxConcurrentCaptures);
  // The page states the wait a queued capture is given before its 503.
  EXPECT_EQ(r.fields[14].description,
            "Captures (FFmpeg processes) running at once; further requests wait up to 30 s, then get 503");
  EXPECT_EQ(kCaptureQueueWait, std::chrono::seconds(30));
  EXPECT_EQ(r.fields[3].type.pattern, "^(jpg|jpeg|png|webp)$");
  EXPECT_EQ(r.fields[12].description, "Watermark position (top-left, top-right, bottom-left, bottom-right)");
  // Both sides are parsed, so this compares names and values and not their order.
  EXPECT_EQ(r.defaults, json::parse(write_snap_config(SnapPluginConfig{}).dump()));
  ASSERT_TRUE(r.groups.has_value());
  EXPECT_EQ((*r.groups)[0].fields.size(), 15u);
}

// History queries and replies depend on these two functions for their times. The writer's fraction
// has no digits, three, six or nine, whichever is the shortest that loses nothing.
TEST(Rfc3339, WriteAndRead) {
  using namespace std::chrono;
  const ostrivel::base::SysNanos t = sys_days{year{2024} / 5 / 1} + hours{12} + seconds{5};
  EXPECT_EQ(ostrivel::base::rfc3339_utc_offset(t), "2024-05-01T12:00:05+00:00");
  EXPECT_EQ(ostrivel::base::rfc3339_utc_offset(t + milliseconds{120}), "2024-05-01T12:00:05.120+00:00");
  EXPECT_EQ(ostrivel::base::rfc3339_utc_offset(t + microseconds{1}), "2024-05-01T12:00:05.000001+00:00");
  EXPECT_EQ(ostrivel::base::rfc3339_utc_offset(t + nanoseconds{7}), "2024-05-01T12:00:05.000000007+00:00");
  // Differing offsets name the same instant: 14:00:05 at +02:00 and 11:30:05 at -00:30 are both
  // 12:00:05 UTC. A bare date, a missing offset, month 13 and trailing characters give no value.
  const std::vector<std::pair<const char*, std::optional<ostrivel::base::SysNanos>>> reads = {
      {"2024-05-01T12:00:05Z", t},         {"2024-05-01 12:00:05z", t},         {"2024-05-01t14:00:05+02:00", t},
      {"2024-05-01T11:30:05-00:30", t},    {"2024-05-01T12:00:05.5Z", t + milliseconds{500}},
      {"2024-05-01", std::nullopt},        {"2024-05-01T12:00:05", std::nullopt}, {"2024-13-01T12:00:05Z", std::nullopt},
      {"2024-05-01T12:00:05Zx", std::nullopt},
  };
  for (const auto& [text, want] : reads) EXPECT_EQ(ostrivel::base::parse_rfc3339_time(text), want) << text;
}

// What FFmpeg says of the URL it could not read reaches the reply without the URL's secrets.
TEST(SnapCapture, FailureTextHidesTheInputsSecrets) {
  TempDir dir;
  boost::asio::io_context io;
  SnapPluginConfig c;
  c.output_path = (dir.path / "out").string();
  // The plan's arguments begin with "-y", "-i" and the input URL, so `$3` in the script is that
  // URL and the script repeats it as FFmpeg would.
  c.ffmpeg_path = fake_ffmpeg(dir.path, "echo \"[in#0] Error opening input '$3': Connection refused\" >&2; exit 1").string();
  Snapshotter s(c);
  SnapshotRequest req;
  req.stream_path = "live/test";
  for (const auto& secret : ostrivel::sdk::testing::kSecretUrls) {
    auto r = run(io, s.take_snapshot(req, std::string(secret.url)));
    ASSERT_FALSE(r);
    // Checked together with the next line: the explanation must survive while the secret goes.
    // Dropping the whole text would pass the second check alone.
    EXPECT_NE(r.error().find("Error opening input"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(secret.secret), std::string::npos) << r.error();
  }
}

TEST(SnapCapture, FakeFfmpegOutcomes) {
  TempDir dir;
  boost::asio::io_context io;
  SnapPluginConfig c;
  c.output_path = (dir.path / "out").string();
  // A run that fails: its standard error is the reason; no id is drawn.
  c.ffmpeg_path = fake_ffmpeg(dir.path, "echo 'no such stream' >&2; exit 1").string();
  // A plain local object is enough, as `take_snapshot` does not call `shared_from_this`;
  // `capture_slot` does and needs a shared owner.
  Snapshotter s(c);
  SnapshotRequest req;
  req.stream_path = "live/test";
  auto r = run(io, s.take_snapshot(req, "rtmp://127.0.0.1:1/live/test"));
  ASSERT_FALSE(r);
  // The line break comes from `echo`; standard error is passed on untrimmed.
  EXPECT_EQ(r.error(), "FFmpeg failed: no such stream\n");
  EXPECT_TRUE(s.list_history().empty());

  // A run that hangs: killed after the limit.
  Snapshotter slow([&] {
    auto c2 = c;
    // `exec` lets `sleep` take over the shell's process. Otherwise the kill would end only the
    // shell, and the surviving `sleep` would hold the error pipe open, keeping the reader's join
    // waiting for the full 30 seconds.
    c2.ffmpeg_path = fake_ffmpeg(dir.path, "exec sleep 30").string();
    return c2;
  }());
  // Set before the run starts, because `take_snapshot` passes the limit on when it launches
  // FFmpeg.
  slow.set_capture_limit(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  r = run(io, slow.take_snapshot(req, "rtmp://127.0.0.1:1/live/test"));
  ASSERT_FALSE(r);
  // The message counts whole seconds, so 300 ms is cut down to 0.
  EXPECT_EQ(r.error(), "FFmpeg failed: timed out after 0 s");
  // Far below the script's 30 seconds, so passing shows that the process was ended and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A run that writes its file: one history entry with id 1.
  auto c3 = c;
  // The loop leaves the last argument in `last`, which is the output path. The script writes the
  // four bytes "jpeg" there, hence the size of 4 below.
  c3.ffmpeg_path = fake_ffmpeg(dir.path, "for a; do last=$a; done; printf jpeg > \"$last\"").string();
  Snapshotter good(c3);
  r = run(io, good.take_snapshot(req, "rtmp://127.0.0.1:1/live/test"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().file_size, 4u);
  ASSERT_EQ(good.list_history().size(), 1u);
  // Ids are counted per `Snapshotter` and start at 1.
  EXPECT_EQ(good.list_history()[0].id, 1u);

  // A missing program: the system's error, nothing recorded.
  auto c4 = c;
  // Nothing can be started, so the input "x" is never opened and the error comes from the system,
  // not from FFmpeg's output.
  c4.ffmpeg_path = (dir.path / "missing").string();
  Snapshotter none(c4);
  r = run(io, none.take_snapshot(req, "x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

// Number 0 leaves the path alone and others go in before the extension. In "./snap.d/noext" the
// last dot belongs to the directory, so the number is appended at the end: "./snap.d/noext.3".
TEST(SnapNames, NumberedWithinASecond) {
  struct Case {
    const char* path;
    unsigned n;
    const char* want;
  };
  const Case cases[] = {
      {"./snapshots/live_src_20261230_101010.jpg", 0, "./snapshots/live_src_20261230_101010.jpg"},
      {"./snapshots/live_src_20261230_101010.jpg", 1, "./snapshots/live_src_20261230_101010.1.jpg"},
      {"./snapshots/live_src_20261230_101010.jpg", 12, "./snapshots/live_src_20261230_101010.12.jpg"},
      {"live_a_20240501_120005.png", 2, "live_a_20240501_120005.2.png"},
      {"./snap.d/noext", 3, "./snap.d/noext.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_path(c.path, c.n), c.want) << c.path << " " << c.n;
}

// Captures of one second each get their own file and row; FFmpeg never writes under the final
// name, and no temporary stays.
TEST(SnapCapture, CapturesOfOneSecondKeepTheirOwnFiles) {
  TempDir dir;
  boost::asio::io_context io;
  SnapPluginConfig c;
  c.output_path = (dir.path / "out").string();
  // The script exits with 3 unless its output's file name starts with a dot, which proves that it
  // was given a temporary name. It then writes that name into the file as its contents, so each
  // picture can be traced to its run.
  c.ffmpeg_path = fake_ffmpeg(dir.path, "for a; do last=$a; done; case \"$last\" in */.*) ;; *) exit 3;; esac; "
                                        "printf \"$last\" > \"$last\"").string();
  auto s = std::make_shared<Snapshotter>(c);
  SnapshotRequest req;
  req.stream_path = "live/src";
  std::vector<std::string> paths;
  // Usually all five fall within one second and take numbers. Should the clock tick over in
  // between, the names differ by their stamp and the checks hold just the same.
  for (int i = 0; i < 5; ++i) {
    auto r = run(io, s->take_snapshot(req, "rtmp://127.0.0.1:1/live/src"));
    ASSERT_TRUE(r) << r.error();
    paths.push_back(r.value().file_path.string());
  }
  const auto rows = s->list_history();
  ASSERT_EQ(rows.size(), 5u);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path / "out")) {
    const auto name = e.path().filename().string();
    // Temporaries start with a dot, so one left behind would be caught here.
    EXPECT_NE(name.front(), '.') << name;
    files.insert(e.path().string());
  }
  EXPECT_EQ(files.size(), 5u);
  // Rows follow the order of the captures, and each row must name the file its caller was told
  // about.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].file_path, paths[i]);
    EXPECT_TRUE(files.count(paths[i])) << paths[i];
  }
  // Each file is whole what its own run wrote (the run's temporary name).
  std::set<std::string> contents;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    contents.insert(text);
  }
  // Every run had its own serial and so wrote a different text. Fewer than five would mean that
  // one capture had replaced another's picture.
  EXPECT_EQ(contents.size(), 5u);
}

TEST(SnapCapture, StaleTemporariesRemoved) {
  TempDir dir;
  // An hour old, well past the one-minute threshold used below, so for the table's files the name
  // alone decides.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool removed;
  };
  // The first name leaves "123-4" after ".tmp" and matches; "x-4" fails on the letter. Finished
  // pictures lack the leading dot, and ".hidden" has no ".tmp" part.
  const Case cases[] = {{".live_src_20240501_120005.tmp123-4.jpg", true}, {".a_b.tmp1-1.png", true},
                        {"live_src_20240501_120005.jpg", false},          {"live_src_20240501_120005.1.jpg", false},
                        {".live_src.tmpx-4.jpg", false},                  {".hidden", false}};
  for (const auto& c : cases) {
    std::ofstream(dir.path / c.name) << "x";
    fs::last_write_time(dir.path / c.name, old);
  }
  std::ofstream(dir.path / ".new.tmp9-9.jpg") << "x";  // a capture running now
  // The file made just now matches by name but is younger than a minute, so the count stays at the
  // two old temporaries.
  EXPECT_EQ(remove_stale_capture_temporaries(dir.path.string(), fs::file_time_type::clock::now() - std::chrono::minutes(1)), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir.path / ".new.tmp9-9.jpg"));
}

// At most max_concurrent_captures turns at once; one more waits for a turn to end, and past its
// wait gets none.
TEST(SnapCapture, TurnsAreBounded) {
  boost::asio::io_context io;
  SnapPluginConfig c;
  c.max_concurrent_captures = 2;
  // Owned by a `shared_ptr`, as `capture_slot` requires: each turn keeps the `Snapshotter` alive
  // until it is given back.
  auto s = std::make_shared<Snapshotter>(c);
  // The returned slots must be kept in variables; a discarded one would give its turn back at
  // once.
  auto a = run(io, s->capture_slot(std::chrono::milliseconds(10)));
  auto b = run(io, s->capture_slot(std::chrono::milliseconds(10)));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(s->captures_running(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = run(io, s->capture_slot(std::chrono::milliseconds(200)));
  EXPECT_FALSE(refused);
  // Shows that it waited and was not turned away immediately. The bound is below 200 ms to leave
  // some tolerance in timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  // A waiter gets the turn that ends while it waits.
  std::optional<CaptureSlot> got;
  // Started without `run`, because the waiter and the timer below have to be pending on the same
  // context together.
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<Snapshotter> sn, std::optional<CaptureSlot>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await sn->capture_slot(std::chrono::seconds(5)));
      }(s, got),
      boost::asio::detached);
  boost::asio::steady_timer t(io, std::chrono::milliseconds(50));
  // Assigning an empty slot gives back the turn `a` held, which wakes the waiter about 50 ms in.
  t.async_wait([&](auto) { a = CaptureSlot{}; });
  const auto t1 = std::chrono::steady_clock::now();
  io.restart();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  // Less than the 5 seconds the waiter would accept, so it was woken by the freed turn and did not
  // run into its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
  // Still two: the turn passed from `a` to the waiter, and `b` has kept its own.
  EXPECT_EQ(s->captures_running(), 2u);
  // Destroying a slot and assigning over it both return the turn, so the count reaches zero.
  got.reset();
  b = CaptureSlot{};
  EXPECT_EQ(s->captures_running(), 0u);
}

namespace {

struct Reply {
  int status;
  std::string body;
};

// Sends one request to the handler without a server. The target is split at its first '?', and
// without one the whole text is the path. The body is copied into a string, since the view points
// into a reply that ends with this function.
Reply call(boost::asio::io_context& io, const std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler>& h,
           std::string method, std::string target, bool trailing_slash = false) {
  ostrivel::sdk::http::HttpRequest req;
  req.trailing_slash = trailing_slash;
  req.method = std::move(method);
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.remote_addr = {"127.0.0.1", 40000};
  auto r = run(io, h->handle(std::move(req)));
  return {r.status, std::string(r.body.view())};
}

}  // namespace

TEST(SnapApi, RoutesWithoutCapture) {
  boost::asio::io_context io;
  auto ctx = std::make_shared<SnapApiContext>();
  ctx->snapshotter = std::make_shared<Snapshotter>(SnapPluginConfig{});
  // Replaces the stream manager: just these two streams count as published. The second has an '&'
  // in its name to test decoding of the query.
  ctx->stream_exists = [](const std::string& p) { return p == "live/test" || p == "a&b"; };
  ctx->local_rtmp = "rtmp://127.0.0.1:1";
  using namespace std::chrono;
  const ostrivel::base::SysNanos t0 = sys_days{year{2024} / 5 / 1} + hours{12};
  // Record i has id i and lies i seconds after 12:00:00, so ids can be read off from times. The
  // extra record of "live/other" must not show up in queries for "live/test".
  for (std::uint64_t i = 1; i <= 25; ++i)
    ctx->snapshotter->append({"live/test", "./snapshots/f" + std::to_string(i) + ".jpg", t0 + seconds{i}, i,
                              SnapMode::HttpRequest});
  ctx->snapshotter->append({"live/other", "./snapshots/o.jpg", t0, 26, SnapMode::HttpRequest});
  auto h = make_snap_api(ctx);
  // Returns total, page, page size and the ids listed, after checking that the reply was 200.
  auto page = [&](const std::string& target) {
    auto r = call(io, h, "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    auto d = json::parse(r.body)["data"];
    std::vector<std::uint64_t> ids;
    for (const auto& e : d["list"]) ids.push_back(e["id"]);
    return std::tuple{d["total"].get<std::uint64_t>(), d["page"].get<std::uint64_t>(), d["page_size"].get<std::uint64_t>(), ids};
  };
  // 25 records in pages of 10 leave 21 to 25 for the third page; the total counts all matches, not
  // just those on the page. Page 4 is an empty list and not an error.
  EXPECT_EQ(page("/query/live/test?page=3&page_size=10"), (std::tuple{25ull, 3ull, 10ull, std::vector<std::uint64_t>{21, 22, 23, 24, 25}}));
  EXPECT_EQ(std::get<3>(page("/query/live/test?page=4&page_size=10")).size(), 0u);
  // Zero is raised to 1 for both values, a page size of 500 is cut to 100, and one that is not a
  // number falls back to 20.
  EXPECT_EQ(std::get<1>(page("/query/live/test?page=0&page_size=0")), 1u);
  EXPECT_EQ(std::get<2>(page("/query/live/test?page=0&page_size=0")), 1u);
  EXPECT_EQ(std::get<2>(page("/query/live/test?page_size=500")), 100u);
  EXPECT_EQ(std::get<2>(page("/query/live/test?page_size=x")), 20u);
  EXPECT_EQ(std::get<2>(page("/query/live/test?page=2&page=3&page_size=10")), 10u);
  // When a parameter is repeated, the last one counts.
  EXPECT_EQ(std::get<1>(page("/query/live/test?page=2&page=3&page_size=10")), 3u);
  // "%2B" is an encoded plus sign, so the end is 14:00:25+02:00, or 12:00:25 UTC. Both bounds are
  // inclusive, which leaves exactly records 24 and 25.
  EXPECT_EQ(page("/query/live/test?start_time=2024-05-01T12:00:24Z&end_time=2024-05-01T14:00:25%2B02:00"),
            (std::tuple{2ull, 1ull, 20ull, std::vector<std::uint64_t>{24, 25}}));
  // A time that cannot be read is ignored and does not fail the request, so all 25 records match.
  EXPECT_EQ(std::get<0>(page("/query/live/test?start_time=2024-05-01")), 25u);
  EXPECT_EQ(std::get<0>(page("/query/live/none")), 0u);
  auto first = json::parse(call(io, h, "GET", "/query/live/test?page_size=1").body)["data"]["list"][0];
  EXPECT_EQ(first, json::parse(R"({"file_name":"f1.jpg","file_path":"./snapshots/f1.jpg","id":1,"mode":"HttpRequest",)"
                               R"("stream_path":"live/test","timestamp":"2024-05-01T12:00:01+00:00"})"));

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const std::string not_found = R"({"code":404,"message":"Not Found"})";
  // Replies differ in form by route: "/take" answers errors in plain text, "/api" and "/query" in
  // JSON. "a%26b" must be decoded to "a&b" to reach the 501, and "/history/live" finds nothing
  // because a stream path is matched whole, not as a prefix.
  const std::vector<Case> cases = {
      {"GET", "/", 404, not_found},
      {"PUT", "/take/live/test", 404, not_found},
      {"HEAD", "/history", 404, not_found},
      {"POST", "/api/live/test", 404, not_found},
      {"GET", "/download/x.jpg", 404, not_found},
      {"GET", "/download/..%2f..%2fetc%2fpasswd", 404, not_found},
      {"GET", "/download/%2e%2e", 404, not_found},
      {"GET", "/download/", 404, not_found},
      {"GET", "/take", 400, "Missing stream path"},
      {"GET", "/api", 400, R"({"code":400,"message":"Missing stream path"})"},
      {"GET", "/query", 400, R"({"code":400,"message":"Missing stream path"})"},
      {"GET", "/take/live/none", 404, "Stream not found"},
      {"POST", "/take/live/none", 404, "Stream not found"},
      {"GET", "/api/live/none", 404, R"({"code":404,"message":"Stream not found"})"},
      {"GET", "/frame.jpeg", 400, "missing src"},
      {"GET", "/frame.jpeg?src=live/test", 500, "Snapshot failed: internal error: MJPEG frame endpoint not implemented"},
      {"GET", "/frame.jpeg?src=a&width=wide", 400, "Invalid query params: invalid digit found in string"},
      {"GET", "/frame.jpeg?src=a&rotate=70000", 400, "Invalid query params: number too large to fit in target type"},
      {"GET", "/frame.jpeg?width=", 400, "Invalid query params: cannot parse integer from empty string"},
      {"GET", "/stream.mjpeg", 404, "Stream not found"},
      {"GET", "/stream.mjpeg?src=a%26b", 501,
       "MJPEG streaming is not yet supported by the shared HTTP server. Use /snap/frame.jpeg instead."},
      {"GET", "/history/live", 200, R"({"count":0,"snapshots":[]})"},
  };
  for (const auto& c : cases) {
    auto r = call(io, h, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The 25 records of one stream and the one of the other.
  EXPECT_EQ(json::parse(call(io, h, "GET", "/history").body)["count"], 26);
  EXPECT_EQ(json::parse(call(io, h, "GET", "/config/anything").body)["quality"], 85);
  // Must come after the checks that count records: the path names one stream, yet the whole
  // history is emptied, as the next line shows.
  EXPECT_EQ(call(io, h, "DELETE", "/history/live/test").body, R"({"status":"cleared"})");
  EXPECT_EQ(call(io, h, "GET", "/history").body, R"({"count":0,"snapshots":[]})");
}

// A picture is served under its own name only: "name/" (the server hands the handler the path
// without its trailing slashes, and says they were there) names a folder.
TEST(SnapApi, DownloadNameWithTrailingSlashIsNoName) {
  boost::asio::io_context io;
  TempDir dir;
  std::ofstream(dir.path / "x.jpg") << "jpeg";
  auto ctx = std::make_shared<SnapApiContext>();
  // Downloads are looked up in the output directory, so it must point to the folder holding the
  // file.
  ctx->config.output_path = dir.path.string();
  ctx->snapshotter = std::make_shared<Snapshotter>(ctx->config);
  auto h = make_snap_api(ctx);
  struct Case {
    bool trailing_slash;
    int status;
  };
  // Both requests have the same path and differ only in the flag, so the 404 can come from nothing
  // else; the file is there in both cases.
  for (const Case c : {Case{false, 200}, Case{true, 404}}) {
    const auto r = call(io, h, "GET", "/download/x.jpg", c.trailing_slash);
    EXPECT_EQ(r.status, c.status) << "trailing slash: " << c.trailing_slash;
  }
}
