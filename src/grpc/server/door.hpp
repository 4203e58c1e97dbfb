#pragma once
// The gRPC listener's door. gRPC 1.51 neither caps its connections nor bounds what a client
// sends on one (a header block without end, streams reset as fast as they are opened), so the
// listener is ours: our accept loop keeps the cap and the share of each address, and every
// connection's bytes reach gRPC through a socket pair, past the frame bound (frame_bound.hpp)
// and the deadline for the preface and SETTINGS. gRPC serves its end of each pair as a
// connection of its own (grpc::AddInsecureChannelFromFd) and keeps the idle close.
//
// The relay runs on threads of its own, never on the server's event loops; each direction holds
// one frame's worth of buffer and reads on only once the other side has taken what it read.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "grpc/server/frame_bound.hpp"

namespace ostrivel::grpc {

struct DoorBounds {
  std::size_t max_connections = 10000;
  // Connections of one address at once; 0: the accept loop's default share of the cap.
  std::size_t per_address = 0;
  std::chrono::milliseconds handshake{10000};  // the preface and the client's SETTINGS
  // Calls a connection may have unanswered (gRPC's streams at once): past them its client is
  // read no further until it has taken their ends.
  std::size_t max_calls = 100;
  // A client that takes none of what the server writes for this long is closed.
  std::chrono::milliseconds write_stall{30000};
  FrameLimits frames;
  std::size_t threads = 2;
};

// Which of gRPC's connections come from this host's loopback: gRPC names a connection it serves
// from a descriptor "fd:N", so the door notes each descriptor's peer before it hands it over.
class PeerBook {
 public:
  void note(int fd, bool loopback, std::string address = {});
  // The peer of a gRPC peer text: "fd:N" from this book, "ipv4:..."/"ipv6:..." from the text.
  bool loopback(std::string_view peer) const;
  // The client's address noted for "fd:N" (what failed logins and waiting calls are counted by);
  // any other text as it is.
  std::string address(std::string_view peer) const;

 private:
  struct Peer {
    bool loopback = false;
    std::string address;
  };
  mutable std::mutex mu_;
  std::unordered_map<int, Peer> by_fd_;
};

class GrpcDoor {
 public:
  // Gives gRPC its end of a connection (it owns the descriptor from then on).
  using Serve = std::function<void(int fd, const boost::asio::ip::tcp::endpoint& peer)>;

  // Binds `listen_address`; an error text names the cause.
  static Result<std::shared_ptr<GrpcDoor>, std::string> open(std::string_view listen_address, DoorBounds bounds,
                                                             Serve serve);
  ~GrpcDoor();

  void start();
  // The port the listener is bound to (for a listen address of port 0).
  std::uint16_t port() const;
  // No connection is accepted after this; those open go on.
  void stop_accepting();
  // Ends every connection and the relay's threads.
  void stop();

  struct State;

 private:
  explicit GrpcDoor(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrivel::grpc
