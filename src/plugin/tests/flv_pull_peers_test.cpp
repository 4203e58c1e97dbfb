// A recorded FLV file, served by a small Python HTTP server (plain and chunked), pulled with the
// start-up's "http-flv" puller into the real stream manager, and probed by ffprobe over the RTMP
// plugin. Skipped where ffmpeg, ffprobe or python3 are missing.
#include <gtest/gtest.h>

#include "base/testing/peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <typeindex>

#include <fmt/core.h>

#include "config/loader.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/tests/test_support.hpp"
#include "plugin/builtin.hpp"
#include "rtmp/plugin.hpp"

// Handed to posix_spawnp so that the Python server gets the environment of the test.
extern char** environ;

namespace ostrivel::plugin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell's "command -v" exits with 0 when it finds the tool, and its output is discarded.
bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// Binding to port 0 lets the system pick a number. The acceptor closes on return, which frees that
// number for the RTMP plugin to listen on.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Collects the command's standard output. The exit status is dropped and a failed popen gives an
// empty string, so callers have to judge by the text.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Configuration with settings for the "rtmp" plugin and none for others, so the plugin under test
// listens on the loopback port the test chose.
class RtmpOnlyConfig final : public config::ConfigLoader {
 public:
  explicit RtmpOnlyConfig(std::uint16_t port) : port_(port) {}
  std::type_index type_identity() const override { return typeid(RtmpOnlyConfig); }
  std::optional<nlohmann::json> config_document() const override { return std::nullopt; }
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view plugin) const override {
    if (plugin != "rtmp") return std::nullopt;
    return nlohmann::json{{"tcp", {{"listen_addr", fmt::format("127.0.0.1:{}", port_)}}}};
  }
  Result<void, codec::MediaError> register_default_config(std::string_view, std::string_view) override { return {}; }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  config::CorsSettings cors_settings() const override { return {}; }
  // The any holds a pointer to this object, so a cast has to ask for RtmpOnlyConfig* and the
  // object must outlive the result.
  std::any as_any() override { return this; }

 private:
  std::uint16_t port_;
};

// Serves files of a folder, paced so that a pull lasts a few seconds; "/chunked/<name>" with
// chunked transfer encoding, "/<name>" with a Content-Length.
constexpr const char* kServer = R"PY(
import http.server, os, socketserver, sys, time
root, port_file = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        chunked = self.path.startswith("/chunked/")
        data = open(os.path.join(root, os.path.basename(self.path)), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "video/x-flv")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        step = max(4096, len(data) // 80)
        try:
            for i in range(0, len(data), step):
                part = data[i:i + step]
                self.wfile.write((b"%x\r\n" % len(part) + part + b"\r\n") if chunked else part)
                self.wfile.flush()
                time.sleep(0.1)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
    def log_message(self, *args):
        pass
socketserver.ThreadingTCPServer.daemon_threads = True
srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), H)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
)PY";

// Owns the temporary folder and the server process. Cleaning up in the destructor covers the early
// returns of failed ASSERTs as well.
struct Peers {
  fs::path dir;
  pid_t server = -1;
  std::uint16_t http_port = 0;
  ~Peers() {
    // The initial -1 means that no server was started. It must not reach kill, where -1 addresses
    // every process the user may signal.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(FlvPullPeers, RecordedFileServedOverHttpPlaysOverRtmp) {
  if (!have("ffmpeg") || !have("ffprobe") || !have("python3")) OSTRIVEL_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or python3 missing");
  Peers peers;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/flv-pull-peers.XXXXXX";
  peers.dir = mkdtemp(tmpl);
  const std::string flv = (peers.dir / "src.flv").string();
  // Eight seconds at 25 frames a second make 200 frames, with a keyframe at least every 25. A
  // player that joins in the middle therefore waits about one second of video at most.
  ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                    "sine=frequency=440:sample_rate=44100 -t 8 -c:v libx264 -preset ultrafast -g 25 "
                                    "-pix_fmt yuv420p -c:a aac -b:a 64k -f flv {}",
                                    flv)
                            .c_str()),
            0);
  {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(peers.dir / "server.py") << kServer;
    const std::string script = (peers.dir / "server.py").string(), port_file = (peers.dir / "port").string();
    const std::string root = peers.dir.string();
    // The array borrows its text from the strings above, which must live until the spawn call
    // returns.
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>(root.c_str()),
                    const_cast<char*>(port_file.c_str()), nullptr};
    ASSERT_EQ(posix_spawnp(&peers.server, "python3", nullptr, nullptr, argv, environ), 0);
    // The script writes the port to a temporary file and renames it, so once this file exists its
    // content is complete. The wait lasts up to 100 times 50 ms, about 5 s; after that the port
    // stays 0 and the check below fails.
    for (int i = 0; i < 100 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(port_file);
    in >> peers.http_port;
    ASSERT_NE(peers.http_port, 0);
  }

  mtest::Env env;
  // Without the guard, run() could return at once because no coroutine has been spawned yet.
  auto guard = asio::make_work_guard(env.io);
  std::thread runner([&] { env.io.run(); });
  const std::uint16_t rtmp_port = free_port();
  auto rtmp = std::make_shared<plugin_rtmp::RtmpPlugin>();
  async::CancellationToken token;
  manager::ServiceRegistry registry;
  register_builtin_puller_factories(registry);
  auto factory = registry.get_puller_factory("http-flv");
  ASSERT_NE(factory, nullptr);

  // Both vectors get their full size first, because the coroutines write to their slots by index
  // and the slots must not move.
  std::vector<sdk::SharedPuller> pullers(2);
  std::vector<std::optional<Result<void, codec::MediaError>>> results(2);
  asio::co_spawn(
      env.io,
      [&]() -> asio::awaitable<void> {
        (void)co_await rtmp->init(env.mgr, std::make_shared<RtmpOnlyConfig>(rtmp_port));
        // The RTMP plugin starts before the pulls, since ffprobe reads the pulled streams back
        // through it.
        auto started = co_await rtmp->start(token);
        EXPECT_TRUE(started.ok());
        for (int i = 0; i < 2; ++i) {
          // Round 0 asks for "/src.flv" and publishes "live/pulled"; round 1 asks for
          // "/chunked/src.flv" and publishes "live/pulled_chunked".
          const auto url = fmt::format("http://127.0.0.1:{}/{}src.flv", peers.http_port, i ? "chunked/" : "");
          auto created = co_await factory->create(url, i ? "live/pulled_chunked" : "live/pulled", nlohmann::json::object(),
                                                  env.mgr, token);
          pullers[i] = *created;
          // start() runs as long as the pull does, so it gets a coroutine of its own; awaiting it
          // here would hold back the second pull. The index is captured by value because the loop
          // goes on changing it.
          asio::co_spawn(
              env.io, [&, i]() -> asio::awaitable<void> { results[i] = co_await pullers[i]->start(); },
              asio::detached);
        }
      },
      asio::detached);

  for (const char* path : {"live/pulled", "live/pulled_chunked"}) {
    for (int i = 0; i < 100 && !env.mgr->has_stream(path); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(env.mgr->has_stream(path)) << path;
    // The timeout ends an ffprobe that hangs. "csv=p=0" leaves out the section names, so the video
    // line begins directly with the codec: "h264,320,240".
    const std::string probe = run(fmt::format(
        "timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 rtmp://127.0.0.1:{}/{}",
        rtmp_port, path));
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << path << ": " << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << path << ": " << probe;
  }

  for (auto& p : pullers)
    if (p) (void)p->stop();
  // A result appears when its start() returns, so this waits up to about 5 s for both pulls to end
  // after the stop.
  for (int i = 0; i < 100 && !(results[0] && results[1]); ++i) std::this_thread::sleep_for(50ms);
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    // A pull that was asked to stop has to end as a success, not as an error.
    EXPECT_TRUE(r->ok()) << r->error().to_string();
  }
  // Cancelled after the results are in: the pullers share this token, and an earlier cancel could
  // end them in place of stop().
  token.cancel();
  // Empty means that the plugin has not answered yet, which the wait below must tell apart from a
  // failed stop. If it is still empty at the end, it counts as a failure.
  std::optional<bool> stopped;
  asio::co_spawn(
      env.io, [&]() -> asio::awaitable<void> {
        auto r = co_await rtmp->stop();
        stopped = r.ok();
      }, asio::detached);
  for (int i = 0; i < 100 && !stopped; ++i) std::this_thread::sleep_for(50ms);
  guard.reset();
  // Stopping the context makes run() return even if work is left. The join then has to come before
  // the locals go, as the thread still uses env.
  env.io.stop();
  runner.join();
  EXPECT_TRUE(stopped.value_or(false));
}

}  // namespace
}  // namespace ostrivel::plugin
