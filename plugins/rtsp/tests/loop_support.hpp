/*
 * Runs the RTSP plugin, and on request the RTMP one, on three background threads behind a blocking
 * interface for the test thread. The Loop constructor fills a JsonConfig, initialises and starts
 * the plugins through run_sync, and its destructor stops them in the opposite direction: plugins
 * first, then the io_context, then the threads. run_sync waits for a coroutine that those threads
 * execute, so it works only while they are running. FakeWork can be passed to Loop to observe the
 * child tasks requested from it. Peer is independent of all this: it owns its io_context and does
 * blocking reads and writes on the caller's thread.
 */
#pragma once
// A running RTSP server (and, when asked, an RTMP server) over a real stream manager, for tests
// that speak to it through sockets or pull from it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "config/loader.hpp"
#include "manager/stream/stream_manager.hpp"
#include "rtmp/plugin.hpp"
#include "rtsp/plugin.hpp"
#include "sdk/task/work_handle.hpp"

namespace rtsp_test {

namespace asio = boost::asio;
namespace ms = ostrivel::manager::stream;
using namespace std::chrono_literals;

class JsonConfig final : public ostrivel::config::ConfigLoader {
 public:
  // Read without a lock by get_plugin_config_json, so fill it before a plugin gets the object.
  std::map<std::string, nlohmann::json> sections;
  std::type_index type_identity() const override { return typeid(JsonConfig); }
  std::optional<nlohmann::json> config_document() const override { return std::nullopt; }
  std::optional<nlohmann::json> get_plugin_config_json(std::string_view p) const override {
    auto it = sections.find(std::string(p));
    if (it == sections.end()) return std::nullopt;
    return it->second;
  }
  ostrivel::Result<void, ostrivel::codec::MediaError> register_default_config(std::string_view,
                                                                               std::string_view) override {
    return {};
  }
  bool is_plugin_enabled(std::string_view) const override { return true; }
  ostrivel::config::CorsSettings cors_settings() const override { return {}; }
  // The any holds a plain JsonConfig pointer: it owns nothing, and a cast must name exactly that
  // pointer type.
  std::any as_any() override { return this; }
};

// Blocks the caller until the coroutine ends; an exception thrown inside it comes out of get().
// Calling it from the only thread that runs the context would wait forever. T cannot be void,
// because the result travels in an optional.
template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> a) {
  // The completion carries a value beside the exception pointer, even when the coroutine throws.
  // An empty optional fills that place, so T needs no default constructor.
  auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  return *asio::co_spawn(io, wrap(std::move(a)), asio::use_future).get();
}

// A task tree of one level that remembers every child it made.
class FakeWork final : public ostrivel::sdk::WorkHandle {
 public:
  // Shared by the list in FakeWork and the Child handle, so a test can still inspect a node after
  // the handle is destroyed.
  struct Node {
    std::string name;
    std::uint64_t id = 0;
    ostrivel::async::CancellationToken token;
    std::atomic<bool> started{false};
  };
  class Child final : public ostrivel::sdk::ChildTaskHandle {
   public:
    explicit Child(std::shared_ptr<Node> n) : n_(std::move(n)) {}
    std::type_index type_id() const override { return typeid(Child); }
    void mark_started() override { n_->started = true; }
    // Only signals the token; it does not wait for the task to finish.
    void stop() override { n_->token.cancel(); }
    std::uint64_t id() const override { return n_->id; }
    ostrivel::async::CancellationToken cancellation_token() const override { return n_->token; }
    void* as_any() override { return this; }

   private:
    std::shared_ptr<Node> n_;
  };

  std::type_index type_id() const override { return typeid(FakeWork); }
  void start() override {}
  // The coroutine is dropped without being started, so work handed over here never runs.
  void spawn(std::string, asio::awaitable<void>) override {}
  void* as_any() override { return this; }
  std::unique_ptr<ostrivel::sdk::ChildTaskHandle> create_child(std::string name, std::source_location) override {
    auto n = std::make_shared<Node>();
    n->name = std::move(name);
    std::lock_guard lock(mu_);
    // Ids count from 1: the third child gets 3. They stay unique because nodes are never erased
    // and the size is read under the same lock as the push.
    n->id = nodes_.size() + 1;
    nodes_.push_back(n);
    return std::make_unique<Child>(n);
  }
  // Keeping the node lets find() see children that were already removed.
  void remove_child(std::uint64_t) override {}
  std::shared_ptr<ostrivel::sdk::TaskHandle> task() override { return nullptr; }

  // With several children of one name the oldest is returned; null when there is none.
  std::shared_ptr<Node> find(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& n : nodes_)
      if (n->name == name) return n;
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

// Settings of the server under test beyond its time-out.
struct LoopSettings {
  uint32_t session_timeout_secs = 60;
  nlohmann::json rtsp;  // more keys of the "rtsp" section
  // Empty leaves the plugin's own value in place.
  std::optional<std::chrono::milliseconds> first_request_timeout;
};

struct Loop {
  asio::io_context io;
  // Without it the threads could return from run() before the first coroutine is posted.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<ms::StreamManager> mgr;
  std::shared_ptr<plugin_rtsp::RtspPlugin> rtsp = std::make_shared<plugin_rtsp::RtspPlugin>();
  std::shared_ptr<plugin_rtmp::RtmpPlugin> rtmp;
  ostrivel::async::CancellationToken token;
  uint16_t port = 0;

  // An rtmp_port of 0 means that no RTMP plugin is created, not that a free port is chosen.
  explicit Loop(uint32_t session_timeout_secs = 60, uint16_t rtmp_port = 0,
                std::shared_ptr<ostrivel::sdk::WorkHandle> work = nullptr)
      : Loop(LoopSettings{session_timeout_secs, {}, {}}, rtmp_port, std::move(work)) {}
  explicit Loop(const LoopSettings& settings, uint16_t rtmp_port = 0,
                std::shared_ptr<ostrivel::sdk::WorkHandle> work = nullptr) {
    const uint32_t session_timeout_secs = settings.session_timeout_secs;
    ms::StreamManagerConfig cfg;
    cfg.publish_defaults = ms::publish_settings_from(0, 10000, 0, 10, 256, 64, 0);
    cfg.delay_close_time = 0s;
    mgr = ms::StreamManager::create(cfg, io.get_executor(), nullptr, false);
    // The threads must be running before the first run_sync below, which would otherwise never
    // complete.
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    auto conf = std::make_shared<JsonConfig>();
    // Port 0 lets the system choose a free port; bound_port() gives the real one after start.
    conf->sections["rtsp"] = {{"tcp", {{"listen_addr", "127.0.0.1:0"}}},
                              {"session_timeout_secs", session_timeout_secs}};
    conf->sections["rtmp"] = {{"tcp", {{"listen_addr", "127.0.0.1:" + std::to_string(rtmp_port)}}}};
    // A key given here replaces the whole value: a "tcp" object would also discard the listen
    // address set above.
    if (settings.rtsp.is_object())
      for (const auto& [k, v] : settings.rtsp.items()) conf->sections["rtsp"][k] = v;
    (void)run_sync(io, rtsp->init(mgr, conf));
    if (settings.first_request_timeout) {
      auto s = rtsp->settings();
      s.first_request_timeout = *settings.first_request_timeout;
      rtsp->set_settings(s);
    }
    if (work) rtsp->set_work(std::move(work));
    (void)run_sync(io, rtsp->start(token));
    port = rtsp->bound_port();
    if (rtmp_port != 0) {
      rtmp = std::make_shared<plugin_rtmp::RtmpPlugin>();
      (void)run_sync(io, rtmp->init(mgr, conf));
      (void)run_sync(io, rtmp->start(token));
    }
  }
  // The plugins' stop coroutines need the loop threads, so they must finish before io.stop(). The
  // pause leaves handlers 100 ms to wind down after that.
  ~Loop() {
    token.cancel();
    (void)run_sync(io, rtsp->stop());
    if (rtmp) (void)run_sync(io, rtmp->stop());
    std::this_thread::sleep_for(100ms);
    guard.reset();
    // Makes run() return even if operations are still pending; releasing the guard alone would
    // wait for them.
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// A blocking client connection with a receive time-out.
struct Peer {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit Peer(uint16_t port, int timeout_ms = 3000) {
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // timeval wants seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& text) { asio::write(s, asio::buffer(text)); }
  // One reply head (and its body when Content-Length says so); empty on close or time-out.
  std::string reply() {
    std::string out;
    char c;
    boost::system::error_code ec;
    // Reading single bytes stops exactly after the blank line, so the body or the next reply stays
    // in the socket.
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (s.read_some(asio::buffer(&c, 1), ec) != 1) return out;
      out += c;
    }
    auto p = out.find("Content-Length: ");
    if (p != std::string::npos) {
      // 16 is the length of the searched text including its space; stoul stops at the carriage
      // return. The search needs this exact spelling of the name.
      std::size_t n = std::stoul(out.substr(p + 16));
      std::string body(n, '\0');
      asio::read(s, asio::buffer(body), ec);
      out += body;
    }
    return out;
  }
  // Whether the server closed the connection within the time-out.
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(&c, 1), ec);
    // Only an orderly close counts. A received byte, which is consumed here, or a reset gives
    // false.
    return n == 0 && ec == asio::error::eof;
  }
};

}  // namespace rtsp_test
