#pragma once
// The SRT listener. No libsrt epoll is waited on: libsrt wakes every epoll waiter on each
// acknowledgement of every connection (and polls them every 10 ms), which at a hundred players
// is thousands of wake-ups a second for nothing.
//  - While nobody uses SRT, only our own UDP socket is bound and one thread sleeps on it (and on
//    a wake-up descriptor) without a timeout; libsrt runs no receive thread at all. The first
//    datagram opens the SRT listener on that same socket, so the caller's handshake is answered
//    by libsrt; after kIdleAfter without a connection the listener is closed again.
//  - An accepting thread blocks in srt_accept. Callers are admitted in the listen callback
//    (stream id, path, authentication and the connection cap are checked before the handshake
//    completes, so a refused caller is rejected rather than dropped, and costs no buffers; see
//    srt/admission.hpp for the callers whose handshake fails after it).
//  - Each publisher has a thread blocking in srt_recvmsg, feeding its MPEG-TS into the stream; a
//    publisher that sends no media by its deadline, or stops sending it, is closed.
//  - At max_connections a caller's place comes from the address holding the most (more than the
//    caller's will): its oldest connection that keeps no media going, a publisher under the floor
//    rate (sdk/network/earned_places.hpp) or a player that does not take what it is sent. A caller that
//    sends nothing at all (no keep-alive either) is broken off by libsrt after 5 s.
//  - Players run as coroutines on the event loop and send from there (srt/feed.hpp); callers
//    that left are noticed by a failed send, or by a check once a second.
// stop() ends the threads and closes every socket.
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/notify.hpp"
#include "base/log_repeats.hpp"
#include "base/result.hpp"
#include "sdk/network/earned_places.hpp"
#include "sdk/services/stream_manager.hpp"
#include "srt/admission.hpp"
#include "srt/fanout.hpp"
#include "srt/stream_id.hpp"

namespace plugin_srt {

class SrtFeed;

struct SrtListenSettings {
  std::string address;  // "0.0.0.0:6000", "[::]:6000"
  std::optional<std::string> passphrase;
  std::uint32_t latency_ms = 120;
  std::uint64_t expected_bytes_per_second = 0;  // a stream's rate at most, for the buffers (0: 20 Mbit/s)
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_address = 0;  // 0: a tenth of max_connections
  std::chrono::milliseconds first_data_timeout{10000};  // a publisher's first media
  std::chrono::milliseconds idle_timeout{30000};        // a publisher's media since its last
};

// How long the SRT listener stays open without any connection.
inline constexpr std::chrono::seconds kIdleAfter{15};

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

  // Called by libsrt for every connection request (on its own thread); `peer`: the caller's address.
  int on_request(int ns, const sockaddr* peer, const char* stream_id);
  // Whether the SRT listener is open (for the tests).
  bool listening() const { return listening_.load(); }

 private:
  struct Connection;
  struct Reader {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  // Applies the listener's options; the error names what failed.
  std::optional<std::string> configure(int sock) const;
  void loop();
  bool open_listener();
  void close_listener();
  void accept_loop(int listener);
  void accept_one(int ns, const std::string& caller);
  void read_loop(std::shared_ptr<Connection> c, Reader* r);
  void check_players();
  void close_player(const std::shared_ptr<Connection>& c);
  // An accepted connection from `caller` ended: its place in the cap and in its address's share.
  void closed(const std::string& caller);
  void wake();

  std::shared_ptr<ostrivel::sdk::StreamManager> manager_;
  boost::asio::any_io_executor ex_;
  ostrivel::async::CancellationToken token_;
  SrtListenSettings settings_;
  int udp_ = -1;   // bound in start(), ours until stop()
  int wake_ = -1;  // eventfd: stop, released players
  int listener_ = -1;
  std::atomic<bool> listening_{false};
  std::atomic<std::int64_t> last_request_{0};
  // Accepted connections not yet closed: read by the listen callback, which must not take mu_
  // (libsrt may hold its own locks there, which the thread takes under mu_ in check_players).
  std::atomic<std::size_t> open_{0};  // steady clock, of the latest connection request
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::thread acceptor_;
  std::mutex mu_;  // connections_ and readers_
  std::map<int, std::shared_ptr<Connection>> connections_;
  std::list<Reader> readers_;
  std::mutex release_mu_;
  std::vector<int> released_;
  std::mutex feeds_mu_;
  std::map<std::string, std::weak_ptr<SrtFeed>> feeds_;
  ostrivel::RepeatLog::Keyed refusals_;
  std::unique_ptr<SrtAdmission> admission_;  // made by start(), from the settings
  // The places at the cap, by what their holders do; made by start().
  std::unique_ptr<ostrivel::sdk::network::EarnedPlaces> places_;
};

}  // namespace plugin_srt
