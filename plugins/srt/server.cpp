#include "srt/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <cstring>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "sdk/plugin/stopping.hpp"
#include "codec/ts_demux.hpp"
#include "sdk/media/publisher_handle.hpp"
#include "sdk/network/source_key.hpp"
#include "sdk/network/bind.hpp"
#include "sdk/media/ts_publish.hpp"
#include "sdk/util/stream_path.hpp"
#include "srt/buffers.hpp"
#include "srt/drop_request_filter.hpp"
#include "srt/feed.hpp"
#include "srt/libsrt_log.hpp"
#include "srt/sender.hpp"

namespace plugin_srt {
namespace {
// libsrt's largest overhead: a player is sent at most twice the stream's rate.
constexpr int kPlayerOverheadPercent = 100;

const ostrivel::Logger log{"plugin_srt::plugin"};

std::string last_error() { return srt_getlasterror_str(); }

// The longest stream id SRT carries; libsrt hands it out only into room for its terminating zero.
constexpr std::size_t kMaxStreamId = 512;
// One line per refused caller and reason while it keeps calling (RepeatLog::Keyed).
constexpr std::size_t kRefusalLogCap = 1024;
constexpr std::chrono::seconds kRefusalQuiet{60};
constexpr int kPeerIdleMs = 5000;
// A player takes its media while less than this of it waits unacknowledged; each check that finds
// it so keeps its place for kPlayerKept.
constexpr std::chrono::milliseconds kTakenWithin{2000};
constexpr std::chrono::seconds kPlayerKept{10};

int request_hook(void* opaque, SRTSOCKET ns, int, const struct sockaddr* peer, const char* stream_id) {
  return static_cast<SrtServer*>(opaque)->on_request(ns, peer, stream_id);
}

// The caller's address without its port: a caller that calls again comes from a new port.
std::string caller_address(const sockaddr* peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer && peer->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text, sizeof text);
  else if (peer && peer->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, text, sizeof text);
  return text;
}

bool parse_endpoint(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long p = std::stoul(port);
  if (p > 65535) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (text[0] != '[' && ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (text[0] == '[' && ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> complete_listen_addr(const std::string& text) {
  // Read as every other listener reads its address; a name is resolved to the address it gives.
  auto ep = ostrivel::sdk::network::read_listen_addr(text);
  if (!ep) return std::nullopt;
  const auto& a = ep->address();
  std::string t = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep->port())
                            : a.to_string() + ":" + std::to_string(ep->port());
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parse_endpoint(t, ss, len)) return std::nullopt;
  return t;
}

struct SrtServer::Connection {
  int sock = -1;
  std::string caller;  // the address, without its port
  SrtStreamId id;
  ostrivel::async::CancellationToken cancel;
  // Publishers only: the stream and the TS reader feeding it, both touched by the thread alone.
  ostrivel::sdk::SharedPublisherHandle publisher;
  std::optional<ostrivel::sdk::TsPublishBridge> bridge;  // its reader thread's own
  bool publishing = false;  // set before the connection is listed
  ostrivel::codec::ts::TsReceiver receiver;
  // Its place at the cap, kept by what it does: a publisher by its media, a player by the media
  // it takes. Set to give way: its own thread ends it.
  std::shared_ptr<ostrivel::sdk::network::EarnedPlaces::Place> place;
  std::atomic<bool> give_way{false};
  std::uint64_t sent_before = 0;  // a player's bytes sent at the last check (the loop thread's)
};

SrtServer::SrtServer(std::shared_ptr<ostrivel::sdk::StreamManager> manager, boost::asio::any_io_executor ex,
                     ostrivel::async::CancellationToken token)
    : manager_(std::move(manager)),
      ex_(std::move(ex)),
      token_(std::move(token)),
      refusals_(kRefusalLogCap, kRefusalQuiet) {}

SrtServer::~SrtServer() {
  stop();
  if (wake_ >= 0) ::close(wake_);  // only now: players may still release their sockets after stop()
}

std::optional<std::string> SrtServer::configure(int sock) const {
  const bool yes = true;
  const bool no = false;
  const int latency = static_cast<int>(std::min<std::uint32_t>(settings_.latency_ms, 0x7FFFFFFF));
  const int keylen = 0;
  // srt_accept blocks; sends never do. Accepted sockets inherit both, and the buffer sizes.
  srt_setsockflag(sock, SRTO_RCVSYN, &yes, sizeof yes);
  srt_setsockflag(sock, SRTO_SNDSYN, &no, sizeof no);
  srt_setsockflag(sock, SRTO_LATENCY, &latency, sizeof latency);
  const SrtBufferSizes b = srt_buffer_sizes(settings_.latency_ms, settings_.expected_bytes_per_second);
  // The flight window first: libsrt holds the receive buffer to it.
  for (auto [opt, value] : {std::pair{SRTO_FC, b.flight_packets}, std::pair{SRTO_RCVBUF, b.receive_bytes},
                            std::pair{SRTO_SNDBUF, b.send_bytes}, std::pair{SRTO_UDP_RCVBUF, b.udp_receive_bytes},
                            std::pair{SRTO_UDP_SNDBUF, b.udp_send_bytes},
                            // A caller of which nothing at all is heard (not even libsrt's
                            // keep-alive, one a second) is broken off after this.
                            std::pair{SRTO_PEERIDLETIMEO, kPeerIdleMs}}) {
    if (srt_setsockflag(sock, opt, &value, sizeof value) == SRT_ERROR) return last_error();
  }
  if (settings_.passphrase) {
    srt_setsockflag(sock, SRTO_PBKEYLEN, &keylen, sizeof keylen);
    if (srt_setsockflag(sock, SRTO_PASSPHRASE, settings_.passphrase->data(),
                        static_cast<int>(settings_.passphrase->size())) == SRT_ERROR)
      return last_error();
  }
  return std::nullopt;
}

ostrivel::Result<void, std::string> SrtServer::start(const SrtListenSettings& s) {
  route_libsrt_log();
  settings_ = s;
  SrtAdmission::Limits limits;
  limits.max_connections = s.max_connections;
  limits.max_connections_per_address = s.max_connections_per_address;
  admission_ = std::make_unique<SrtAdmission>(limits);
  places_ = std::make_unique<ostrivel::sdk::network::EarnedPlaces>(
      ostrivel::sdk::network::EarnedPlaces::Texts{"SRT", log});
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!parse_endpoint(s.address, addr, len)) return ostrivel::Err{std::string("invalid socket address syntax")};
  // The options are checked now, on a socket that is never bound, so that a bad one fails the start.
  // libsrt runs only while the listener is open: its threads end with srt_cleanup().
  srt_startup();
  const int probe = srt_create_socket();
  std::optional<std::string> bad;
  if (probe == SRT_INVALID_SOCK) bad = last_error();
  else bad = configure(probe);
  if (probe != SRT_INVALID_SOCK) srt_close(probe);
  srt_cleanup();
  if (bad) return ostrivel::Err{*bad};
  udp_ = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp_ < 0) return ostrivel::Err{std::string(std::strerror(errno))};
  if (::bind(udp_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Named as every listener names a bind that fails, with its address.
    std::string e = "Failed to bind SRT server to " + s.address + ": " + std::strerror(errno);
    ::close(udp_);
    udp_ = -1;
    return ostrivel::Err{e};
  }
  // Every caller's packets come through this socket (libsrt reads it for all of them): the
  // requests its receive thread cannot afford are dropped before it sees them.
  const SrtBufferSizes sizes = srt_buffer_sizes(s.latency_ms, s.expected_bytes_per_second);
  if (auto e = attach_drop_request_filter(udp_, static_cast<std::uint32_t>(sizes.flight_packets))) {
    ::close(udp_);
    udp_ = -1;
    return ostrivel::Err{*e};
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  if (::getsockname(udp_, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    std::string e = std::strerror(errno);
    ::close(udp_);
    udp_ = -1;
    return ostrivel::Err{e};
  }
  thread_ = std::thread([this] { loop(); });
  return {};
}

void SrtServer::stop() {
  if (stopping_.exchange(true)) return;
  wake();
  if (thread_.joinable()) thread_.join();
  if (udp_ >= 0) ::close(udp_);
  udp_ = -1;
}

void SrtServer::wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

int SrtServer::on_request(int ns, const sockaddr* peer, const char* stream_id) {
  last_request_ = std::chrono::steady_clock::now().time_since_epoch().count();
  // libsrt hands over at most the 512 bytes SRT carries; the bound holds whatever it does.
  const std::string raw = stream_id ? std::string(stream_id, ::strnlen(stream_id, kMaxStreamId)) : "";
  log.debug("SRT connection request: streamid={}", masked_stream_id(raw));
  if (stopping_) {
    srt_setrejectreason(ns, SRT_REJX_DOWN);
    return -1;
  }
  // Every refusal happens here, before the handshake completes: the caller gets the reason, and
  // libsrt never sets up the connection (its buffers) that a refusal after accept would cost.
  auto id = parse_srt_stream_id(raw);
  if (!id) {
    if (refusals_.first(caller_address(peer), "invalid stream id")) log.warn("Invalid stream ID: {}", masked_stream_id(raw));
    srt_setrejectreason(ns, SRT_REJX_BAD_REQUEST);
    return -1;
  }
  const bool publish = id->mode == SrtMode::Publish;
  std::optional<std::string_view> query;
  if (id->query) query = *id->query;
  auto auth = manager_->check_stream_auth_sign("srt", id->path, query, publish);
  if (!auth) {
    const std::string why = auth.error().to_string();
    if (refusals_.first(caller_address(peer), (publish ? "publish auth: " : "subscribe auth: ") + why)) {
      if (publish) log.error("SRT publish auth failed for {}: {}", id->path, why);
      else log.error("SRT subscribe auth failed for {}: {}", id->path, why);
    }
    srt_setrejectreason(ns, SRT_REJX_UNAUTHORIZED);
    return -1;
  }
  const std::string caller = caller_address(peer);
  auto verdict = admission_->admit(ns, caller, open_.load());
  // At the cap the caller's place comes from the address holding the most, from a holder of it
  // that keeps no media going (its own thread ends it, off libsrt's callback).
  if (verdict == SrtAdmission::Verdict::over_cap &&
      places_->give_way_to(ostrivel::sdk::network::source_share_key(caller)))
    verdict = admission_->admit(ns, caller, open_.load(), SrtAdmission::Clock::now(), true);
  switch (verdict) {
    case SrtAdmission::Verdict::admit:
      return 0;
    case SrtAdmission::Verdict::over_cap:
      if (refusals_.first(caller, "over the cap"))
        log.warn("SRT connection limit of {} reached, refusing the caller from {}", settings_.max_connections, caller);
      break;
    case SrtAdmission::Verdict::address_share:
      if (refusals_.first(caller, "over the share"))
        log.warn("SRT connection share of {} per address reached, refusing the caller from {}",
                 admission_->max_connections_per_address(), caller);
      break;
    case SrtAdmission::Verdict::busy:
      if (refusals_.first(caller, "handshakes at their bound"))
        log.warn("SRT handshakes under way at their bound, refusing the caller from {}", caller);
      break;
  }
  srt_setrejectreason(ns, SRT_REJX_OVERLOAD);
  return -1;
}

void SrtServer::loop() {
  using Clock = std::chrono::steady_clock;
  auto last_used = Clock::now();
  while (!stopping_.load()) {
    if (!listening_) {
      // Nobody uses SRT: sleep until a datagram comes (it stays queued for libsrt) or stop().
      pollfd fds[2] = {{udp_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      std::uint64_t drained;
      if (fds[1].revents & POLLIN) [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
      if (stopping_.load()) break;
      if (!(fds[0].revents & POLLIN)) continue;
      if (!open_listener()) {
        // libsrt refused: the datagram is dropped so that the next one is waited for, not spun on.
        char b[1];
        [[maybe_unused]] auto n = ::recv(udp_, b, sizeof b, MSG_DONTWAIT);
        continue;
      }
      last_used = Clock::now();
      continue;
    }
    pollfd w{wake_, POLLIN, 0};
    // Handshakes under way are watched closely: a failed one is known within a tenth of a second.
    ::poll(&w, 1, admission_->pending() ? 100 : 1000);
    std::uint64_t drained;
    if (w.revents & POLLIN) [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    if (stopping_.load()) break;
    check_players();
    admission_->sweep([](int sock) { return srt_getsockstate(sock) >= SRTS_BROKEN; });
    bool used;
    {
      std::lock_guard lk(mu_);
      used = !connections_.empty();
      for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->finished.load()) {
          it->thread.join();
          it = readers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    const auto now = Clock::now();
    const auto requested = Clock::time_point(Clock::duration(last_request_.load()));
    if (used) last_used = now;
    else if (now - last_used >= kIdleAfter && now - requested >= kIdleAfter) close_listener();
  }
  log.info("SRT server shutting down");
  std::list<Reader> readers;
  std::vector<std::shared_ptr<Connection>> players;
  {
    std::lock_guard lk(mu_);
    readers.swap(readers_);  // publishers: their threads see stopping_ within their receive timeout
    for (auto& [sock, c] : connections_)
      if (!c->publishing) players.push_back(c);
  }
  for (auto& r : readers) r.thread.join();
  for (auto& c : players) close_player(c);
  close_listener();
}

bool SrtServer::open_listener() {
  srt_startup();
  const int ls = srt_create_socket();
  if (ls == SRT_INVALID_SOCK) {
    log.error("SRT listener cannot be opened: {}", last_error());
    srt_cleanup();
    return false;
  }
  const int fd = ::fcntl(udp_, F_DUPFD_CLOEXEC, 0);  // libsrt closes its own descriptor; ours stays bound
  if (configure(ls) || fd < 0 || srt_bind_acquire(ls, fd) == SRT_ERROR || srt_listen(ls, 64) == SRT_ERROR) {
    log.error("SRT listener cannot be opened: {}", fd < 0 ? std::string(std::strerror(errno)) : last_error());
    srt_close(ls);
    srt_cleanup();
    return false;
  }
  srt_listen_callback(ls, &request_hook, this);
  listener_ = ls;
  listening_ = true;
  acceptor_ = std::thread([this, ls] { accept_loop(ls); });
  log.debug("SRT listener opened");
  return true;
}

void SrtServer::close_listener() {
  if (!listening_) return;
  srt_close(listener_);  // ends the acceptor's srt_accept
  if (acceptor_.joinable()) acceptor_.join();
  // A caller accepted in the instant before the close goes with the listener (it may call again).
  std::vector<std::shared_ptr<Connection>> players;
  {
    std::lock_guard lk(mu_);
    for (auto& [sock, c] : connections_)
      if (!c->publishing) players.push_back(c);
  }
  for (auto& c : players) close_player(c);
  // Ends libsrt's threads and frees the socket before anyone else reads it: when our poll sees the
  // next datagram, no receive thread of the old listener can take it away.
  srt_cleanup();
  admission_->forget_pending();  // libsrt let go of them all
  listener_ = -1;
  listening_ = false;
  log.debug("SRT listener closed");
}

void SrtServer::accept_loop(int listener) {
  while (!stopping_.load()) {
    sockaddr_storage peer;
    int plen = sizeof peer;
    const SRTSOCKET ns = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (ns != SRT_INVALID_SOCK) {
      // Counted as open before it leaves the pending handshakes, so the cap never sees it in neither.
      const std::string caller = caller_address(reinterpret_cast<const sockaddr*>(&peer));
      open_.fetch_add(1);
      admission_->accepted(ns, caller);
      accept_one(ns, caller);
      continue;
    }
    const SRT_SOCKSTATUS st = srt_getsockstate(listener);
    if (st != SRTS_LISTENING) return;  // closed
  }
}

void SrtServer::accept_one(int ns, const std::string& caller) {
  // The id was judged in the listen callback; this reads it again for the connection.
  char sid[kMaxStreamId + 1] = {};
  int sid_len = sizeof sid;
  if (srt_getsockflag(ns, SRTO_STREAMID, sid, &sid_len) == SRT_ERROR) {
    log.error("SRT stream id cannot be read: {}", last_error());
    srt_close(ns);
    closed(caller);
    return;
  }
  auto id = parse_srt_stream_id(
      std::string(sid, std::min(static_cast<std::size_t>(std::max(sid_len, 0)), kMaxStreamId)));
  if (!id || stopping_.load()) {
    srt_close(ns);
    closed(caller);
    return;
  }
  auto c = std::make_shared<Connection>();
  c->sock = ns;
  c->caller = caller;
  c->id = std::move(*id);
  c->cancel = token_.child();
  if (c->id.mode == SrtMode::Publish && ostrivel::sdk::server_stopping()) {
    // Refused as the stop's own end, not as a fault.
    if (refusals_.first(caller, "publish at the stop"))
      log.info("SRT publish refused, the server is stopping: {}", c->id.path);
    srt_close(ns);
    closed(caller);
    return;
  }
  std::weak_ptr<Connection> weak = c;
  c->place = places_->hold(ostrivel::sdk::network::source_share_key(caller), [this, weak] {
    auto held = weak.lock();
    if (!held) return;
    held->give_way = true;
    wake();
  });
  if (c->id.mode == SrtMode::Publish) {
    auto pub = manager_->publish_as_plugin(c->id.path, "srt");
    if (!pub) {
      // A second publisher of a stream calls again at once, hundreds of times a second.
      if (ostrivel::sdk::server_stopping()) {
        // The signal came between the check above and the publish.
        if (refusals_.first(caller, "publish at the stop"))
          log.info("SRT publish refused, the server is stopping: {}", c->id.path);
      } else if (refusals_.first(caller, "publisher not created: " + c->id.path)) {
        log.info("SRT publish started: {}", c->id.path);
        log.error("Failed to create publisher for {}: {}", c->id.path, pub.error().to_string());
      }
      srt_close(ns);
      places_->release(c->place);
      closed(caller);
      return;
    }
    log.info("SRT publish started: {}", c->id.path);
    {
      auto w = (*pub)->write();
      w->set_plugin_name("srt");
      w->set_publisher_type("srt");
      // The caller got here past the request hook's signature check: a signature asked for now
      // is one it proved.
      w->set_source(c->caller, manager_->publish_sign_required("srt"));
      if (c->id.query) {
        auto args = ostrivel::sdk::parse_stream_path_args("?" + *c->id.query);
        w->replace_meta(std::map<std::string, std::string>(args.args.begin(), args.args.end()));
      }
      w->add_video_track();
      w->add_audio_track();
    }
    c->publisher = *pub;
    c->bridge.emplace(c->publisher);
    c->publishing = true;
    // Blocking receives with a timeout, so that the thread sees stop() in time.
    const bool yes = true;
    const int timeout_ms = 250;
    srt_setsockflag(ns, SRTO_RCVSYN, &yes, sizeof yes);
    srt_setsockflag(ns, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    std::lock_guard lk(mu_);
    connections_[ns] = c;
    auto& r = readers_.emplace_back();
    r.thread = std::thread([this, c, rp = &r] { read_loop(c, rp); });
    return;
  }
  log.info("SRT subscribe started: {}", c->id.path);
  // A player's sending, resends included, follows the stream: libsrt paces the socket at the rate
  // it measures going into it (the stream's, about a second's average) plus kPlayerOverheadPercent
  // for repairs. Without that bound a player that withholds its acknowledgements and asks for the
  // same packets again and again is sent thousands of bytes per byte it asks with.
  const std::int64_t relative = 0;
  const int overhead = kPlayerOverheadPercent;
  srt_setsockflag(ns, SRTO_MAXBW, &relative, sizeof relative);
  srt_setsockflag(ns, SRTO_INPUTBW, &relative, sizeof relative);
  srt_setsockflag(ns, SRTO_OHEADBW, &overhead, sizeof overhead);
  {
    std::lock_guard lk(mu_);
    connections_[ns] = c;
  }
  // On a strand of its own: the player waits for its feed or its cancellation at once, and the
  // two branches of that wait must not complete on two runtime threads together.
  boost::asio::co_spawn(boost::asio::make_strand(ex_),
                        run_srt_player(shared_from_this(), ns, c->id.path, c->cancel, manager_),
                        ostrivel::async::report_faults("SRT player:" + c->id.path));
}

void SrtServer::read_loop(std::shared_ptr<Connection> c, Reader* r) {
  using Clock = std::chrono::steady_clock;
  char buf[2048];
  const char* why = nullptr;  // null: cancelled by stop()
  // A publisher holds its stream and its buffers: one that sends no media is not kept for it.
  const auto started = Clock::now();
  std::optional<Clock::time_point> last_media;
  while (!stopping_.load()) {
    const int n = srt_recvmsg(c->sock, buf, sizeof buf);
    const auto now = Clock::now();
    if (n > 0) {
      last_media = now;
      c->place->earn(static_cast<std::uint64_t>(n), now);
    }
    if (c->give_way.load()) {
      why = "gave way";
      break;
    }
    if (!last_media && now - started >= settings_.first_data_timeout) {
      if (refusals_.first(c->caller, "no first media"))
        log.warn("SRT publisher sent no media within {} ms, closing: {}", settings_.first_data_timeout.count(),
                 c->id.path);
      why = "no media";
      break;
    }
    if (last_media && now - *last_media >= settings_.idle_timeout) {
      if (refusals_.first(c->caller, "no media"))
        log.warn("SRT publisher sent no media for {} ms, closing: {}", settings_.idle_timeout.count(), c->id.path);
      why = "idle";
      break;
    }
    if (n == SRT_ERROR) {
      if (srt_getlasterror(nullptr) == SRT_ETIMEOUT) continue;
      why = "closed";
      break;
    }
    if (n <= 0) continue;
    c->receiver.feed(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)),
        [&](ostrivel::codec::ts::TsVideoFrame&& f) { c->bridge->on_video(f); },
        [&](ostrivel::codec::ts::TsAudioFrame&& f) { c->bridge->on_audio(f); });
  }
  srt_close(c->sock);
  if (why) log.debug("SRT connection closed: {}", c->id.path);
  else log.debug("SRT publish cancelled: {}", c->id.path);
  c->receiver.flush([&](ostrivel::codec::ts::TsVideoFrame&& f) { c->bridge->on_video(f); },
                    [&](ostrivel::codec::ts::TsAudioFrame&& f) { c->bridge->on_audio(f); });
  c->bridge.reset();
  c->publisher.reset();
  manager_->unpublish(c->id.path);
  log.info("SRT publish ended: {}", c->id.path);
  c->cancel.cancel();
  {
    std::lock_guard lk(mu_);
    connections_.erase(c->sock);
  }
  places_->release(c->place);
  closed(c->caller);
  r->finished = true;
  wake();
}

void SrtServer::check_players() {
  std::vector<int> released;
  {
    std::lock_guard lk(release_mu_);
    released.swap(released_);
  }
  std::vector<std::shared_ptr<Connection>> gone, playing;
  {
    std::lock_guard lk(mu_);
    for (int s : released) {
      auto it = connections_.find(s);
      if (it != connections_.end() && !it->second->publishing) gone.push_back(it->second);
    }
    // Callers that left while nothing was sent to them (a stream not yet published), and those
    // asked to give way.
    for (auto& [sock, c] : connections_) {
      if (c->publishing) continue;
      if (c->give_way.load() || srt_getsockstate(sock) > SRTS_CONNECTED) gone.push_back(c);
      else playing.push_back(c);
    }
  }
  for (auto& c : gone) close_player(c);
  // A player keeps its place while it takes its media: bytes went out since the last check and
  // its peer acknowledges them (less than kTakenWithin of them waits in the send buffer).
  for (auto& c : playing) {
    SRT_TRACEBSTATS perf{};
    if (srt_bstats(c->sock, &perf, 0) == SRT_ERROR) continue;
    const auto sent = static_cast<std::uint64_t>(perf.byteSentUniqueTotal);
    if (sent > c->sent_before && perf.msSndBuf < kTakenWithin.count()) c->place->busy_for(kPlayerKept);
    c->sent_before = sent;
  }
}

void SrtServer::close_player(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lk(mu_);
    if (connections_.erase(c->sock) == 0) return;
  }
  places_->release(c->place);
  closed(c->caller);
  srt_close(c->sock);
  c->cancel.cancel();
}

void SrtServer::closed(const std::string& caller) {
  open_.fetch_sub(1);
  admission_->closed(caller);
}

bool SrtServer::send(int sock, std::span<const std::uint8_t> message) {
  return srt_sendmsg2(sock, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), nullptr) !=
         SRT_ERROR;
}

void SrtServer::release(int sock) {
  {
    std::lock_guard lk(release_mu_);
    released_.push_back(sock);
  }
  wake();
}

std::shared_ptr<SrtFeed> SrtServer::join_feed(const std::string& path,
                                              const std::shared_ptr<SrtFanout::Player>& player) {
  std::lock_guard lk(feeds_mu_);
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (it->second.expired()) it = feeds_.erase(it);
    else ++it;
  }
  if (auto f = feeds_[path].lock(); f && f->attach(player)) return f;
  auto feed = std::make_shared<SrtFeed>(path, manager_, &SrtServer::send);
  feed->attach(player);  // before the feed runs, so it never finds itself without players
  feeds_[path] = feed;
  auto run = [](std::shared_ptr<SrtFeed> f, ostrivel::async::CancellationToken t) -> boost::asio::awaitable<void> {
    co_await f->run(t);
  };
  // A strand of its own, as for the players: the feed waits for frames or its cancellation at once.
  boost::asio::co_spawn(boost::asio::make_strand(ex_), run(feed, token_.child()),
                        ostrivel::async::report_faults("SRT feed:" + path));
  return feed;
}

}  // namespace plugin_srt
