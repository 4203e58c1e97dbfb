// The "hls" puller against real peers: ffmpeg makes an HLS set, python's http.server serves it, the
// puller publishes it into the stream manager, and ffprobe plays the pulled stream over the RTMP
// plugin, all on loopback.
#include <gtest/gtest.h>

#include "base/testing/peers.hpp"
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "config/loader.hpp"
#include "config/publish.hpp"
#include "manager/stream/stream_manager.hpp"
#include "manager/service_registry.hpp"
#include "plugin/builtin.hpp"
#include "rtmp/plugin.hpp"
#include "sdk/media/subscribe_options.hpp"
#include "sdk/media/subscriber_handle.hpp"

// Runs the "hls" puller end to end and checks what comes out on the other side. The fixture
// generates the playlist and starts a child web server before each test, and undoes both
// afterwards. Each test runs one io_context on three threads and keeps its own thread for blocking
// on futures and child commands. A factory from the service registry makes the puller, whose
// start() future stays open for the whole pull. One test plays the stream over RTMP and stops the
// pull early; the other counts a subscriber's frames until the playlist ends.
extern char** environ;

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose an unused port. The acceptor closes on return, which
// leaves the number for the server that binds it next.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The command goes through the shell, so quoting and redirection work in it. Standard output alone
// is captured; callers add 2>&1 where error text must count. A failed popen gives an empty string,
// and the exit status is dropped.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  return out;
}

// The RTMP plugin's section only.
class RtmpOnlyConfig final : public config::ConfigLoader {
 public:
  explicit RtmpOnlyConfig(std::uint16_t port) : port_(port) {}
  std::type_index type_identity() const override { return typeid(RtmpOnlyConfig); }
  std::optional<nlohmann::json> config_document() const override { return std::nullopt; }
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view plugin) const override {
    if (plugin != "rtmp") return std::nullopt;
    return nlohmann::json{{"tcp", {{"listen_addr", "127.0.0.1:" + std::to_string(port_)}}}};
  }
  Result<void, codec::MediaError> register_default_config(std::string_view, std::string_view) override { return {}; }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  config::CorsSettings cors_settings() const override { return {}; }
  std::any as_any() override { return this; }

 private:
  std::uint16_t port_;
};

class HlsPull : public ::testing::Test {
 protected:
  void SetUp() override {
    // command -v prints one line for each tool it finds, so the count is 4 when the whole set is
    // installed.
    if (run("for p in ffmpeg ffprobe python3 curl; do command -v $p; done | wc -l").find('4') == std::string::npos) OSTRIVEL_SKIP_WITHOUT_PEER("ffmpeg, ffprobe, python3 or curl missing");
    dir_ = fs::temp_directory_path() / ("hls-pull-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // At 25 frames a second, -g 50 puts a key frame every 2 s, which lets -hls_time 2 cut exactly
    // there. The 12 s hold 300 video frames, the number the second test expects. -hls_list_size 0
    // keeps all segments in the playlist.
    const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=44100 -t 12 -c:v libx264 -preset ultrafast -g 50 "
                             "-pix_fmt yuv420p -c:a aac -b:a 64k -f hls -hls_time 2 -hls_list_size 0 "
                             "-hls_playlist_type vod '" + (dir_ / "index.m3u8").string() + "' 2>&1";
    ASSERT_EQ(run(make), "");
    http_port_ = free_port();
    const std::string port = std::to_string(http_port_), root = dir_.string();
    const char* argv[] = {"python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", "--directory", root.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number, 0 being success. port and root own the characters argv
    // points at, so they have to live until this call returns.
    ASSERT_EQ(posix_spawnp(&server_pid_, "python3", &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child needs time to begin listening. curl prints 000 while it cannot connect, and the
    // loop tries up to 100 times, 100 ms apart.
    for (int i = 0; i < 100 && run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port + "/index.m3u8") != "200"; ++i)
      std::this_thread::sleep_for(100ms);
  }
  // gtest calls this even when SetUp skipped or failed, so both steps first check that there is
  // something to undo. waitpid reaps the child before its directory is removed.
  void TearDown() override {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      ::waitpid(server_pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::uint16_t http_port_ = 0;
  pid_t server_pid_ = -1;
};

TEST_F(HlsPull, PublishesTheSegmentsAsAPlayableStream) {
  asio::io_context io;
  // Without the work guard run() would return as soon as the loop ran out of work, and the threads
  // would end.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  auto mgr = manager::stream::StreamManager::create(manager::stream::stream_manager_config_from(config::PublishConfig{}),
                                                    io.get_executor(), nullptr, false);
  mgr->start();
  const std::uint16_t rtmp_port = free_port();
  auto rtmp = std::make_shared<plugin_rtmp::RtmpPlugin>();
  async::CancellationToken token;
  ASSERT_TRUE(asio::co_spawn(io, rtmp->init(mgr, std::make_shared<RtmpOnlyConfig>(rtmp_port)), asio::use_future).get());
  ASSERT_TRUE(asio::co_spawn(io, rtmp->start(token.child()), asio::use_future).get());

  manager::ServiceRegistry registry;
  register_builtin_puller_factories(registry);
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/index.m3u8";
  auto factory = registry.get_puller_factory("hls");
  ASSERT_NE(factory, nullptr);
  ASSERT_TRUE(factory->supports(url));
  // The coroutine uses the lambda's reference captures, so the lambda must outlive it; the get()
  // below waits for that. A failed result becomes nullptr for the check.
  auto create = [&]() -> asio::awaitable<sdk::SharedPuller> {
    auto r = co_await factory->create(url, "live/pulled", nlohmann::json::object(), mgr, token.child());
    co_return r ? *r : nullptr;
  };
  sdk::SharedPuller puller = asio::co_spawn(io, create(), asio::use_future).get();
  ASSERT_NE(puller, nullptr);
  // start() completes when the pull ends, not when it is under way, so the future is kept and the
  // stream's appearance is polled for instead.
  auto pulling = asio::co_spawn(io, puller->start(), asio::use_future);

  for (int i = 0; i < 100 && !mgr->has_stream("live/pulled"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(mgr->has_stream("live/pulled"));
  EXPECT_TRUE(puller->is_running());
  const std::string rtmp_url = "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/pulled";
  // ffprobe prints one CSV line per stream. Video has no sample rate and audio no width, which
  // gives h264,320 and aac,44100.
  const std::string probe = run("timeout 20 ffprobe -v error -show_entries stream=codec_name,width,sample_rate -of csv=p=0 " +
                                rtmp_url + " 2>&1");
  EXPECT_NE(probe.find("h264,320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac,44100"), std::string::npos) << probe;
  const std::string decode = run("timeout 20 ffmpeg -nostdin -v error -i " + rtmp_url + " -t 3 -f null - 2>&1");
  EXPECT_EQ(decode, "");

  // Stopping ends the pull while it runs, and the stream goes away.
  ASSERT_TRUE(puller->stop());
  ASSERT_EQ(pulling.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pulling.get());

  // rtmp->stop() is a coroutine that needs the loop's threads, so the guard and the loop go after
  // it and the joins come last.
  token.cancel();
  (void)asio::co_spawn(io, rtmp->stop(), asio::use_future).get();
  mgr->shutdown();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

TEST_F(HlsPull, AFinishedPlaylistIsPublishedToItsLastFrameAndThePullThenStops) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  auto mgr = manager::stream::StreamManager::create(manager::stream::stream_manager_config_from(config::PublishConfig{}),
                                                    io.get_executor(), nullptr, false);
  mgr->start();
  async::CancellationToken token;
  manager::ServiceRegistry registry;
  register_builtin_puller_factories(registry);
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/index.m3u8";
  auto factory = registry.get_puller_factory("hls");
  ASSERT_NE(factory, nullptr);
  // Subscribed before the pull starts, so every frame published is seen.
  sdk::SubscribeOptions opts;
  opts.name = "test";
  auto subscribe = [&]() -> asio::awaitable<std::shared_ptr<sdk::SubscriberHandle>> {
    auto r = co_await mgr->subscribe_async("live/whole", opts);
    co_return r ? *r : nullptr;
  };
  // Spawned now but waited for after the pull starts, because nothing publishes live/whole before
  // then.
  auto waiting = asio::co_spawn(io, subscribe(), asio::use_future);
  auto create = [&]() -> asio::awaitable<sdk::SharedPuller> {
    auto r = co_await factory->create(url, "live/whole", nlohmann::json::object(), mgr, token.child());
    co_return r ? *r : nullptr;
  };
  sdk::SharedPuller puller = asio::co_spawn(io, create(), asio::use_future).get();
  ASSERT_NE(puller, nullptr);
  auto pulling = asio::co_spawn(io, puller->start(), asio::use_future);
  auto sub = waiting.get();
  ASSERT_NE(sub, nullptr);
  std::size_t video = 0;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    for (;;) {
      auto v = sub->read_video();
      if (!v || !*v) break;
      ++video;
    }
    while (sub->read_audio()) {
    }
    // This wait is also the pause between two rounds of reading.
    if (pulling.wait_for(20ms) == std::future_status::ready) break;
  }
  ASSERT_EQ(pulling.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(pulling.get());
  // Frames can arrive between the last round of reading and the end of the pull. Without this
  // second pass the count could fall short of 300.
  for (;;) {
    auto v = sub->read_video();
    if (!v || !*v) break;
    ++video;
  }
  // 12 s at 25 frames a second: the last frame too, which the demuxer holds until the end.
  EXPECT_EQ(video, 300u);
  EXPECT_FALSE(puller->is_running());

  mgr->unsubscribe("live/whole", *sub);
  token.cancel();
  mgr->shutdown();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ostrivel::plugin
