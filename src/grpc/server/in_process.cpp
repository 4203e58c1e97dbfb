#include "grpc/server/in_process.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/support/channel_arguments.h>

#include <map>
#include <mutex>

namespace ostrivel::grpc {

namespace {

using Clock = std::chrono::steady_clock;

// One in-process channel and who holds it. The server ends a channel that has carried no call
// for its idle bound, as it ends an idle connection, and an in-process channel does not come
// back: one unused for half the bound is replaced instead of used.
struct Shared {
  std::shared_ptr<::grpc::Channel> channel;
  std::size_t held = 0;
  Clock::time_point last_released = Clock::now();
};

struct Entry {
  std::shared_ptr<::grpc::Server> server;
  std::chrono::seconds idle{300};
  std::shared_ptr<Shared> current;
};

struct Registry {
  std::mutex mu;
  std::map<std::uint16_t, Entry> by_port;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives the calls that complete during exit
  return *r;
}

// A holder's share of a channel: while it lives the channel is busy.
struct Lease {
  std::shared_ptr<Shared> shared;
  ~Lease() {
    std::lock_guard lock(registry().mu);
    --shared->held;
    shared->last_released = Clock::now();
  }
};

}  // namespace

void publish_in_process(std::uint16_t port, std::shared_ptr<::grpc::Server> server, std::chrono::seconds idle) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (server) r.by_port[port] = Entry{std::move(server), idle, nullptr};
  else r.by_port.erase(port);
}

std::shared_ptr<::grpc::Channel> in_process_channel(std::uint16_t port) {
  auto& r = registry();
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(r.mu);
    auto it = r.by_port.find(port);
    if (it == r.by_port.end()) return nullptr;
    auto& e = it->second;
    const auto now = Clock::now();
    if (!e.current || (e.current->held == 0 && now - e.current->last_released >= e.idle / 2)) {
      auto fresh = std::make_shared<Shared>();
      fresh->channel = e.server->InProcessChannel(::grpc::ChannelArguments());
      e.current = std::move(fresh);
    }
    ++e.current->held;
    shared = e.current;
  }
  auto lease = std::make_shared<Lease>();
  lease->shared = shared;
  return std::shared_ptr<::grpc::Channel>(lease, shared->channel.get());
}

bool is_in_process_peer(std::string_view peer) {
  // Every connection from outside is handed to gRPC by the door ("fd:N"; gRPC has no port of its
  // own), and an address names a socket: anything else came over an in-process channel, whose
  // peer text gRPC releases differ on.
  return !peer.starts_with("fd:") && !peer.starts_with("ipv4:") && !peer.starts_with("ipv6:") &&
         !peer.starts_with("unix:");
}

}  // namespace ostrivel::grpc
