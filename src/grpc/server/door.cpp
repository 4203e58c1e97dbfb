#include "grpc/server/door.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "grpc/server/grpc_server.hpp"
#include "sdk/network/accept_loop.hpp"
#include "sdk/network/bind.hpp"
#include "sdk/network/descriptor_share.hpp"

namespace ostrivel::grpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;

namespace {

const Logger log{"ostrivel::grpc::server"};

// What one read of either direction holds. A connection takes its buffers only once its first
// bytes arrive, so the silent ones of a flood hold none.
constexpr std::size_t kBuffer = 8192;
constexpr int kClientSendBuffer = 256 * 1024;
// A connection gRPC has ended has this long to take the last bytes before the close.
constexpr auto kLinger = std::chrono::seconds(1);
// A connection ended for what its client sent has this long to take its GOAWAY.
constexpr auto kFaultClose = std::chrono::milliseconds(500);

std::string address_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}


}  // namespace

void PeerBook::note(int fd, bool loopback, std::string address) {
  std::lock_guard lock(mu_);
  by_fd_[fd] = Peer{loopback, std::move(address)};
}

namespace {
// The descriptor of a "fd:N" peer text.
std::optional<int> peer_fd(std::string_view peer) {
  if (!peer.starts_with("fd:")) return std::nullopt;
  int fd = -1;
  auto rest = peer.substr(3);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), fd);
  if (ec != std::errc() || end != rest.data() + rest.size()) return -1;
  return fd;
}
}  // namespace

bool PeerBook::loopback(std::string_view peer) const {
  if (auto fd = peer_fd(peer)) {
    std::lock_guard lock(mu_);
    auto it = by_fd_.find(*fd);
    return it != by_fd_.end() && it->second.loopback;
  }
  return is_loopback_peer(peer);
}

std::string PeerBook::address(std::string_view peer) const {
  if (auto fd = peer_fd(peer)) {
    std::lock_guard lock(mu_);
    if (auto it = by_fd_.find(*fd); it != by_fd_.end() && !it->second.address.empty()) return it->second.address;
  }
  return std::string(peer);
}

struct GrpcDoor::State {
  DoorBounds bounds;
  Serve serve;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::shared_ptr<sdk::network::ConnectionGate> gate;
  std::shared_ptr<sdk::network::AcceptLoop> accept;
  std::size_t next_loop = 0;  // the accept loop's own
  bool stopped = false;
  RepeatLog::Keyed fault_lines{1024, std::chrono::seconds(60)};

  void on_accepted(sdk::network::Accepted c, const std::shared_ptr<State>& self);
};

namespace {

// One relayed connection: the client's socket, our end of the pair, and the two directions.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<GrpcDoor::State> door, tcp::socket client, unix_socket inner, std::string address,
        sdk::network::ConnectionGate::Admission place)
      : door_(std::move(door)),
        client_(std::move(client)),
        inner_(std::move(inner)),
        address_(std::move(address)),
        place_(std::move(place)),
        deadline_(client_.get_executor()),
        resume_(client_.get_executor()),
        stall_(client_.get_executor()),
        bound_(door_->bounds.frames) {}

  // Called on the accept loop's thread: everything of the relay happens on its own loop. Until
  // its first call the connection may give way to a new one at the cap.
  void start() {
    std::weak_ptr<Relay> weak = shared_from_this();
    first_call_ = place_.quiet_until_spoken([weak, ex = client_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->close_all();
      });
    });
    asio::post(client_.get_executor(), [self = shared_from_this()] {
      self->deadline_.expires_after(self->door_->bounds.handshake);
      self->deadline_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec && !self->bound_.handshake_done()) self->close_all();
      });
      // Each direction holds the relay until it ends.
      asio::co_spawn(self->client_.get_executor(), self->from_client(self), asio::detached);
      asio::co_spawn(self->client_.get_executor(), self->to_client(self), asio::detached);
    });
  }

 private:
  void close_all() {
    boost::system::error_code ignored;
    client_.close(ignored);
    inner_.close(ignored);
    deadline_.cancel();
    resume_.cancel();
    stall_.cancel();
  }

  // Once it has called, a connection with no call in flight (none open, or every open one still
  // waiting for its message) holds no more than one that has not called yet: it may give way
  // again at the cap until a call of it has its message.
  void follow_calls() {
    if (!spoken_) return;
    const bool none = bound_.calls_in_flight() == 0;
    if (none && !quiet_) {
      quiet_ = true;
      first_call_.idle();
    } else if (!none && quiet_) {
      quiet_ = false;
      first_call_();
    }
  }

  // After the last of the server's bytes: the client has a moment to read them before the close.
  void linger() {
    boost::system::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_send, ignored);
    auto self = shared_from_this();
    deadline_.expires_after(kLinger);
    deadline_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->close_all();
    });
  }

  asio::awaitable<void> from_client(std::shared_ptr<Relay> /*held*/) {
    boost::system::error_code ec;
    for (;;) {
      // A client with more calls unanswered than it may have open is not taking its replies:
      // what it sends waits in its socket, not as more replies queued in gRPC.
      while (bound_.open_calls() > door_->bounds.max_calls && client_.is_open()) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!client_.is_open()) break;
      if (!in_) {
        co_await client_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        in_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBuffer);
      }
      const std::size_t n =
          co_await client_.async_read_some(asio::buffer(in_.get(), kBuffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (fault_ != FrameBound::Outcome::pass || inner_done_) continue;  // closing: dropped
      const auto v = bound_.feed(std::span<const std::uint8_t>(in_.get(), n));
      if (!spoken_ && bound_.last_stream() > 0) spoken_ = true;
      follow_calls();
      if (v.pass > 0) {
        co_await asio::async_write(inner_, asio::buffer(in_.get(), v.pass),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (v.outcome != FrameBound::Outcome::pass) {
        fault_ = v.outcome;
        const auto why = FrameBound::describe(v.outcome);
        if (door_->fault_lines.first(address_, why)) log.warn("Closed gRPC connection from {}: {}", address_, why);
        // Nothing more is read from this client. gRPC sees its peer leave; the other direction
        // then writes the GOAWAY, and the connection is closed within the bound whatever happens.
        auto self = shared_from_this();
        deadline_.expires_after(kFaultClose);
        deadline_.async_wait([self](const boost::system::error_code& e) {
          if (!e) self->close_all();
        });
        boost::system::error_code ignored;
        inner_.shutdown(unix_socket::shutdown_both, ignored);
        co_return;
      }
    }
    close_all();
  }

  asio::awaitable<void> to_client(std::shared_ptr<Relay> /*held*/) {
    boost::system::error_code ec;
    for (;;) {
      if (!out_) {
        co_await inner_.async_wait(unix_socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        out_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBuffer);
      }
      const std::size_t n =
          co_await inner_.async_read_some(asio::buffer(out_.get(), kBuffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      ended_.clear();
      out_frames_.feed(std::span<const std::uint8_t>(out_.get(), n), &ended_);
      stall_.expires_after(door_->bounds.write_stall);
      stall_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e) self->close_all();
      });
      co_await asio::async_write(client_, asio::buffer(out_.get(), n), asio::redirect_error(asio::use_awaitable, ec));
      stall_.cancel();
      if (ec) {
        close_all();
        co_return;
      }
      for (auto stream : ended_) bound_.answered(stream);
      if (!ended_.empty()) {
        resume_.cancel();
        follow_calls();
      }
    }
    inner_done_ = true;
    if (fault_ == FrameBound::Outcome::pass) {
      if (client_.is_open()) linger();
      co_return;
    }
    // The close is already timed (from_client).
    if (out_frames_.at_boundary()) {
      const auto frame = goaway_frame(bound_.last_stream(), FrameBound::goaway_code(fault_));
      co_await asio::async_write(client_, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    }
    boost::system::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<GrpcDoor::State> door_;
  tcp::socket client_;
  unix_socket inner_;
  std::string address_;
  sdk::network::ConnectionGate::Admission place_;  // in the door's count while the relay lives
  sdk::network::ConnectionGate::FirstMessage first_call_;
  bool quiet_ = true;  // among the connections that may give way (until its first call)
  bool spoken_ = false;  // the client has opened a call
  asio::steady_timer deadline_;
  asio::steady_timer resume_;  // wakes a client's reading held for its unanswered calls
  asio::steady_timer stall_;   // a write the client does not take
  FrameBound bound_;
  FrameBoundaries out_frames_;
  std::vector<std::uint32_t> ended_;  // calls ended in the bytes being written
  FrameBound::Outcome fault_ = FrameBound::Outcome::pass;
  bool inner_done_ = false;
  std::unique_ptr<std::uint8_t[]> in_;
  std::unique_ptr<std::uint8_t[]> out_;
};

}  // namespace

void GrpcDoor::State::on_accepted(sdk::network::Accepted c, const std::shared_ptr<State>& self) {
  int pair[2];
  boost::system::error_code ec;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    gate->accept_failed(boost::system::error_code(errno, boost::system::system_category()));
    c.socket.close(ec);
    return;
  }
  c.socket.set_option(tcp::no_delay(true), ec);
  // What a client that does not read leaves in the kernel is bounded here, not by its autotuning
  // (megabytes a connection).
  c.socket.set_option(asio::socket_base::send_buffer_size(kClientSendBuffer), ec);
  unix_socket inner(c.socket.get_executor());
  inner.assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  serve(pair[1], c.peer);
  std::make_shared<Relay>(self, std::move(c.socket), std::move(inner), address_text(c.peer), std::move(c.admission))
      ->start();
}

Result<std::shared_ptr<GrpcDoor>, std::string> GrpcDoor::open(std::string_view listen_address, DoorBounds bounds,
                                                              Serve serve) {
  auto state = std::make_shared<State>();
  state->bounds = bounds;
  state->serve = std::move(serve);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, bounds.threads); ++i)
    state->loops.push_back(std::make_unique<asio::io_context>(1));
  auto ex = state->loops[0]->get_executor();
  Result<tcp::acceptor, std::string> bound = [&]() -> Result<tcp::acceptor, std::string> {
    if (auto ep = sdk::network::parse_listen_literal(listen_address)) {
      auto r = sdk::network::bind_tcp_listener(ex, *ep);
      if (!r) return Err(r.error().message());
      return std::move(*r);
    }
    return sdk::network::bind_tcp_listener(ex, listen_address);
  }();
  if (!bound) return Err(bound.error());
  sdk::network::AcceptTexts texts;
  texts.door = "gRPC";
  texts.log = log;
  // Each connection holds three descriptors: the client's socket and both ends of its relay.
  state->gate = sdk::network::ConnectionGate::create(std::move(texts), {bounds.max_connections, bounds.per_address, 3});
  sdk::network::share_descriptors(state->gate);
  std::weak_ptr<State> weak = state;
  state->accept = sdk::network::AcceptLoop::create(
      std::move(*bound), state->gate,
      [weak](sdk::network::Accepted c) {
        if (auto s = weak.lock()) s->on_accepted(std::move(c), s);
      },
      [raw = state.get()] {
        auto& loop = *raw->loops[raw->next_loop];
        raw->next_loop = (raw->next_loop + 1) % raw->loops.size();
        return loop.get_executor();
      });
  return std::shared_ptr<GrpcDoor>(new GrpcDoor(std::move(state)));
}

void GrpcDoor::start() {
  asio::co_spawn(*state_->loops[0], state_->accept->run(), asio::detached);
  for (auto& loop : state_->loops) {
    state_->threads.emplace_back([l = loop.get()] {
      auto work = asio::make_work_guard(*l);
      l->run();
    });
  }
}

std::uint16_t GrpcDoor::port() const { return state_->accept ? state_->accept->local_endpoint().port() : 0; }

void GrpcDoor::stop_accepting() {
  if (state_->stopped) return;
  if (state_->accept) state_->accept->close();
}

void GrpcDoor::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  for (auto& loop : state_->loops) loop->stop();
  for (auto& t : state_->threads)
    if (t.joinable()) t.join();
  state_->threads.clear();
  // The loops' pending work holds the relays and the accept loop: destroying the loops ends them.
  state_->accept.reset();
  state_->loops.clear();
}

GrpcDoor::~GrpcDoor() { stop(); }

}  // namespace ostrivel::grpc
