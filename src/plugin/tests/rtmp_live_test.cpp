// The RTMP plugin against the real stream manager and task tree: sessions as tasks of the
// plugin's Work, and a pull from nginx's RTMP module through the puller factory.
#include <gtest/gtest.h>

#include "base/testing/peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "core/task/task.hpp"
#include "core/task/work.hpp"
#include "manager/stream/stream_manager.hpp"
#include "rtmp/factory.hpp"
#include "rtmp/plugin.hpp"

using namespace ostrivel;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Serves one JSON document to the plugin named "rtmp" and nothing to others, so the test needs no
// configuration on disk. Registering defaults reports success and drops the text.
class PluginConfig final : public config::ConfigLoader {
 public:
  explicit PluginConfig(nlohmann::json rtmp) : rtmp_(std::move(rtmp)) {}
  std::type_index type_identity() const override { return typeid(PluginConfig); }
  std::optional<nlohmann::json> config_document() const override { return std::nullopt; }
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view plugin) const override {
    if (plugin == "rtmp") return rtmp_;
    return std::nullopt;
  }
  Result<void, codec::MediaError> register_default_config(std::string_view, std::string_view) override { return {}; }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  config::CorsSettings cors_settings() const override { return {}; }
  // The std::any holds a PluginConfig pointer, not a copy, so a cast must name the pointer type
  // and the loader must outlive its use.
  std::any as_any() override { return this; }

 private:
  nlohmann::json rtmp_;
};

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for nginx to bind.
unsigned short free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Polls every 20 ms and asks once more after the deadline, so a condition that turns true during
// the last sleep still counts. The limit does not interrupt f: a slow predicate can run past it.
bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The name goes into a shell command unquoted, so pass a plain program name.
bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A child process run through the shell, stopped by its own PID.
class Child {
 public:
  // If exec fails, _exit ends the child without running the test process's exit handlers or
  // destructors in the copy. A failed fork leaves pid_ at -1, which stop() takes as nothing to do.
  explicit Child(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  void stop() {
    // Also guards the negated PID below: with -1 the signal would go to process 1, with 0 to the
    // test's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);  // its own process group: the shell and what it started
    int status = 0;
    // Allows 100 polls of 20 ms, about two seconds, for a normal exit.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    // If the loop has already reaped the child, waitpid now returns -1 rather than 0, so SIGKILL
    // goes only to a child that is still running.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Makes a second stop() a no-op, so the destructor may follow an explicit call.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The runtime, the stream manager and a started RTMP plugin with a Work of its own.
struct Server {
  // Declared first and so destroyed last, after the manager and plugin that run on its executor.
  asio::io_context io;
  // Without the guard, run() would return in the threads as soon as there was nothing queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<manager::stream::StreamManager> manager;
  std::shared_ptr<plugin_rtmp::RtmpPlugin> plugin = std::make_shared<plugin_rtmp::RtmpPlugin>();
  core::task::Work::Ptr work;
  async::CancellationToken token;

  Server() {
    // The threads must be running before the first run() below, which blocks until the runtime has
    // finished the operation.
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    core::task::set_runtime_executor(io.get_executor());
    manager = manager::stream::StreamManager::create({}, io.get_executor());
    manager->start();
    auto cfg = std::make_shared<PluginConfig>(nlohmann::json{{"tcp", {{"listen_addr", "127.0.0.1:0"}}}});
    EXPECT_TRUE(run(plugin->init(manager, cfg)).ok());
    work = core::task::Work::create("rtmp");
    core::task::Work::start(work);
    // Set before start(), so that the listener and its sessions appear under this Work, where
    // tasks() looks for them.
    plugin->set_work(work);
    EXPECT_TRUE(run(plugin->start(token)).ok());
  }
  ~Server() {
    token.cancel();
    // Stopping the plugin is itself a coroutine, so it has to finish while the threads still serve
    // io.
    EXPECT_TRUE(run(plugin->stop()).ok());
    manager->shutdown();
    guard.reset();
    io.stop();
    // A thread that is still joinable when destroyed terminates the process, so all are joined
    // before the vector goes.
    for (auto& t : threads) t.join();
  }
  // Runs `op` on the runtime; its result comes back through the future.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> op) {
    // Shared between this call and the coroutine, which may outlive it. If op throws, detached
    // discards the exception, and the dropped promise makes get() throw broken_promise instead of
    // waiting forever.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(
        io,
        [done, op = std::move(op)]() mutable -> asio::awaitable<void> {
          auto r = co_await std::move(op);
          done->set_value(std::move(r));
        },
        asio::detached);
    return result;
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    // Blocks the caller, so it belongs on the test thread and not on one of the runtime's own
    // threads.
    return spawn(std::move(op)).get();
  }
  unsigned short port() const { return plugin->bound_port(); }
  std::vector<core::task::Task::Ptr> tasks() const { return work->task_ptr()->children(); }
  // Returns the first child whose name begins with the prefix, or null, from the children as they
  // are at this moment.
  core::task::Task::Ptr task_named(const std::string& prefix) const {
    for (auto& t : tasks())
      if (t->name().starts_with(prefix)) return t;
    return nullptr;
  }
};

}  // namespace

TEST(RtmpLive, SessionsAreTasksOfThePluginAndStoppingOneEndsItsConnection) {
  Server s;
  ASSERT_TRUE(wait_until([&] { return s.task_named("TCPListener") != nullptr; }, 2s));

  asio::io_context ctx;
  asio::ip::tcp::socket client(ctx);
  client.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  const std::string name = "RTMP:127.0.0.1:" + std::to_string(client.local_endpoint().port());
  ASSERT_TRUE(wait_until([&] { return s.task_named(name) != nullptr; }, 2s)) << name;

  // Stopped from the tree, the session closes its connection and leaves the tree.
  core::task::Task::stop(s.task_named(name), std::string("operator"));
  timeval tv{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  // Zero means an orderly close with no bytes sent before it. If the session stayed open, the
  // five-second receive timeout would yield -1 and fail the check instead of hanging.
  EXPECT_EQ(::recv(client.native_handle(), &c, 1, 0), 0);
  // Polled, because the client may see the close before the task has left the tree.
  EXPECT_TRUE(wait_until([&] { return s.task_named(name) == nullptr; }, 2s));
  EXPECT_NE(s.task_named("TCPListener"), nullptr);

  // The listener still takes new connections.
  asio::ip::tcp::socket again(ctx);
  again.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  const std::string second = "RTMP:127.0.0.1:" + std::to_string(again.local_endpoint().port());
  EXPECT_TRUE(wait_until([&] { return s.task_named(second) != nullptr; }, 2s));
}

// The media travels from ffmpeg to nginx, through the puller into the stream manager, and out of
// the plugin's listener to ffprobe.
TEST(RtmpLive, PullFromNginxIntoALocalPathPlayAndStop) {
  if (!have("nginx") || !have("ffmpeg") || !have("ffprobe") ||
      !std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"))
    OSTRIVEL_SKIP_WITHOUT_PEER("needs nginx with its RTMP module, ffmpeg and ffprobe");
  Server s;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/ostrivel-nginx-rtmp.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // nginx does not create the directory of its error log.
  std::filesystem::create_directories(dir / "logs");
  const auto nginx_port = free_port();
  {
    // The enclosing block closes the stream, so the configuration is on disk before nginx reads
    // it.
    std::ofstream conf(dir / "nginx.conf");
    // With no daemon and no master process, nginx stays the one foreground process that Child
    // signals and reaps.
    conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs/error.log").string() << ";\n"
         << "events { worker_connections 64; }\n"
         << "rtmp { server { listen 127.0.0.1:" << nginx_port << "; application live { live on; } } }\n";
  }
  Child nginx("exec nginx -p " + dir.string() + " -c " + (dir / "nginx.conf").string() + " 2>" +
              (dir / "logs/stderr.log").string());
  const std::string source = "rtmp://127.0.0.1:" + std::to_string(nginx_port) + "/live/src";
  ASSERT_TRUE(wait_until(
      [&] {
        asio::io_context c;
        asio::ip::tcp::socket sock(c);
        boost::system::error_code ec;
        sock.connect({asio::ip::make_address("127.0.0.1"), nginx_port}, ec);
        return !ec;
      },
      5s));
  // -re paces the endless test sources at real time, and -g 25 at 25 frames a second gives a
  // keyframe each second for players that join late.
  Child publisher("exec ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                  "sine=frequency=440:sample_rate=44100 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 "
                  "-c:a aac -f flv " + source);

  plugin_rtmp::RtmpPullerFactory factory;
  ASSERT_TRUE(factory.supports(source));
  const std::string local = "pulled/nginx";
  // The source appears once ffmpeg has connected; until then a pull ends at once.
  sdk::SharedPuller puller;
  std::shared_future<Result<void, codec::MediaError>> pulled;
  // A new puller is made per attempt, and puller and pulled keep the last one. If each inner wait
  // uses its three seconds, five attempts begin within the 15 and wait_until's closing call makes
  // a sixth.
  ASSERT_TRUE(wait_until(
      [&] {
        auto made = s.run(factory.create(source, local, nlohmann::json::object(), s.manager, s.token));
        if (!made) return false;
        puller = *made;
        // Spawned rather than run, because start() does not complete until the pull ends.
        pulled = s.spawn(puller->start()).share();
        return wait_until([&] { return s.manager->find_publisher(local) != nullptr; }, 3s);
      },
      15s));
  EXPECT_TRUE(puller->is_running());
  EXPECT_EQ(puller->stream_path(), local);

  // The pulled stream plays from our own RTMP listener, once its first frames are in.
  std::this_thread::sleep_for(1500ms);
  // Error output is merged into the result, so a failed check below prints ffprobe's own message.
  const std::string probe = "ffprobe -v error -rw_timeout 10000000 -show_entries stream=codec_name -of csv=p=0 "
                            "rtmp://127.0.0.1:" + std::to_string(s.port()) + "/" + local + " 2>&1";
  std::string out;
  // Tries up to three times, until one run reports both codecs.
  for (int attempt = 0; attempt < 3 && (out.find("h264") == std::string::npos || out.find("aac") == std::string::npos);
       ++attempt) {
    // Cleared so that two partial runs cannot add up to a pass.
    out.clear();
    if (FILE* p = ::popen(probe.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
  }
  EXPECT_NE(out.find("h264"), std::string::npos) << out;
  EXPECT_NE(out.find("aac"), std::string::npos) << out;

  // Stopped, the pull ends and the local stream is unpublished.
  ASSERT_TRUE(puller->stop().ok());
  // The future becomes ready when the start() coroutine returns, so is_running() is read after the
  // pull has really ended.
  ASSERT_EQ(pulled.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(puller->is_running());
  EXPECT_TRUE(wait_until([&] { return s.manager->find_publisher(local) == nullptr; }, 5s));
  // Either outcome is accepted: the path remains with a waiting publisher, or the stream is gone
  // altogether.
  EXPECT_TRUE(s.manager->waiting_publisher(local).has_value() || !s.manager->has_stream(local));

  // Both processes end before the directory is removed, since nginx keeps its logs there.
  publisher.stop();
  nginx.stop();
  std::filesystem::remove_all(dir);
}
