#include "rtmp/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ostream.h>

#include "base/async/cancellation.hpp"
#include "base/async/fault.hpp"
#include "base/async/select.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "codec/listener_failure.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "fanout/loop_fill.hpp"
#include "rtmp/session.hpp"
#include "sdk/network/accept_loop.hpp"
#include "sdk/network/descriptor_share.hpp"
#include "sdk/network/bind.hpp"
#include "sdk/task/work_handle.hpp"
#include "sdk/config/json_fields.hpp"

namespace plugin_rtmp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
const ostrivel::Logger log{"plugin_rtmp::plugin"};

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Result<std::optional<uint32_t>, std::string> read_u32(const nlohmann::json& j,
                                                       const ostrivel::sdk::config::FieldKeys& field) {
  auto v = ostrivel::sdk::config::read_uint_field(j, field, 0xFFFFFFFFull);
  if (!v) return Err{v.error()};
  if (!*v) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{static_cast<uint32_t>(**v)};
}

// How a session ended is written once per client address and kind, then counted: a client that
// opens connections and lets them lapse would otherwise write a line for each.
ostrivel::RepeatLog::Keyed& session_end_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

std::string address_part(const std::string& peer) {
  const auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

std::string session_end_kind(const RtmpError& e) {
  if (e.kind() == RtmpError::Kind::Io) return "io " + e.io_code().message();
  return "end " + std::to_string(static_cast<int>(e.kind()));
}

asio::awaitable<void> session_task(std::shared_ptr<ostrivel::sdk::StreamManager> manager, tcp::socket socket,
                                   uint64_t id, ostrivel::async::CancellationToken token, std::string peer,
                                   SessionLimits limits, std::shared_ptr<std::atomic<int>> loop_load,
                                   ostrivel::sdk::network::ConnectionGate::Admission& admission) {
  log.debug("RTMP session {} started from {}", id, peer);
  auto session = std::make_shared<RtmpSession>(manager, id, limits);
  session->set_loop_load(std::move(loop_load));
  {
    // Until its first message, and while connected without playing or publishing, the connection
    // may give way to a new one at the cap.
    auto ex = co_await asio::this_coro::executor;
    std::weak_ptr<RtmpSession> weak = session;
    auto spoke = admission.quiet_until_spoken([ex, weak] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->abort();
      });
    });
    session->on_first_message(spoke, [spoke] { spoke.idle(); },
                              [spoke](std::chrono::steady_clock::duration d) { spoke.busy_for(d); });
  }
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<RtmpSession> weak = session;
  {
    // What its messages in assembly hold is held of the budget all clients share.
    boost::system::error_code ec;
    const auto from = socket.remote_endpoint(ec);
    auto hold = ostrivel::sdk::network::AssemblyBudget::in_assembly()->hold(
        ec ? std::string() : from.address().to_string(), "RTMP message");
    hold.on_give_way([ex, weak] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->drop_in_assembly();
      });
    });
    session->use_assembly_budget(std::move(hold));
  }
  auto reg = token.on_cancel([ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->abort();
    });
  });
  auto r = co_await session->run(std::move(socket));
  if (token.is_cancelled()) {
    log.debug("RTMP session {} cancelled by shutdown", id);
  } else if (!r) {
    if (r.error().is_unexpected_eof()) {
      log.debug("RTMP session {} disconnected", id);
    } else if (session_end_lines().first(address_part(peer), session_end_kind(r.error()))) {
      // A client that leaves (or is closed for its silence) is no fault of ours.
      if (r.error().kind() == RtmpError::Kind::Io) log.info("RTMP session {} error: {}", id, r.error().to_string());
      else log.warn("RTMP session {} error: {}", id, r.error().to_string());
    }
  }
  log.debug("RTMP session {} ended", id);
}

// The place of one session in the task tree, or nothing without a Work. The session's task
// ends (and leaves the tree) with the session; stopping it from the tree, or stopping the
// listener, ends the session.
struct SessionTask {
  std::shared_ptr<ostrivel::sdk::ChildTaskHandle> task;
  ostrivel::async::CancellationToken::Registration follow_listener;
  ~SessionTask() {
    if (task) task->stop();
  }
};

asio::awaitable<void> tracked_session(std::shared_ptr<ostrivel::sdk::StreamManager> manager, tcp::socket socket,
                                      uint64_t id, ostrivel::async::CancellationToken token, std::string peer,
                                      SessionLimits limits, std::shared_ptr<SessionTask> place,
                                      ostrivel::sdk::network::ConnectionGate::Admission admission,
                                      std::shared_ptr<std::atomic<int>> loop_load) {
  struct Release {
    ostrivel::sdk::network::ConnectionGate::Admission admission;
    std::shared_ptr<std::atomic<int>> loop_load;
    ~Release() { loop_load->fetch_sub(1, std::memory_order_relaxed); }
  } release{std::move(admission), loop_load};
  auto op = session_task(std::move(manager), std::move(socket), id, std::move(token), std::move(peer), limits,
                         std::move(loop_load), release.admission);
  co_await std::move(op);
  place.reset();
}

}  // namespace

RtmpPluginConfig RtmpPluginConfig::defaults() {
  RtmpPluginConfig c;
  c.network.tcp.listen_addr = ":1935";
  return c;
}

const ostrivel::sdk::config::KeyTable& RtmpPluginConfig::keys() {
  static const ostrivel::sdk::config::KeyTable table{
      {"enable", {"enable"}},
      {"chunk_size", {"chunk_size", "ChunkSize", "chunksize"}},
      {"max_message_size", {"max_message_size"}},
      {"handshake_timeout_ms", {"handshake_timeout_ms"}},
      {"read_timeout_ms", {"read_timeout_ms"}},
      {"session_threads", {"session_threads"}},
      {"max_connections", {"max_connections"}},
      {"max_connections_per_address", {"max_connections_per_address"}},
  };
  return table;
}

Result<RtmpPluginConfig, std::string> RtmpPluginConfig::from_json(const nlohmann::json& j) {
  using ostrivel::sdk::config::field_keys;
  if (!j.is_object()) return Err{std::string("not an object")};
  RtmpPluginConfig c;
  auto en = ostrivel::sdk::config::read_bool_field(j, field_keys(keys(), "enable"));
  if (!en) return Err{en.error()};
  if (*en) c.enable = **en;
  auto cs = read_u32(j, field_keys(keys(), "chunk_size"));
  if (!cs) return Err{cs.error()};
  if (*cs) c.chunk_size = **cs;
  auto net = ostrivel::sdk::network::network_config_from_json(j);
  if (!net) return Err{net.error()};
  c.network = *net;
  for (auto [key, field] : {std::pair{"max_message_size", &RtmpPluginConfig::max_message_size},
                            std::pair{"handshake_timeout_ms", &RtmpPluginConfig::handshake_timeout_ms},
                            std::pair{"read_timeout_ms", &RtmpPluginConfig::read_timeout_ms},
                            std::pair{"session_threads", &RtmpPluginConfig::session_threads},
                            std::pair{"max_connections", &RtmpPluginConfig::max_connections},
                            std::pair{"max_connections_per_address", &RtmpPluginConfig::max_connections_per_address}}) {
    auto v = read_u32(j, field_keys(keys(), key));
    if (!v) return Err{v.error()};
    if (*v) c.*field = **v;
  }
  if (c.max_message_size == 0) return Err{std::string("invalid value for `max_message_size`")};
  if (c.max_connections == 0) return Err{std::string("invalid value for `max_connections`")};
  return c;
}

Result<tcp::endpoint, std::string> parse_rtmp_listen_addr(const std::string& in) {
  return ostrivel::sdk::network::read_listen_addr(in);
}

// Event loops that run the sessions, one thread each, filled one after the other
// (fanout::pick_loop): at 100 players of one stream, 3.3-4.0 % of a core on one loop against
// 5.4 % spread over four. On a loop's load a player counts one, a publisher
// RtmpSession::kPublisherLoad.
class SessionLoops {
 public:
  explicit SessionLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto io = std::make_unique<asio::io_context>(1);
      // The loop's reactor is made now: made lazily by the first session's socket, it needs
      // descriptors of its own and throws when the process has none left, which used to end the
      // accept loop without a word.
      tcp::socket warm_up(*io);
      guards_.push_back(asio::make_work_guard(*io));
      loops_.push_back(std::move(io));
      loads_.push_back(std::make_shared<std::atomic<int>>(0));
    }
    for (auto& io : loops_) {
      // A session that throws is reported; the loop keeps serving the other sessions.
      threads_.emplace_back([p = io.get()] { ostrivel::async::run_reporting_faults(*p, "RTMP session loop"); });
    }
  }
  ~SessionLoops() { shutdown(); }
  struct Place {
    asio::any_io_executor executor;
    std::shared_ptr<std::atomic<int>> load;  // counts the loop's connections
  };
  // The loop for the next connection (which counts itself on its load while it runs).
  Place next() const {
    std::vector<int> now(loads_.size());
    for (std::size_t i = 0; i < now.size(); ++i) now[i] = loads_[i]->load(std::memory_order_relaxed);
    const std::size_t at = ostrivel::fanout::pick_loop(now);
    return {loops_[at]->get_executor(), loads_[at]};
  }
  // Lets running sessions end (their tokens have fired), then stops the loops.
  void shutdown() {
    if (threads_.empty()) return;
    guards_.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (auto& io : loops_) {
      while (!io->stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      io->stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::shared_ptr<std::atomic<int>>> loads_;
  std::vector<std::thread> threads_;
};

unsigned session_thread_count(uint32_t configured) {
  if (configured > 0) return configured;
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw / 2, 1u, 4u);
}

struct RtmpPlugin::Listener {
  // The accept loop runs on this strand.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::shared_ptr<ostrivel::sdk::network::AcceptLoop> accept;
  std::shared_ptr<SessionLoops> loops;
  // The loop the next accepted connection's socket was made on (used on the strand only).
  SessionLoops::Place next_place;
  std::atomic<uint64_t> sessions{0};
  ostrivel::async::CancellationToken token;
  ostrivel::async::CancellationToken::Registration reg;
  // The listener's place in the task tree, when the plugin has a Work.
  std::shared_ptr<ostrivel::sdk::ChildTaskHandle> task;
  ostrivel::async::CancellationToken::Registration task_reg;
  ostrivel::async::CancellationToken::Registration stop_task;
  // The accept loop: the plugin's stop awaits its end, so its last line precedes the server's.
  ostrivel::async::JoinHandle loop;
};

RtmpPlugin::RtmpPlugin() : addr_(asio::ip::address_v4::any(), 1935) {}
RtmpPlugin::~RtmpPlugin() = default;

ostrivel::sdk::PluginMetadata RtmpPlugin::metadata() const {
  return {"rtmp", "1.0.0", "RTMP protocol plugin for publishing and subscribing streams", "Ostrivel"};
}

void RtmpPlugin::set_work(std::shared_ptr<ostrivel::sdk::WorkHandle> work) { work_ = std::move(work); }

asio::awaitable<ostrivel::sdk::PluginResult> RtmpPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager> manager,
                                                              std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  manager_ = std::move(manager);
  config_ = RtmpPluginConfig::defaults();
  if (config) {
    auto j = config->get_plugin_config_json("rtmp");
    if (j && j->is_object()) {
      auto c = RtmpPluginConfig::from_json(*j);
      if (c) config_ = *c;
    }
  }
  // An address that does not read keeps the listener off: a default would listen on every
  // interface, where the operator wrote one.
  auto ep = parse_rtmp_listen_addr(config_.network.tcp.listen_addr);
  if (!ep)
    co_return ostrivel::Err{ostrivel::codec::MediaError::config(
        fmt::format("invalid value for `tcp.listen_addr`: {}; RTMP stays off", ep.error()))};
  addr_ = *ep;
  chunk_size_ = config_.chunk_size;
  out_chunk_size_->store(std::clamp<uint32_t>(chunk_size_, 1, kMaxChunkSize));
  state_ = ostrivel::sdk::PluginState::Initialized;
  log.info("RTMP plugin initialized: addr={}, chunk_size={}", endpoint_text(addr_), chunk_size_);
  co_return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> RtmpPlugin::start(ostrivel::async::CancellationToken token) {
  if (!manager_) co_return ostrivel::Err{ostrivel::codec::MediaError::internal("StreamManager not set")};
  auto runtime = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(runtime);
  asio::any_io_executor ex = strand;
  auto bound = ostrivel::sdk::network::bind_tcp_listener(ex, addr_);
  if (!bound) {
    // The real cause of the failure is kept (address in use, permission, address not local).
    co_return ostrivel::Err{ostrivel::codec::bind_failure(
        fmt::format("Failed to bind RTMP server to {}: {}", endpoint_text(addr_), bound.error().message()))};
  }
  auto listener = std::make_shared<Listener>();
  listener->strand.emplace(strand);
  listener->token = token;
  listener->loops = std::make_shared<SessionLoops>(session_thread_count(config_.session_threads));
  bound_port_ = bound->local_endpoint().port();
  SessionLimits limits{config_.max_message_size, config_.handshake_timeout_ms, config_.read_timeout_ms, out_chunk_size_};
  auto manager = manager_;
  auto addr = addr_;
  auto work = work_;
  // With a Work the loop is the plugin's "TCPListener" task, and stopping that task stops it.
  auto listener_token = token;
  if (work) {
    std::shared_ptr<ostrivel::sdk::ChildTaskHandle> task = work->create_child("TCPListener");
    task->mark_started();
    listener_token = task->cancellation_token();
    listener->task = task;
  }
  std::weak_ptr<Listener> weak = listener;
  auto on_accepted = [weak, manager, limits, work, token = listener_token](ostrivel::sdk::network::Accepted c) {
    auto l = weak.lock();
    if (!l || token.is_cancelled()) return;
    const std::string peer_text = endpoint_text(c.peer);
    uint64_t id = l->sessions.fetch_add(1);
    auto place = std::make_shared<SessionTask>();
    ostrivel::async::CancellationToken session_token;
    if (work) {
      place->task = work->create_child(fmt::format("RTMP:{}", peer_text));
      place->task->mark_started();
      session_token = place->task->cancellation_token();
      std::weak_ptr<ostrivel::sdk::ChildTaskHandle> weak_task = place->task;
      place->follow_listener = token.on_cancel([weak_task] {
        if (auto t = weak_task.lock()) t->stop();
      });
    } else {
      session_token = token.child();
    }
    // The socket was made on this loop: nothing moves afterwards. Counted at once: the next
    // connection is placed by it.
    auto target = l->next_place;
    target.load->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(target.executor,
                   tracked_session(manager, std::move(c.socket), id, std::move(session_token), peer_text, limits,
                                   std::move(place), std::move(c.admission), target.load),
                   ostrivel::async::report_faults("RTMP:" + peer_text));
  };
  auto pick = [weak]() -> asio::any_io_executor {
    auto l = weak.lock();
    l->next_place = l->loops->next();
    return l->next_place.executor;
  };
  auto gate = ostrivel::sdk::network::ConnectionGate::create(
      {"RTMP", log, {}, {}}, {config_.max_connections, config_.max_connections_per_address});
  ostrivel::sdk::network::share_descriptors(gate);
  listener->accept = ostrivel::sdk::network::AcceptLoop::create(std::move(*bound), gate, on_accepted, pick);
  auto close_accept = [weak] {
    if (auto l = weak.lock()) l->accept->close();
  };
  listener->reg = token.on_cancel(close_accept);
  if (work) {
    listener->task_reg = listener_token.on_cancel(close_accept);
    // The plugin's own token still ends the listener (and so its task).
    listener->stop_task = token.on_cancel([task = listener->task] { task->stop(); });
  }
  listener_ = listener;
  auto loop = [](std::shared_ptr<ostrivel::sdk::network::AcceptLoop> accept, tcp::endpoint addr) -> asio::awaitable<void> {
    log.info("RTMP server listening on {}", endpoint_text(addr));
    co_await accept->run();
    log.info("RTMP server shutting down");
  };
  listener->loop = ostrivel::async::spawn(ex, loop(listener->accept, addr), "TCPListener");
  state_ = ostrivel::sdk::PluginState::Running;
  co_return ostrivel::sdk::PluginResult{};
}

ostrivel::sdk::PluginResult RtmpPlugin::on_config_update(const nlohmann::json& config) {
  auto c = RtmpPluginConfig::from_json(config);
  if (!c) return ostrivel::Err{ostrivel::codec::MediaError::config(c.error())};
  // The size announced must be the size the writer uses.
  const uint32_t size = std::clamp<uint32_t>(c->chunk_size, 1, kMaxChunkSize);
  if (size != out_chunk_size_->load()) {
    out_chunk_size_->store(size);
    log.info("RTMP chunk size for new connections set to {}", size);
  }
  return ostrivel::sdk::PluginResult{};
}

asio::awaitable<ostrivel::sdk::PluginResult> RtmpPlugin::stop() {
  if (auto l = std::exchange(listener_, nullptr)) {
    l->accept->close();
    if (l->task) l->task->stop();
    // Bounded: a loop that cannot end in time is left to the process's end.
    auto loop_end = ostrivel::async::on_strand(ostrivel::async::with_timeout(l->loop.join(), std::chrono::seconds(1)));
    (void)co_await std::move(loop_end);
    // Sessions were cancelled with the plugin's token; their threads end within a bounded wait.
    if (auto loops = l->loops) loops->shutdown();
  }
  state_ = ostrivel::sdk::PluginState::Stopped;
  log.info("RTMP plugin stopped");
  co_return ostrivel::sdk::PluginResult{};
}

}  // namespace plugin_rtmp
