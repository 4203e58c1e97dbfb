/*
 * Runs the RTSP server as a plugin: it reads the configuration, binds the TCP port and runs
 * accepted connections as session coroutines. init fills settings_, start builds a Listener from
 * them, and stop or the destructor takes it apart; start refuses to run before init has supplied
 * the stream manager. Cancellation passes from the start token to the listener's token and on to
 * the sessions, with the tasks of an optional work handle linked in between. The accept callbacks
 * hold the listener weakly, so giving up listener_ is what lets it end.
 */
#include "rtsp/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "rtsp/loops.hpp"
#include "rtsp/session.hpp"
#include "sdk/network/accept_loop.hpp"
#include "sdk/network/descriptor_share.hpp"
#include "sdk/network/bind.hpp"
#include "sdk/task/work_handle.hpp"
#include "sdk/config/json_fields.hpp"

namespace plugin_rtsp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
const ostrivel::Logger log{"plugin_rtsp::plugin"};
const ostrivel::Logger session_log{"plugin_rtsp::session"};
using ostrivel::sdk::config::read_bool_field;
using ostrivel::sdk::config::read_uint_field;

// A session's place in the task tree and among the listener's open connections; its end stops
// the task and frees the place.
struct SessionTask {
  std::shared_ptr<ostrivel::sdk::ChildTaskHandle> task;
  ostrivel::async::CancellationToken::Registration follow_listener;
  ostrivel::sdk::network::ConnectionGate::Admission admission;
  // The body runs before the members are destroyed, so the task is stopped first and the admission
  // is given back after it.
  ~SessionTask() {
    if (task) task->stop();
  }
};

// Session and place are taken by value, so the coroutine keeps both alive while it runs.
asio::awaitable<void> session_task(std::shared_ptr<RtspSession> session, uint64_t number,
                                   ostrivel::async::CancellationToken token, std::shared_ptr<SessionTask> place) {
  using namespace asio::experimental::awaitable_operators;
  auto run = session->run();
  auto cancelled = token.cancelled();
  // The first to finish cancels the other. Index 0 is the session ending by itself, with or
  // without an error, and index 1 is the token.
  auto r = co_await (std::move(run) || std::move(cancelled));
  if (r.index() == 1) {
    session_log.debug("RTSP session {} cancelled by shutdown", number);
  } else if (auto& res = std::get<0>(r); !res) {
    session_log.debug("RTSP session {} ended: {}", number, res.error().to_string());
  }
  // Frees the connection's place as soon as the session has ended, without waiting for the
  // coroutine frame to be destroyed.
  place.reset();
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

RtspPluginConfig RtspPluginConfig::defaults() {
  RtspPluginConfig c;
  c.network.tcp.listen_addr = ":554";
  return c;
}

// Maps each setting to the spellings accepted for it. from_json looks its own fields up through
// this table, so a new setting needs an entry here as well as a read there.
const ostrivel::sdk::config::KeyTable& RtspPluginConfig::keys() {
  static const ostrivel::sdk::config::KeyTable table{
      {"enable", {"enable"}},
      {"pull_mode", {"pull_mode", "PullMode", "pullmode"}},
      {"enable_udp", {"enable_udp", "EnableUDP", "enableudp"}},
      {"udp_port_min", {"udp_port_min", "UDPPortMin", "udpportmin"}},
      {"udp_port_max", {"udp_port_max", "UDPPortMax", "udpportmax"}},
      {"session_timeout_secs", {"session_timeout_secs"}},
      {"max_connections", {"max_connections"}},
      {"udp_pairs_per_address", {"udp_pairs_per_address"}},
      {"max_connections_per_address", {"max_connections_per_address"}},
  };
  return table;
}

// Each read has two layers: the outer result carries an error, the inner optional is empty when
// the key is absent. That is why values are taken with a double dereference, and why an absent key
// keeps its default. The first error ends the whole read.
Result<RtspPluginConfig, std::string> RtspPluginConfig::from_json(const nlohmann::json& j) {
  using ostrivel::sdk::config::field_keys;
  if (!j.is_object()) return Err{std::string("not an object")};
  RtspPluginConfig c = defaults();
  auto en = read_bool_field(j, field_keys(keys(), "enable"));
  if (!en) return Err{en.error()};
  if (*en) c.enable = **en;
  auto net = ostrivel::sdk::network::network_config_from_json(j);
  if (!net) return Err{net.error()};
  // Without its own `tcp` mapping the listener keeps RTSP's port, never the shared network
  // default (which is RTMP's).
  const auto own_tcp = c.network.tcp;
  c.network = *net;
  if (!j.contains("tcp")) c.network.tcp = own_tcp;
  auto pm = read_bool_field(j, field_keys(keys(), "pull_mode"));
  if (!pm) return Err{pm.error()};
  if (*pm) c.pull_mode = **pm;
  auto eu = read_bool_field(j, field_keys(keys(), "enable_udp"));
  if (!eu) return Err{eu.error()};
  if (*eu) c.enable_udp = **eu;
  auto lo = read_uint_field(j, field_keys(keys(), "udp_port_min"), 65535);
  if (!lo) return Err{lo.error()};
  if (*lo) c.udp_port_min = static_cast<uint16_t>(**lo);
  auto hi = read_uint_field(j, field_keys(keys(), "udp_port_max"), 65535);
  if (!hi) return Err{hi.error()};
  if (*hi) c.udp_port_max = static_cast<uint16_t>(**hi);
  auto st = read_uint_field(j, field_keys(keys(), "session_timeout_secs"), 86400);
  if (!st) return Err{st.error()};
  if (*st) c.session_timeout_secs = static_cast<uint32_t>(**st);
  if (c.session_timeout_secs == 0) return Err{std::string("invalid value for `session_timeout_secs`")};
  // Both limits get the same treatment through member pointers. Zero is refused for them, in
  // contrast to the share per address below, where it has a meaning.
  for (auto [key, field] : {std::pair{"max_connections", &RtspPluginConfig::max_connections},
                            std::pair{"udp_pairs_per_address", &RtspPluginConfig::udp_pairs_per_address}}) {
    auto v = read_uint_field(j, field_keys(keys(), key), 0xFFFFFFFFu);
    if (!v) return Err{v.error()};
    if (*v) c.*field = static_cast<uint32_t>(**v);
    if (c.*field == 0) return Err{fmt::format("invalid value for `{}`", key)};
  }
  // 0 (the default) leaves the share to the cap.
  auto share = read_uint_field(j, field_keys(keys(), "max_connections_per_address"), 0xFFFFFFFFu);
  if (!share) return Err{share.error()};
  if (*share) c.max_connections_per_address = static_cast<uint32_t>(**share);
  return c;
}

// Compares the two ports once both are final, because either may come from the defaults. Equal
// values pass as a range of one port.
Result<void, std::string> RtspPluginConfig::check() const {
  if (udp_port_min > udp_port_max)
    return Err{fmt::format("invalid value for `udp_port_min`: the UDP port range {}-{} is empty, udp_port_min is above "
                           "udp_port_max",
                           udp_port_min, udp_port_max)};
  return {};
}

Result<tcp::endpoint, std::string> resolve_listen_addr(const std::string& in) {
  auto ep = ostrivel::sdk::network::read_listen_addr(in);
  // The standard RTSP port needs privileges; the server's own default moves it.
  if (ep && ep->port() == 554) ep->port(8554);
  return ep;
}

// Holds what belongs to one run of the server, from start to stop. listener_ is the lasting owner;
// callbacks use weak pointers and the accept coroutine lets go of its own reference before it
// waits.
struct RtspPlugin::Listener {
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<ostrivel::sdk::network::AcceptLoop> accept;
  // Numbers the sessions and only grows. The count of connections open now comes from the gate,
  // through open_connections.
  std::atomic<uint64_t> connections{0};
  std::shared_ptr<PacketCaches> caches = std::make_shared<PacketCaches>();
  std::shared_ptr<UdpPairBudget> pairs;
  // Supplies the executors on which accepted sockets and their sessions run. The accept loop
  // itself runs on strand.
  std::shared_ptr<SessionLoops> loops;
  // Child of the start token: stop() cancels it, and with it every session.
  ostrivel::async::CancellationToken token;
  ostrivel::async::CancellationToken::Registration reg;
  // With a Work the accept loop is the plugin's "TCPListener" task: stopping that task closes the
  // listener (sessions run on), and the listener's end stops the task.
  std::shared_ptr<ostrivel::sdk::ChildTaskHandle> task;
  ostrivel::async::CancellationToken::Registration task_reg;
  ostrivel::async::CancellationToken::Registration stop_task;
  // The accept loop: the plugin's stop awaits its end, so its last line precedes the server's.
  ostrivel::async::JoinHandle loop;
};

RtspPlugin::RtspPlugin() = default;
// A destructor cannot await the accept loop as stop does, so it only cancels the listener and
// shuts the session loops down.
RtspPlugin::~RtspPlugin() {
  if (listener_) {
    listener_->token.cancel();
    if (listener_->loops) listener_->loops->shutdown();
  }
}

ostrivel::sdk::PluginMetadata RtspPlugin::metadata() const {
  return {"rtsp", "1.0.0", "RTSP protocol plugin for publishing and subscribing streams", "Ostrivel"};
}

asio::awaitable<ostrivel::sdk::PluginResult> RtspPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                              std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  manager_ = std::move(manager);
  RtspPluginConfig cfg = RtspPluginConfig::defaults();
  if (config) {
    auto j = config->get_plugin_config_json("rtsp");
    if (j && j->is_object()) {
      auto c = RtspPluginConfig::from_json(*j);
      if (c) cfg = *c;
    }
  }
  // Cleared first, so that a later init with a valid port range can start after an earlier
  // refusal.
  refused_.reset();
  // A bad port range does not make init fail: the text is kept in refused_ and start returns it.
  // An unreadable listen address, by contrast, fails init right away.
  if (auto ok = cfg.check(); !ok) {
    refused_ = ok.error();
    log.error("RTSP configuration error: {}; RTSP stays off", ok.error());
  }
  // An address that does not read keeps the listener off: a default would listen on every
  // interface, where the operator wrote one.
  auto ep = resolve_listen_addr(cfg.network.tcp.listen_addr);
  if (!ep)
    co_return Err{ostrivel::codec::MediaError::config(
        fmt::format("invalid value for `tcp.listen_addr`: {}; RTSP stays off", ep.error()))};
  settings_.listen_addr = *ep;
  settings_.udp_port_min = cfg.udp_port_min;
  settings_.udp_port_max = cfg.udp_port_max;
  settings_.session_timeout_secs = cfg.session_timeout_secs;
  settings_.max_connections = cfg.max_connections;
  settings_.max_connections_per_address = cfg.max_connections_per_address;
  settings_.udp_pairs_per_address = cfg.udp_pairs_per_address;
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("RTSP plugin initialized: addr={}, udp_ports={}-{}", endpoint_text(settings_.listen_addr),
           settings_.udp_port_min, settings_.udp_port_max);
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> RtspPlugin::start(ostrivel::async::CancellationToken token) {
  if (!manager_) co_return Err{ostrivel::codec::MediaError::internal("StreamManager not set")};
  if (refused_) co_return Err{ostrivel::codec::MediaError::config(*refused_)};
  auto runtime = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(runtime);
  asio::any_io_executor ex = strand;
  // Binding comes before anything is replaced, so on failure start returns with listener_ and
  // state_ unchanged.
  auto bound = ostrivel::sdk::network::bind_tcp_listener(ex, settings_.listen_addr);
  if (!bound) {
    // The real cause is kept (address in use, permission, address not local).
    co_return Err{ostrivel::codec::MediaError::network(fmt::format(
        "Failed to bind RTSP server to {}: {}", endpoint_text(settings_.listen_addr), bound.error().message()))};
  }
  // Ends an earlier run if start is called again without a stop between. Cancelling its token
  // closes its accept loop and ends its sessions.
  if (auto old = std::exchange(listener_, nullptr)) {
    old->token.cancel();
    if (old->loops) old->loops->shutdown();
  }
  auto l = std::make_shared<Listener>();
  l->strand.emplace(strand);
  l->token = token.child();
  l->loops = std::make_shared<SessionLoops>(SessionLoops::default_count());
  l->pairs = UdpPairBudget::create(settings_.udp_pairs_per_address);
  // Read from the socket, because with a configured port of 0 the system picks the real one. It
  // has to happen before the socket is moved into the accept loop below.
  bound_port_ = bound->local_endpoint().port();
  // The accept loop belongs to the listener and holds the callbacks below. A strong pointer in
  // them would make a cycle, and the listener would stay alive after stop.
  std::weak_ptr<Listener> weak = l;
  if (work_) {
    std::shared_ptr<ostrivel::sdk::ChildTaskHandle> task = work_->create_child("TCPListener");
    task->mark_started();
    l->task = std::move(task);
  }
  // Captures copies of the manager, settings and work handle instead of this, so a connection
  // being set up does not depend on the plugin object.
  auto on_accepted = [weak, manager = manager_, settings = settings_, work = work_](ostrivel::sdk::network::Accepted c) {
    auto l = weak.lock();
    // A connection that arrives during shutdown is dropped here: c goes out of scope and takes its
    // socket and admission with it.
    if (!l || l->token.is_cancelled()) return;
    auto place = std::make_shared<SessionTask>();
    place->admission = std::move(c.admission);
    const uint64_t number = l->connections.fetch_add(1);
    const std::string peer_text = endpoint_text(c.peer);
    log.debug("New RTSP connection from {} (session {})", peer_text, number);
    // The socket was made on the loop that runs the session: nothing moves afterwards.
    auto target = c.socket.get_executor();
    auto session = std::make_shared<RtspSession>(std::move(c.socket), settings, manager, number, l->caches, l->pairs);
    // Without a work handle the session follows the listener's token directly. With one, this
    // token is replaced by the task's, and follow_listener restores the link to the listener.
    ostrivel::async::CancellationToken session_token = l->token.child();
    if (work) {
      place->task = work->create_child("RTSP:" + peer_text);
      place->task->mark_started();
      // Stopping the session's task ends the session; stopping the listener stops the task.
      auto by_task = place->task->cancellation_token();
      // The callback holds the task weakly, so the registration does not prolong the task's life;
      // place is what keeps it.
      place->follow_listener = l->token.on_cancel([weak = std::weak_ptr<ostrivel::sdk::ChildTaskHandle>(place->task)] {
        if (auto t = weak.lock()) t->stop();
      });
      session_token = by_task;
    }
    // Until its first request, while idle between requests (set up or paused included) and while
    // a player takes less than its stream, the connection may give way to a new one at the cap.
    auto spoke = place->admission.quiet_until_spoken([target, session_token] {
      // Posted to the session's own executor, so the cancellation runs there and not inside the
      // call that asks the connection to give way.
      asio::post(target, [session_token] { session_token.cancel(); });
    });
    session->on_first_request(spoke, [spoke] { spoke.idle(); },
                              [spoke](std::chrono::steady_clock::duration d) { spoke.busy_for(d); });
    // From here the coroutine owns place, so however it ends, by return, cancellation or
    // exception, the task is stopped and the admission freed.
    asio::co_spawn(target, session_task(std::move(session), number, std::move(session_token), std::move(place)),
                   ostrivel::async::report_faults("RTSP:" + peer_text));
  };
  auto pick = [weak]() -> asio::any_io_executor { return weak.lock()->loops->next(); };
  auto gate = ostrivel::sdk::network::ConnectionGate::create(
      {"RTSP", log, {}, {}}, {settings_.max_connections, settings_.max_connections_per_address});
  ostrivel::sdk::network::share_descriptors(gate);
  l->accept = ostrivel::sdk::network::AcceptLoop::create(std::move(*bound), gate, on_accepted, pick);
  // Shared by two triggers: the listener's token and, with a work handle, the listener task's
  // token. Closing only the accept loop is enough for the second, since sessions do not follow
  // that task.
  auto close_accept = [weak] {
    if (auto s = weak.lock()) s->accept->close();
  };
  l->reg = l->token.on_cancel(close_accept);
  if (l->task) {
    l->task_reg = l->task->cancellation_token().on_cancel(close_accept);
    l->stop_task = l->token.on_cancel([task = l->task] { task->stop(); });
  }
  listener_ = l;
  // The listener and endpoint are parameters, not captures, on purpose. Parameters are copied into
  // the coroutine frame, while captures live in the lambda object, which is gone once start
  // returns and the loop is still running.
  auto loop = [](std::shared_ptr<Listener> l, tcp::endpoint configured) -> asio::awaitable<void> {
    const auto local = l->accept->local_endpoint();
    log.info("RTSP server listening on {}", endpoint_text(local.port() ? local : configured));
    // accept and task are copied out before l is released, because both are still needed after
    // that.
    auto accept = l->accept;
    auto task = l->task;
    l.reset();  // the listener's end (stop) must not wait for this loop
    co_await accept->run();
    log.info("RTSP server shutting down");
    if (task) task->stop();
  };
  l->loop = ostrivel::async::spawn(ex, loop(l, settings_.listen_addr),
                                   "RTSP TCP Listener " + endpoint_text(settings_.listen_addr));
  state_ = ostrivel::sdk::PluginState::Running;
  co_return ostrivel::sdk::PluginResult{};
}

// Works on a copy of the pointer, so the listener stays alive for the length of the call. Without
// a listener the answer is 0.
std::size_t RtspPlugin::open_connections() const {
  auto l = listener_;
  return l && l->accept ? l->accept->gate()->open() : 0;
}

asio::awaitable<ostrivel::sdk::PluginResult> RtspPlugin::stop() {
  // Closes the listener and ends every session of this plugin.
  if (auto l = std::exchange(listener_, nullptr)) {
    // Closes the accept loop through the registered callback, which lets the join below finish,
    // and cancels the sessions in the same step.
    l->token.cancel();
    // Bounded: a loop that cannot end in time is left to the process's end.
    auto loop_end = ostrivel::async::on_strand(ostrivel::async::with_timeout(l->loop.join(), std::chrono::seconds(1)));
    (void)co_await std::move(loop_end);
    // Comes after the wait, so cancelled sessions still have running loops to finish on while the
    // accept loop ends.
    if (l->loops) l->loops->shutdown();
  }
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("RTSP plugin stopped");
  co_return ostrivel::sdk::PluginResult{};
}

}  // namespace plugin_rtsp
