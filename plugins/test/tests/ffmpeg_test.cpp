#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "sdk/testing/secret_urls.hpp"
#include "test/ffmpeg.hpp"

using namespace plugin_test;
namespace fs = std::filesystem;

namespace {

TEST(TestFfmpeg, ArgumentListsAsTable) {
  FfmpegPushOptions push;
  push.format = "flv";
  push.re = true;
  push.stream_loop = true;
  FfmpegPullOptions pull29, pull05, ps;
  pull29.duration = std::chrono::duration<double>(2.9);
  pull05.duration = std::chrono::duration<double>(0.5);
  ps.format = "mpegts";
  ps.duration = std::chrono::seconds(10);
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {push_args("test.mp4", "rtmp://localhost:1935/test/rtmp2rtmp", push),
       "-re -stream_loop -1 -i test.mp4 -f flv -c:v copy -c:a copy rtmp://localhost:1935/test/rtmp2rtmp"},
      {push_args("in", "out", FfmpegPushOptions{{"-x"}, std::nullopt, "libx264", std::nullopt, false, false}),
       "-i in -c:v libx264 -c:a copy -x out"},
      {pull_args("in", "out", pull29), "-i in -t 2 out"},
      {pull_args("in", "out", pull05), "-i in -t 0 out"},
      {pull_args("in", "out", ps), "-i in -t 10 -f mpegts out"},
      {pull_args("in", "out", {}), "-i in out"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", fmt::join(c.args, " ")), c.text);
}

TEST(TestFfmpeg, StartsFailEarlyExitsAndKilledProcessesAreReaped) {
  fs::path dir = fs::temp_directory_path() / ("ostrivel-test-ffmpeg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path sleeper = dir / "sleeper";
  { std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 30\n"; }
  fs::permissions(sleeper, fs::perms::owner_all);
  boost::asio::io_context io;
  using R = ostrivel::Result<std::unique_ptr<FfmpegTask>, ostrivel::codec::MediaError>;
  auto run = [&](boost::asio::awaitable<R> op) {
    std::optional<R> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await std::move(op);
          out.emplace(std::move(r));
        },
        boost::asio::detached);
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  };
  auto missing = run(start_ffmpeg_pull("in", "out", {}, (dir / "nope").string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().find("Failed to spawn FFmpeg process: ") != std::string::npos)
      << missing.error().to_string();
  auto quick = run(start_ffmpeg_push("in", "out", {}, "/bin/false"));
  ASSERT_FALSE(quick);
  EXPECT_TRUE(quick.error().to_string().find("Failed to spawn FFmpeg process: exited with status 1") !=
              std::string::npos)
      << quick.error().to_string();

  auto a = run(start_ffmpeg_push("in", "out", {}, sleeper.string()));
  ASSERT_TRUE(a);
  auto b = run(start_ffmpeg_pull("in", "out", {}, sleeper.string()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b.value()->id(), a.value()->id() + 1);
  a.value()->kill();
  EXPECT_TRUE(a.value()->killed());
  // The reaper collects it: the pid is gone, no zombie remains.
  for (int i = 0; i < 100; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  b.value().reset();  // dropped while running: killed
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left, zombie or not
  fs::remove_all(dir);
}

// The start line and the argument line of a push or a pull show no secret of either URL.
TEST(TestFfmpeg, StartLinesHideSecrets) {
  const auto before = ostrivel::log_level();
  ostrivel::set_log_level(ostrivel::LogLevel::debug);
  boost::asio::io_context io;
  for (const auto& secret : ostrivel::sdk::testing::kSecretUrls) {
    ostrivel::testing::LogCapture cap;
    for (bool push : {true, false}) {
      const std::string url(secret.url);
      std::optional<ostrivel::Result<std::unique_ptr<FfmpegTask>, ostrivel::codec::MediaError>> out;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            if (push) {
              auto r = co_await start_ffmpeg_push("test.mp4", url, {}, "/bin/false");
              out.emplace(std::move(r));
            } else {
              auto r = co_await start_ffmpeg_pull(url, "out.flv", {}, "/bin/false");
              out.emplace(std::move(r));
            }
          },
          boost::asio::detached);
      io.restart();
      while (!out) io.run_one();
    }
    EXPECT_EQ(cap.count("Starting FFmpeg push task"), 1u);
    EXPECT_EQ(cap.count("Starting FFmpeg pull task"), 1u);
    EXPECT_EQ(cap.count("FFmpeg args: ffmpeg"), 2u);
    for (const auto& line : cap.lines()) EXPECT_EQ(line.find(secret.secret), std::string::npos) << line;
  }
  ostrivel::set_log_level(before);
}

}  // namespace
