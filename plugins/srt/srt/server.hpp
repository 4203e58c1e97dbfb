#pragma once
// The SRT listener. One thread waits on libsrt's epoll for the listener and every connection:
// it admits callers (stream id, path and authentication are checked before the handshake
// completes, so a refused caller is rejected rather than dropped), feeds the MPEG-TS of
// publishers into their streams, and notices callers that leave. Players run as coroutines on
// the event loop and send from there. stop() ends the thread and closes every socket.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "base/result.hpp"
#include "sdk/services/stream_manager.hpp"
#include "srt/fanout.hpp"
#include "srt/stream_id.hpp"

namespace plugin_srt {

class SrtFeed;

struct SrtListenSettings {
  std::string address;  // "0.0.0.0:6000", "[::]:6000"
  std::optional<std::string> passphrase;
  std::uint32_t latency_ms = 120;
};

// ":6000" -> 0.0.0.0:6000; IPv4 "a.b.c.d:port" or "[v6]:port"; no host names.
std::optional<std::string> complete_listen_addr(const std::string& text);

class SrtServer : public std::enable_shared_from_this<SrtServer> {
 public:
  SrtServer(std::shared_ptr<ostrivel::sdk::StreamManager> manager, boost::asio::any_io_executor ex,
            ostrivel::async::CancellationToken token);
  ~SrtServer();

  // Binds and starts the thread; the error names what failed ("Address already in use").
  ostrivel::Result<void, std::string> start(const SrtListenSettings& settings);
  void stop();
  std::uint16_t bound_port() const { return port_; }

  // For the feeds: sends one live message; false once the socket is gone or cannot keep up.
  static bool send(int sock, std::span<const std::uint8_t> message);
  // A player session ended: the socket is closed by the thread.
  void release(int sock);
  // The stream's shared TS feed with the player attached (a new feed when none runs).
  std::shared_ptr<SrtFeed> join_feed(const std::string& path, const std::shared_ptr<SrtFanout::Player>& player);

  // Called by libsrt for every connection request (on its own thread).
  int on_request(int ns, const char* stream_id);

 private:
  struct Connection;
  void loop();
  void accept_one();
  void readable(const std::shared_ptr<Connection>& c);
  void close(std::shared_ptr<Connection> c, const char* why);  // by value: it erases the map entry

  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  boost::asio::any_io_executor ex_;
  ostrivel::async::CancellationToken token_;
  int listener_ = -1;
  int eid_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::map<int, std::shared_ptr<Connection>> connections_;  // the thread's own
  std::mutex release_mu_;
  std::vector<int> released_;
  std::mutex feeds_mu_;
  std::map<std::string, std::weak_ptr<SrtFeed>> feeds_;
};

}  // namespace plugin_srt
