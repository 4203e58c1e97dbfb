/*
 * Runs libnice agents on GLib loop threads and hands their results to an asio executor. A GlibLoop
 * owns a main context and the thread that serves it, and an IceAgent ties one agent stream to such
 * a loop. Gathered candidates, state changes and received bytes arrive in static callbacks, which
 * copy what they need and post it; the posted handlers check that the agent still exists and is
 * open before they call the user. Outgoing batches skip the agent when the selected pair allows a
 * direct socket, a route guarded by its own mutex. close() cuts the route first, then detaches the
 * callbacks on the loop thread.
 */
#include "transport/ice.hpp"

#include <boost/asio/post.hpp>
#include <gio/gio.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace plugin_webrtc::transport {
namespace {

namespace asio = boost::asio;
const ostrivel::Logger log{"plugin_webrtc::ice"};

// Used with free_invoked: GLib calls this once, since G_SOURCE_REMOVE drops the source, and then
// frees the heap-allocated function through the destroy notify.
gboolean run_invoked(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  (*f)();
  return G_SOURCE_REMOVE;
}
void free_invoked(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The switch has no default label, so a compiler can warn about an enumerator without a name; a
// value outside the enum ends at "unknown".
std::string_view to_string(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Gathering: return "gathering";
    case IceState::Connecting: return "connecting";
    case IceState::Connected: return "connected";
    case IceState::Ready: return "ready";
    case IceState::Failed: return "failed";
    case IceState::Closed: return "closed";
    case IceState::Disconnected: return "disconnected";
  }
  return "unknown";
}

// Only a weak reference is kept here, so the loop and its thread end with the last user, and the
// next call starts a new one. The mutex keeps two first callers from making two loops.
std::shared_ptr<GlibLoop> GlibLoop::shared() {
  static std::mutex mu;
  static std::weak_ptr<GlibLoop> current;
  std::lock_guard lk(mu);
  auto loop = current.lock();
  if (!loop) {
    loop = std::make_shared<GlibLoop>();
    current = loop;
  }
  return loop;
}

std::size_t GlibLoop::pool_size() {
  // hardware_concurrency() may return 0 when the count is not known; the clamp then gives 1. With
  // 6 threads the pool has 3 loops, with 32 it stops at 8.
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  return n;
}

// Hands out slots in turn: with a pool of 3 the calls use slots 0, 1, 2, 0. A slot whose loop has
// died gets a new one, so threads exist only for loops somebody holds.
std::shared_ptr<GlibLoop> GlibLoop::pooled() {
  static std::mutex mu;
  static std::vector<std::weak_ptr<GlibLoop>> loops(pool_size());
  static std::size_t next = 0;
  std::lock_guard lk(mu);
  auto& slot = loops[next];
  next = (next + 1) % loops.size();
  auto loop = slot.lock();
  if (!loop) {
    loop = std::make_shared<GlibLoop>();
    slot = loop;
  }
  return loop;
}

GlibLoop::GlibLoop() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> running;
  auto started = running.get_future();
  thread_ = std::thread([this, &running] {
    // Makes this context the default for GLib code that runs on the thread and asks for the
    // thread's default context.
    g_main_context_push_thread_default(ctx_);
    // The promise is fulfilled from inside the loop, so invoke() from now on is served.
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<void>*>(p)->set_value();
          return G_SOURCE_REMOVE;
        },
        &running);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  // Holds the constructor until the thread has set the promise, which lives on this stack frame.
  started.wait();
}

GlibLoop::~GlibLoop() {
  g_main_loop_quit(loop_);
  if (thread_.joinable()) {
    if (on_loop_thread()) thread_.detach();
    else thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

// On the loop's own thread the function runs at once, before invoke() returns; from elsewhere it
// is queued and invoke() does not wait. IceAgent::close() depends on the first case: it waits for
// its function, and queueing it from a loop callback would deadlock.
void GlibLoop::invoke(std::function<void()> f) {
  if (on_loop_thread()) {
    f();
    return;
  }
  g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, run_invoked, new std::function<void()>(std::move(f)),
                             free_invoked);
}

// Splits the URL from the outside in: scheme, query, then host and port.
// "turn:relay:5000?transport=tcp" gives kind Turn, transport Tcp, host "relay", port 5000. A
// malformed part gives nullopt, not a partly filled result.
std::optional<IceServerAddress> parse_ice_server_url(std::string_view url) {
  IceServerAddress a;
  std::string_view rest;
  auto scheme = url.find(':');
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view name = url.substr(0, scheme);
  rest = url.substr(scheme + 1);
  if (name == "stun") a.kind = IceServerAddress::Kind::Stun;
  else if (name == "turn") a.kind = IceServerAddress::Kind::Turn;
  else if (name == "turns") {
    a.kind = IceServerAddress::Kind::Turn;
    a.transport = IceServerAddress::Transport::Tls;
  } else {
    return std::nullopt;
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A STUN URL has no transport parameter to choose, so a query with content is refused.
  if (a.kind == IceServerAddress::Kind::Stun && !query.empty()) return std::nullopt;
  // For "turns" the transport is already Tls, so "transport=tcp" fails the first test and passes
  // the second without changing it.
  if (query == "transport=tcp" && a.transport == IceServerAddress::Transport::Udp) a.transport = IceServerAddress::Transport::Tcp;
  else if (!query.empty() && query != "transport=udp" && query != "transport=tcp") return std::nullopt;
  std::string_view host, port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host is what lies between the brackets. After the closing one there may be nothing, or a
    // colon and the port; another character is refused.
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else {
    auto colon = rest.rfind(':');
    // Without a colon rfind() gives npos, and substr() then takes the whole text as host.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // Splitting at the last colon would take the tail of a bare IPv6 address for a port, so a
    // colon left in the host is refused; such addresses need brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  a.host = std::string(host);
  a.port = a.transport == IceServerAddress::Transport::Tls ? 5349 : 3478;
  // The second test catches a colon with no digits after it: "turn:relay:" comes in here with an
  // empty port and fails to parse instead of getting the default.
  if (!port.empty() || (rest.size() && rest.back() == ':')) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The number must use up the whole text, so "80x" is refused, as are 0 and 65536. A value too
    // large for unsigned sets ec.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(v);
  }
  return a;
}

// Each error return drops the only reference, so the destructor's close() releases the agent made
// so far. The callbacks are connected last, when stream and local credentials are in place.
ostrivel::Result<std::shared_ptr<IceAgent>, WebRtcError> IceAgent::create(std::shared_ptr<GlibLoop> loop,
                                                                          asio::any_io_executor executor,
                                                                          const IceOptions& o) {
  std::shared_ptr<IceAgent> a(new IceAgent(std::move(loop), std::move(executor)));
  // The callbacks copy this weak reference into what they post, so a queued handler does not keep
  // the agent alive.
  a->weak_self_ = a;
  a->agent_ = nice_agent_new_full(a->loop_->context(), NICE_COMPATIBILITY_RFC5245,
                                  o.consent_freshness ? NICE_AGENT_OPTION_CONSENT_FRESHNESS : NICE_AGENT_OPTION_NONE);
  if (!a->agent_) return ostrivel::Err{WebRtcError::ice("agent creation failed")};
  // STUN and TURN only when configured; without them the candidates are the host ones alone.
  // No UPnP: its discovery multicasts to the LAN and holds gathering back for nothing.
  g_object_set(a->agent_, "controlling-mode", o.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
  if (o.stun) {
    g_object_set(a->agent_, "stun-server", o.stun->host.c_str(), "stun-server-port", static_cast<guint>(o.stun->port),
                 nullptr);
  }
  for (const auto& text : o.local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, text.c_str()))
      return ostrivel::Err{WebRtcError::ice("invalid local address " + text)};
    nice_agent_add_local_address(a->agent_, &addr);
  }
  // One stream with one component, as RTP and RTCP share it; that is why component 1 appears in
  // the agent calls below.
  a->stream_ = nice_agent_add_stream(a->agent_, 1);
  if (a->stream_ == 0) return ostrivel::Err{WebRtcError::ice("stream creation failed")};
  // With both bounds zero the choice of ports is left to libnice.
  if (o.min_port || o.max_port) nice_agent_set_port_range(a->agent_, a->stream_, 1, o.min_port, o.max_port);
  for (const auto& r : o.relays) {
    const NiceRelayType type = r.server.transport == IceServerAddress::Transport::Tls   ? NICE_RELAY_TYPE_TURN_TLS
                               : r.server.transport == IceServerAddress::Transport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                                         : NICE_RELAY_TYPE_TURN_UDP;
    // A refused relay is only logged, because host candidates or another relay may still connect.
    if (!nice_agent_set_relay_info(a->agent_, a->stream_, 1, r.server.host.c_str(), r.server.port, r.username.c_str(),
                                   r.credential.c_str(), type))
      log.warn("TURN server {}:{} not taken by the ICE agent", r.server.host, r.server.port);
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(a->agent_, a->stream_, &ufrag, &pwd))
    return ostrivel::Err{WebRtcError::ice("no local credentials")};
  // The two strings belong to the caller of libnice, so they are copied here and then freed.
  a->local_ = {ufrag, pwd};
  g_free(ufrag);
  g_free(pwd);
  // These handlers get a raw pointer to the agent. close() must disconnect them before the object
  // goes away.
  g_signal_connect(a->agent_, "candidate-gathering-done", G_CALLBACK(&IceAgent::on_gathering_done), a.get());
  g_signal_connect(a->agent_, "component-state-changed", G_CALLBACK(&IceAgent::on_component_state), a.get());
  g_signal_connect(a->agent_, "new-selected-pair-full", G_CALLBACK(&IceAgent::on_selected_pair), a.get());
  nice_agent_attach_recv(a->agent_, a->stream_, 1, a->loop_->context(), &IceAgent::on_recv, a.get());
  return a;
}

// Does nothing more if close() was already called. By now weak_self_ no longer locks, so handlers
// still queued on the executor return without touching the object.
IceAgent::~IceAgent() { close(); }

ostrivel::Result<void, WebRtcError> IceAgent::gather(std::function<void(std::vector<SdpCandidate>)> done) {
  if (!agent_) return ostrivel::Err{WebRtcError::ice("agent closed")};
  // Stored before gathering starts, because the done signal can fire on the loop thread before the
  // call below returns.
  gather_cb_ = std::move(done);
  if (!nice_agent_gather_candidates(agent_, stream_)) return ostrivel::Err{WebRtcError::ice("gathering failed")};
  return {};
}

ostrivel::Result<void, WebRtcError> IceAgent::set_remote_credentials(const IceCredentials& c) {
  if (!agent_) return ostrivel::Err{WebRtcError::ice("agent closed")};
  if (!nice_agent_set_remote_credentials(agent_, stream_, c.ufrag.c_str(), c.pwd.c_str()))
    return ostrivel::Err{WebRtcError::ice("remote credentials refused")};
  return {};
}

ostrivel::Result<void, WebRtcError> IceAgent::add_remote_candidate(const SdpCandidate& c) {
  if (!agent_) return ostrivel::Err{WebRtcError::ice("agent closed")};
  if (c.component != 1) return {};  // RTCP is multiplexed; other components have nothing to carry
  // fetch_add returns the count before this candidate, so with a limit of N the Nth sees N - 1 and
  // passes, and the next sees N and is refused. Counting first keeps two concurrent calls from
  // both taking the last place; the subtraction gives a refused place back.
  if (remote_candidates_.fetch_add(1) >= kMaxRemoteCandidates) {
    remote_candidates_.fetch_sub(1);
    return ostrivel::Err{WebRtcError::ice("too many remote candidates")};
  }
  // The libnice parser takes a whole SDP attribute line, hence the "a=" in front.
  std::string line = "a=" + format_candidate(c);
  NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (!nc) return ostrivel::Err{WebRtcError::ice("candidate not understood by the ICE agent")};
  GSList* list = g_slist_append(nullptr, nc);
  int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  // Frees the list and the candidate in it whether or not the agent accepted it.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  // Only a negative count is an error; zero means that nothing was added.
  if (added < 0) return ostrivel::Err{WebRtcError::ice("remote candidate refused")};
  return {};
}

bool IceAgent::send(std::string_view d) {
  if (!agent_) return false;
  return nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()), d.data()) >= 0;
}

// Uses the direct socket while there is one and the agent otherwise. True means that at least one
// datagram was handed over, or that the batch was empty; it does not promise that all of them went
// out.
bool IceAgent::send_batch(std::span<const std::string> d) {
  if (d.empty()) return true;
  {
    // Held through the system calls, so neither close() nor a new pair can release the socket or
    // change the address during a batch.
    std::lock_guard lk(route_mu_);
    if (route_closed_) return false;
    if (route_socket_) {
      const int fd = g_socket_get_fd(route_socket_);
      // Bounds the stack arrays and the work of one system call: 70 datagrams go out as 32, 32 and
      // 6.
      constexpr std::size_t kMax = 32;
      mmsghdr msgs[kMax];
      iovec iov[kMax];
      std::size_t at = 0;
      while (at < d.size()) {
        const std::size_t n = std::min(kMax, d.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
          // iovec has no const form; sending only reads the bytes.
          iov[i] = {const_cast<char*>(d[at + i].data()), d[at + i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = &route_to_;
          msgs[i].msg_hdr.msg_namelen = route_len_;
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
        // A signal interrupted the call before anything was sent; "at" has not moved, so the same
        // slice is tried again.
        if (sent < 0 && errno == EINTR) continue;
        // A full socket buffer drops the rest, as it drops a single datagram.
        if (sent <= 0) return at > 0;
        // The kernel may take fewer than offered: after 20 of 32 the next slice starts at datagram
        // 20.
        at += static_cast<std::size_t>(sent);
      }
      return true;
    }
  }
  bool any = false;
  // send() stands first so that it runs for each datagram; with the operands swapped, the first
  // success would skip the rest.
  for (const auto& one : d) any = send(one) || any;
  return any;
}

bool IceAgent::has_direct_route() const {
  std::lock_guard lk(route_mu_);
  return route_socket_ != nullptr;
}

void IceAgent::on_selected_pair(NiceAgent* agent, unsigned stream, unsigned component, NiceCandidate* local,
                                NiceCandidate* remote, void* data) {
  auto* self = static_cast<IceAgent*>(data);
  if (!self->alive_->load() || component != 1) return;
  // Only a pair of our own UDP socket; a relayed one wraps every datagram, so it stays with the agent.
  GSocket* socket = nullptr;
  sockaddr_storage to{};
  socklen_t len = 0;
  // When a test here fails, the socket stays null, and storing that null below sends later batches
  // through the agent.
  if (local && remote && local->type != NICE_CANDIDATE_TYPE_RELAYED && local->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
      remote->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
    // An address family other than IPv4 or IPv6 gives length 0 and so no direct route.
    len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : to.ss_family == AF_INET ? sizeof(sockaddr_in) : 0;
    if (len) socket = nice_agent_get_selected_socket(agent, stream, component);
  }
  GSocket* old = nullptr;
  {
    std::lock_guard lk(self->route_mu_);
    if (self->route_closed_) {
      // close() got in first, so the new socket is not stored and its reference is dropped below.
      old = socket;
    } else {
      // Replaces the old route even with null. Otherwise a switch to a relayed pair would leave
      // batches going to the previous address. Socket, address and length change under one lock,
      // so a batch sees a matching set.
      old = std::exchange(self->route_socket_, socket);
      self->route_to_ = to;
      self->route_len_ = len;
    }
  }
  if (old) g_object_unref(old);
}

// Swapping agent_ for null makes a second call return at once and makes the other methods report a
// closed agent. The order is: stop posted handlers, drop the route, detach from the loop, then
// announce Closed.
void IceAgent::close() {
  NiceAgent* agent = std::exchange(agent_, nullptr);
  if (!agent) return;
  // Handlers already queued on the executor check this flag and do nothing from here on, even if
  // somebody still holds the object.
  alive_->store(false);
  // The direct route goes first: once the lock is released no batch is using the socket, and
  // none takes it up again before the agent closes it below.
  GSocket* route = nullptr;
  {
    std::lock_guard lk(route_mu_);
    route_closed_ = true;
    route = std::exchange(route_socket_, nullptr);
  }
  if (route) g_object_unref(route);
  // Detach on the loop thread and wait, so no callback is running or pending with our pointer.
  std::promise<void> done;
  auto finished = done.get_future();
  unsigned stream = stream_;
  GMainContext* ctx = loop_->context();
  IceAgent* self = this;
  // Capturing the promise by reference works because this function waits for it below. When
  // close() is called on the loop thread, the function runs inline and the wait ends at once.
  loop_->invoke([agent, stream, ctx, self, &done] {
    nice_agent_attach_recv(agent, stream, 1, ctx, nullptr, nullptr);
    // Matches on the data pointer, so it removes the three handlers that create() connected with
    // this object.
    g_signal_handlers_disconnect_matched(agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, self);
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    done.set_value();
  });
  finished.wait();
  auto cb = std::move(state_cb_);
  // Posted directly with its own copy of the callback: deliver_state() would drop it, as the alive
  // flag is already false, and the object may be gone when it runs.
  if (cb) asio::post(ex_, [cb] { cb(IceState::Closed); });
}

// The posted handler makes two checks: the weak pointer tells whether the object still exists, the
// flag whether it was closed while still held. User code thus runs on the executor, not on the
// GLib thread.
void IceAgent::deliver_state(IceState s) {
  auto weak = weak_self_;
  auto alive = alive_;
  asio::post(ex_, [weak, alive, s] {
    auto self = weak.lock();
    if (!self || !alive->load() || !self->state_cb_) return;
    self->state_cb_(s);
  });
}

namespace {
// Takes the agent as an argument so that the gathering callback can use the one it was given. The
// list, its candidates and each SDP string are owned here and freed. A candidate that
// parse_candidate() refuses is logged and left out.
std::vector<SdpCandidate> candidates_of(NiceAgent* agent, unsigned stream) {
  std::vector<SdpCandidate> out;
  GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
  for (GSList* i = list; i; i = i->next) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(i->data));
    if (sdp) {
      auto c = parse_candidate(sdp);
      if (c) out.push_back(std::move(*c));
      else log.debug("Local candidate skipped ({}): {}", c.error(), sdp);
      g_free(sdp);
    }
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}
}  // namespace

std::vector<SdpCandidate> IceAgent::local_candidates() const {
  if (!agent_) return {};
  return candidates_of(agent_, stream_);
}

void IceAgent::on_gathering_done(NiceAgent* agent, unsigned stream, void* data) {
  auto* self = static_cast<IceAgent*>(data);
  // Read while the signal is being handled; the posted handler then needs only the finished list,
  // not the libnice agent.
  auto out = candidates_of(agent, stream);
  auto weak = self->weak_self_;
  auto alive = self->alive_;
  asio::post(self->ex_, [weak, alive, out = std::move(out)]() mutable {
    auto s = weak.lock();
    if (!s || !alive->load() || !s->gather_cb_) return;
    // Moved out before the call, so it runs once per gather() and may itself start another with a
    // new callback.
    auto cb = std::move(s->gather_cb_);
    cb(std::move(out));
  });
}

void IceAgent::on_component_state(NiceAgent*, unsigned, unsigned, unsigned state, void* data) {
  auto* self = static_cast<IceAgent*>(data);
  IceState s = IceState::New;
  // Mapped name by name, so the order of IceState need not follow libnice's numbers; an unknown
  // value is dropped without a callback.
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED: s = IceState::Disconnected; break;
    case NICE_COMPONENT_STATE_GATHERING: s = IceState::Gathering; break;
    case NICE_COMPONENT_STATE_CONNECTING: s = IceState::Connecting; break;
    case NICE_COMPONENT_STATE_CONNECTED: s = IceState::Connected; break;
    case NICE_COMPONENT_STATE_READY: s = IceState::Ready; break;
    case NICE_COMPONENT_STATE_FAILED: s = IceState::Failed; break;
    default: return;
  }
  self->deliver_state(s);
}

void IceAgent::on_recv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* data) {
  auto* self = static_cast<IceAgent*>(data);
  if (!self->alive_->load()) return;
  auto weak = self->weak_self_;
  auto alive = self->alive_;
  // The buffer belongs to libnice and is valid only during this call, so the bytes are copied
  // before the handler is posted.
  asio::post(self->ex_, [weak, alive, bytes = std::string(buf, len)] {
    auto s = weak.lock();
    if (!s || !alive->load() || !s->recv_cb_) return;
    s->recv_cb_(bytes);
  });
}

}  // namespace plugin_webrtc::transport
