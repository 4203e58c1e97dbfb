#include <gtest/gtest.h>

#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "sdk/testing/secret_urls.hpp"
#include "transcode/config.hpp"
#include "transcode/ffmpeg.hpp"
#include "transcode/jobs.hpp"
#include "transcode/targets.hpp"
#include "transcode/watcher.hpp"

using namespace plugin_transcode;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    static int seq = 0;
    path = fs::temp_directory_path() / ("ostrivel-transcode-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(TranscodeConfig, ReadsTheAcceptedFormsAndFallsBackOnAnyFault) {
  auto ok = [](const char* text) { return read_config(json::parse(text)); };
  EXPECT_FALSE(ok("{}").value().enable);
  EXPECT_EQ(ok("{}").value().local_rtmp, "rtmp://127.0.0.1/live");
  EXPECT_TRUE(ok(R"({"enable":true,"Enable":false})").value().enable);
  EXPECT_EQ(ok(R"({"mode":"default"})").value().mode, TranscodeMode::Auto);
  EXPECT_EQ(ok(R"({"mode":{"process":null}})").value().mode, TranscodeMode::Process);
  auto c = ok(R"({"onpub":{"^live/(.+)$":{"outputs":[{"target":"rtmp://h/hd/$1","options":{"video_bitrate":0,"frame_rate":29.97}}]},
                           "x":[[{"target":"t"}]]}})");
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c.value().onpub.size(), 2u);
  EXPECT_EQ(c.value().onpub[0].second.outputs[0].options.video_bitrate, 0u);
  EXPECT_FLOAT_EQ(*c.value().onpub[0].second.outputs[0].options.frame_rate, 29.97f);
  EXPECT_EQ(c.value().onpub[1].second.outputs[0].target, "t");
  for (const char* bad : {R"({"mode":"Process"})", R"({"mode":{"process":1}})", R"({"enable":"true"})",
                          R"({"onpub":{"a":{"outputs":[{"options":null}]}}})",
                          R"({"onpub":{"a":{"outputs":[{"options":{"video_bitrate":"2000k"}}]}}})",
                          R"({"onpub":{"a":{"outputs":[{"options":{"video_bitrate":4294967296}}]}}})",
                          R"({"onpub":{"a":[{"target":"t"}]}})", R"([true,"auto","ffmpeg","x",{},1])", "null"}) {
    EXPECT_FALSE(ok(bad)) << bad;
  }
  // Every option written, absent ones as null, in declaration order.
  const std::string written = write_config(c.value()).dump();
  EXPECT_EQ(written.rfind(R"({"enable":false,"mode":"auto","ffmpeg_path":"ffmpeg","local_rtmp":)", 0), 0u) << written;
  EXPECT_NE(written.find(R"("options":{"video_codec":null,"audio_codec":null,"video_bitrate":null)"), std::string::npos)
      << written;
}

TEST(TranscodeConfig, NullOnlyWhereAnOptionMayBeUnsetAndRecordsByPosition) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"ffmpeg_path":null})", false},
      {R"({"enable":null})", false},
      {R"({"onpub":null})", false},
      {R"({"onpub":{"a":null}})", false},
      {R"({"onpub":{"a":{"outputs":null}}})", false},
      {R"({"onpub":{"a":{"outputs":[{"target":null}]}}})", false},
      {R"({"onpub":{"a":{"outputs":[[1]]}}})", false},
      {R"({"onpub":{"a":{"outputs":[{"options":[null,null,1,2,null,25,7]}]}}})", false},
      {R"({"onpub":{"a":{"outputs":[{"target":"t","options":{"video_codec":null,"frame_rate":25}}]}}})", true},
      {R"({"onpub":{"a":{"outputs":[["t",["libx264",null,800]]]}}})", true},
      {R"({"onpub":{"a":{}}})", true},
      {R"([true,"process","/usr/bin/ffmpeg","rtmp://127.0.0.1:1/live"])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_config(json::parse(c.text))), c.ok) << c.text;
  auto positional = read_config(json::parse(R"({"onpub":{"a":{"outputs":[["t",["libx264",null,800]]]}}})")).value();
  const auto& o = positional.onpub.at(0).second.outputs.at(0);
  EXPECT_EQ(o.target, "t");
  EXPECT_EQ(o.options.video_codec, "libx264");
  EXPECT_FALSE(o.options.audio_codec);
  EXPECT_EQ(o.options.video_bitrate, 800u);
  auto whole = read_config(json::parse(R"([true,"process","/usr/bin/ffmpeg","rtmp://127.0.0.1:1/live"])")).value();
  EXPECT_TRUE(whole.enable);
  EXPECT_EQ(whole.mode, TranscodeMode::Process);
  EXPECT_EQ(whole.ffmpeg_path, "/usr/bin/ffmpeg");
  EXPECT_EQ(whole.local_rtmp, "rtmp://127.0.0.1:1/live");
  const auto bad = read_config(json::parse(R"({"onpub":{"a":{"outputs":[{"options":{"video_bitrate":"2000k"}}]}}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: string \"2000k\", expected u32 at transcode.onpub.a");
}

TEST(TranscodeArguments, OrderFormatAndResolution) {
  FfmpegOptions none;
  EXPECT_EQ(ffmpeg_arguments(none, "in", "rtmp://h/a/s"),
            (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "info", "-i", "in", "-f", "flv", "rtmp://h/a/s"}));
  TranscodeOptionsConfig c;
  c.video_codec = "libx264";
  c.audio_codec = "";
  c.video_bitrate = 800;
  c.audio_bitrate = 128;
  c.resolution = "+1280x0720";
  c.frame_rate = 29.97f;
  EXPECT_EQ(ffmpeg_arguments(FfmpegOptions::from_config(c), "in", "out.ts"),
            (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "info", "-i", "in", "-c:v", "libx264", "-c:a", "",
                                      "-b:v", "800k", "-b:a", "128k", "-s", "1280x720", "-r", "29.97", "out.ts"}));
  struct Case {
    const char* target;
    const char* format;
  } formats[] = {{"rtsp://x/y", "rtsp"}, {"srt://x:9000", "mpegts"}, {"srt://", "mpegts"},
                 {"RTMP://x", nullptr},  {"rtmps://x", nullptr},      {"udp://x", nullptr}};
  for (const auto& f : formats) {
    auto a = ffmpeg_arguments(none, "in", f.target);
    const bool has_f = a.size() > 2 && a[a.size() - 3] == "-f";
    EXPECT_EQ(has_f, f.format != nullptr) << f.target;
    if (f.format) {
      EXPECT_EQ(a[a.size() - 2], f.format) << f.target;
    }
  }
  for (const char* bad : {"1280X720", "1280x", "x720", "1280x720x3", "-1x5", " 1280x720", "4294967296x1"})
    EXPECT_FALSE(parse_resolution(bad)) << bad;
  c = {};
  c.frame_rate = 25.0f;
  EXPECT_EQ(ffmpeg_arguments(FfmpegOptions::from_config(c), "i", "o").at(7), "25");
}

TEST(TranscodeArguments, CommandTextMasksCredentials) {
  EXPECT_EQ(command_text("ffmpeg", {"-i", "rtsp://cam:pw@10.0.0.5/ch1", "rtmp://h/live/s?secret=abc&x=1"}),
            "ffmpeg -i rtsp://cam:****@10.0.0.5/ch1 rtmp://h/live/s?secret=****&x=1");
}

TEST(TranscodeTargets, FilesStayInTheFolderAndOnlyNetworkProtocolsPass) {
  TempDir dir;
  const fs::path folder = dir.path / "transcode";
  EXPECT_EQ(resolve_target("rtmp://127.0.0.1:1/hd/x", folder).value(), "rtmp://127.0.0.1:1/hd/x");
  EXPECT_EQ(resolve_target("srt://127.0.0.1:9?streamid=x", folder).value(), "srt://127.0.0.1:9?streamid=x");
  auto file = resolve_target("sub/o.mp4", folder);
  ASSERT_TRUE(file);
  EXPECT_EQ(fs::path(file.value()), fs::weakly_canonical(folder) / "sub/o.mp4");
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
  fs::create_directories(dir.path / "outside");
  fs::create_directory_symlink(dir.path / "outside", folder / "link");
  for (const char* bad : {"/etc/x.ts", "../x.ts", "a/../../x.ts", "file:x.ts", "pipe:1", "fd:3", "crypto:x",
                          "concat:a|b", "async:file:x", "FILE://x", "rtmp://", "", "link/x.ts", "gopher://h/x"}) {
    EXPECT_FALSE(resolve_target(bad, folder)) << bad;
  }
}

TEST(TranscodeTargets, InputUrls) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"rtmp://127.0.0.1/live", "live/test", "rtmp://127.0.0.1/live/test"},
      {"rtmp://127.0.0.1/live", "test", "rtmp://127.0.0.1/live/test"},
      {"rtmp://127.0.0.1/live", "app2/test", "rtmp://127.0.0.1/live/app2/test"},
      {"rtmp://127.0.0.1/live", "live/live/test", "rtmp://127.0.0.1/live/live/test"},
      {"rtmp://127.0.0.1/live", "live", "rtmp://127.0.0.1/live/live"},
      {"rtmp://127.0.0.1:1935/", "live/test", "rtmp://127.0.0.1:1935/live/test"},
      {"rtmp://127.0.0.1/live/", "/live/test", "rtmp://127.0.0.1/live/test"},
      {"rtmp://127.0.0.1", "live/test", "rtmp://127.0.0.1/live/test"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_input_url(c.base, c.path), c.want) << c.base << " " << c.path;
  EXPECT_EQ(local_stream_of("rtmp://127.0.0.1:5/hd/test?x=1", "rtmp://127.0.0.1:5/live"), "hd/test");
  EXPECT_FALSE(local_stream_of("rtmp://10.0.0.1:5/hd/test", "rtmp://127.0.0.1:5/live"));
}

TEST(TranscodeRules, TargetExpansion) {
  re2::RE2 anchored("^live/(?P<name>.+)$"), loose("live/");
  struct Case {
    const re2::RE2* re;
    const char* path;
    const char* target;
    const char* want;
  } cases[] = {
      {&anchored, "live/test", "rtmp://h/hd/$1", "rtmp://h/hd/test"},
      {&anchored, "live/test", "rtmp://h/hd/$1_x", "rtmp://h/hd/"},
      {&anchored, "live/test", "rtmp://h/hd/${1}_x", "rtmp://h/hd/test_x"},
      {&anchored, "live/test", "rtmp://h/hd/${name}", "rtmp://h/hd/test"},
      {&anchored, "live/test", "cost$$", "cost$"},
      {&anchored, "live/test", "a${1", "a${1"},
      {&anchored, "live/test", "a$-", "a$-"},
      {&loose, "live/test", "rtmp://h/out/", "rtmp://h/out/test"},
      {&loose, "a/live/test", "rtmp://h/out/", "a/rtmp://h/out/test"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_target(*c.re, c.path, c.target), c.want) << c.target;
  EXPECT_FALSE(rule_target(anchored, "other/x", "t"));
}

namespace {

// A fake FFmpeg: records its argument list and what its input is, then does what the test says.
struct FakeFfmpeg {
  TempDir dir;
  fs::path script = dir.path / "ffmpeg";
  fs::path args = dir.path / "args";
  explicit FakeFfmpeg(const std::string& body) {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\nreadlink /proc/$$/fd/0 >> '" << args.string()
      << "'\n" << body << "\n";
    f.close();
    fs::permissions(script, fs::perms::owner_all);
  }
};

RunResult run(const std::string& program, std::chrono::milliseconds cancel_after = std::chrono::milliseconds(0),
              std::string input = "in", std::string target = "out") {
  boost::asio::io_context io;
  auto handle = start_transcode_task(io.get_executor(), {}, program, std::move(input), std::move(target));
  std::thread canceller;
  if (cancel_after.count() > 0) {
    canceller = std::thread([&, cancel_after] {
      std::this_thread::sleep_for(cancel_after);
      boost::asio::post(io, [&] { handle.cancel->send(); });
    });
  }
  auto f = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<std::optional<RunResult>> { co_return co_await handle.done->wait(); },
      boost::asio::use_future);
  io.run();
  if (canceller.joinable()) canceller.join();
  return *f.get();
}

}  // namespace

TEST(TranscodeRunner, ExitStatusAndTheLastBytesOfStandardError) {
  FakeFfmpeg fake("head -c 100000 /dev/zero | tr '\\0' 'a' >&2; printf 'END' >&2; exit 1");
  auto r = run(fake.script.string());
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  EXPECT_EQ(text.rfind("FFmpeg exited with error: FFmpeg exited with status: exit status: 1\ncmd: ", 0), 0u) << text.substr(0, 200);
  const auto tail = text.substr(text.find("stderr:\n") + 8);
  EXPECT_EQ(tail.size(), kStderrTail);
  EXPECT_TRUE(tail.ends_with("aaaEND"));
  std::ifstream a(fake.args);
  std::string all((std::istreambuf_iterator<char>(a)), {});
  EXPECT_EQ(all, "-y\n-hide_banner\n-loglevel\ninfo\n-i\nin\nout\n/dev/null\n");
}

// FFmpeg names its input and output, passwords and all, in what it writes before it fails; the
// error that reaches the job list and the ERROR line shows none of them.
TEST(TranscodeRunner, FailureTextHidesTheSecretsOfEveryUrl) {
  FakeFfmpeg fake(
      "for a; do last=$a; done\n"
      "echo \"Input #0, flv, from '$6':\" >&2\n"
      "echo \"[tcp @ 0x5570] Connection to $last failed: Connection refused\" >&2\n"
      "echo \"Error opening output $last: Connection refused\" >&2\n"
      "exit 1");
  for (const auto& in : ostrivel::sdk::testing::kSecretUrls) {
    for (const auto& out : ostrivel::sdk::testing::kSecretUrls) {
      auto r = run(fake.script.string(), std::chrono::milliseconds(0), std::string(in.url), std::string(out.url));
      ASSERT_FALSE(r);
      const std::string text = r.error().to_string();
      EXPECT_NE(text.find("Error opening output "), std::string::npos) << text;
      EXPECT_EQ(text.find(in.secret), std::string::npos) << text;
      EXPECT_EQ(text.find(out.secret), std::string::npos) << text;
    }
  }
}

TEST(TranscodeRunner, SignalsAndSpawnFailures) {
  FakeFfmpeg killed("kill -9 $$");
  auto r = run(killed.script.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("signal: 9 (SIGKILL)"), std::string::npos) << r.error().to_string();
  auto missing = run("/nonexistent/ffmpeg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string().rfind("failed to spawn FFmpeg: cmd=/nonexistent/ffmpeg -y", 0), 0u)
      << missing.error().to_string();
  FakeFfmpeg fine("exit 0");
  EXPECT_TRUE(run(fine.script.string()));
}

TEST(TranscodeRunner, CancelEndsGentlyThenForcefully) {
  FakeFfmpeg polite("trap 'exit 0' TERM; while :; do sleep 0.05; done");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(polite.script.string(), std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  FakeFfmpeg stubborn("trap '' TERM; while :; do sleep 0.05; done");
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(stubborn.script.string(), std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kStopGrace);
  EXPECT_LT(took, kStopGrace + std::chrono::seconds(5));
}

TEST(TranscodeJobs, IdsStatusStopAndIndex) {
  boost::asio::io_context io;
  auto jobs = std::make_shared<TranscodeJobRegistry>();
  auto a = jobs->launch(io.get_executor(), "live/a", "in", "t1", start_transcode_task(io.get_executor(), {}, "/nonexistent", "in", "t1"));
  auto b = jobs->launch(io.get_executor(), "live/a", "in", "t1", start_transcode_task(io.get_executor(), {}, "/nonexistent", "in", "t1"));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_TRUE(jobs->exists("t1"));
  io.run_for(std::chrono::milliseconds(500));
  // Both failed to spawn: still listed, no longer running.
  auto list = jobs->list();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& j : list) {
    EXPECT_EQ(j.status, TranscodeJobStatus::Failed);
    EXPECT_TRUE(j.ended_at_ms);
    EXPECT_EQ(j.last_error->rfind("failed to spawn FFmpeg: ", 0), 0u);
  }
  EXPECT_FALSE(jobs->exists("t1"));
  EXPECT_EQ(jobs->stop_by_source("live/a"), 2u);
  EXPECT_EQ(jobs->stop_by_source("live/a"), 0u);
  EXPECT_FALSE(jobs->stop(a));
  auto c = jobs->launch(io.get_executor(), "live/b", "in", "t2", start_transcode_task(io.get_executor(), {}, "/nonexistent", "in", "t2"));
  EXPECT_EQ(c, 2u);
  EXPECT_TRUE(jobs->stop(c));
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(jobs->list().empty());  // a stopped job is not recorded as ended
}
