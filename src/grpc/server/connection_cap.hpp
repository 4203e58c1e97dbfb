#pragma once
// gRPC (1.51) keeps no count of its connections and has no cap on them. This one counts the
// sockets connected to the gRPC listener's port through the kernel's socket table and, past the
// cap, shuts down those that arrived while it was full, which gRPC then closes as it would a peer
// that left. It looks every 50 ms near the cap and every 200 ms below three quarters of it, so a
// connection past the cap lives at most about that long.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrivel::grpc {

class ConnectionCap {
 public:
  // Watches TCP port `port` of this process; `cap` connections at most.
  ConnectionCap(std::uint16_t port, std::size_t cap);
  ~ConnectionCap();  // stops watching
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrivel::grpc
