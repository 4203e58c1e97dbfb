#pragma once
// ICE over libnice. libnice runs on a GLib main loop; each process has one such loop on a thread
// of its own, and everything an agent reports is handed over to the Asio executor of its owner,
// so the callers never run on the GLib thread and never need its locks.
#include <boost/asio/any_io_executor.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "transport/sdp.hpp"
#include "webrtc/error.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSocket GSocket;

namespace plugin_webrtc::transport {

class GlibLoop {
 public:
  // The process's loop thread, started on first use and stopped when the last user lets go.
  static std::shared_ptr<GlibLoop> shared();
  // One of a few loop threads, taken in turn, so that the sockets of many peers are not all
  // read on one thread; each is started on first use and stopped when its last user lets go.
  static std::shared_ptr<GlibLoop> pooled();
  // How many loops pooled() spreads over: half the machine's threads, 1 to 8.
  static std::size_t pool_size();
  GlibLoop();
  ~GlibLoop();
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;
  GMainContext* context() const { return ctx_; }
  // Runs f on the loop thread (at once when called from it).
  void invoke(std::function<void()> f);
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

enum class IceState : std::uint8_t { New, Gathering, Connecting, Connected, Ready, Failed, Closed, Disconnected };
std::string_view to_string(IceState s);

// A STUN or TURN server as the agent takes it: a numeric address.
struct IceServerAddress {
  enum class Kind : std::uint8_t { Stun, Turn };
  enum class Transport : std::uint8_t { Udp, Tcp, Tls };
  Kind kind = Kind::Stun;
  Transport transport = Transport::Udp;
  std::string host;  // as written in the URL (a name or an address)
  std::uint16_t port = 0;
  friend bool operator==(const IceServerAddress&, const IceServerAddress&) = default;
};
// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port]" (IPv6 in
// brackets); the default ports are 3478 and 5349 (turns). Nothing for other schemes.
std::optional<IceServerAddress> parse_ice_server_url(std::string_view url);

struct IceRelay {
  IceServerAddress server;  // host resolved to a numeric address
  std::string username;
  std::string credential;
};

struct IceOptions {
  bool controlling = false;  // the answerer of a WHIP/WHEP offer is controlled
  // Addresses to gather host candidates on; empty: every interface libnice finds.
  std::vector<std::string> local_addresses;
  std::uint16_t min_port = 0, max_port = 0;  // 0: any
  // Server-reflexive candidates come from this STUN server (numeric address), relayed ones from
  // the TURN servers.
  std::optional<IceServerAddress> stun;
  std::vector<IceRelay> relays;
  // The agent's own consent checks (RFC 7675), which fail the component for good once one
  // check goes unanswered for 10 s after the last answer. For a connection that carries only
  // data channels they are how a vanished peer is noticed; one with media judges its peer by
  // the media and RTCP that arrive, and recovers from a drop the checks would end it for.
  bool consent_freshness = true;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  static ostrivel::Result<std::shared_ptr<IceAgent>, WebRtcError> create(std::shared_ptr<GlibLoop> loop,
                                                                         boost::asio::any_io_executor executor,
                                                                         const IceOptions& options);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  IceCredentials local_credentials() const { return local_; }
  // Gathers host candidates; `done` runs on the executor with the local candidates.
  ostrivel::Result<void, WebRtcError> gather(std::function<void(std::vector<SdpCandidate>)> done);
  // The local candidates found so far (gathering may still be running).
  std::vector<SdpCandidate> local_candidates() const;
  ostrivel::Result<void, WebRtcError> set_remote_credentials(const IceCredentials& c);
  // Every remote candidate costs the agent checks sent to the address it names, so a peer gets as
  // many as an offer may list, whether they come in the offer or trickled one by one.
  static constexpr std::size_t kMaxRemoteCandidates = SdpLimits::kMaxCandidatesPerMedia;
  ostrivel::Result<void, WebRtcError> add_remote_candidate(const SdpCandidate& c);
  // Sends one datagram on the selected pair; false before a pair is selected.
  bool send(std::string_view datagram);
  // Sends datagrams on the selected pair in order; false when none went. Where the pair is a
  // plain UDP one (no relay), they leave in one system call from the calling thread, not one
  // call through the agent each (for a single datagram too, which skips the agent's lock); that route is safe against close() and a new pair on other
  // threads. Other pairs go through send(), under the same rules as it.
  bool send_batch(std::span<const std::string> datagrams);
  // Whether send_batch has the selected pair's socket to itself (false before a pair, after
  // close, and on a relayed pair).
  bool has_direct_route() const;
  // Both run on the executor.
  void on_receive(std::function<void(std::string_view)> cb) { recv_cb_ = std::move(cb); }
  void on_state(std::function<void(IceState)> cb) { state_cb_ = std::move(cb); }
  // Stops the agent and releases its sockets; idempotent. No callback runs afterwards.
  void close();

 private:
  IceAgent(std::shared_ptr<GlibLoop> loop, boost::asio::any_io_executor ex) : loop_(std::move(loop)), ex_(std::move(ex)) {}
  static void on_gathering_done(NiceAgent*, unsigned stream, void* self);
  static void on_component_state(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void on_recv(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf, void* self);
  static void on_selected_pair(NiceAgent*, unsigned stream, unsigned component, NiceCandidate* local,
                               NiceCandidate* remote, void* self);
  void deliver_state(IceState s);

  std::shared_ptr<GlibLoop> loop_;
  boost::asio::any_io_executor ex_;
  NiceAgent* agent_ = nullptr;
  std::atomic<std::size_t> remote_candidates_{0};
  unsigned stream_ = 0;
  IceCredentials local_;
  std::function<void(std::vector<SdpCandidate>)> gather_cb_;
  std::function<void(std::string_view)> recv_cb_;
  std::function<void(IceState)> state_cb_;
  // Shared with the GLib-side callbacks so they can tell a closed agent from a live one.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<IceAgent> weak_self_;
  // The selected pair's socket (a reference of our own) and the peer's address, set on the loop
  // thread when a pair is selected and taken away by close() before the agent closes the
  // socket; a batch is sent holding the lock, so the descriptor cannot be closed under it.
  mutable std::mutex route_mu_;
  GSocket* route_socket_ = nullptr;
  sockaddr_storage route_to_{};
  socklen_t route_len_ = 0;
  bool route_closed_ = false;
};

}  // namespace plugin_webrtc::transport
