#pragma once
// The gRPC server of "global.api": cleartext HTTP/2 on one address, every call handed to the
// API handler and run on the server's Asio runtime. No gRPC header is needed to start it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "grpc/api/global_api.hpp"

namespace grpc {
class ServerBuilder;
}

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::grpc {

// Serves on `listen_address` ("1.2.3.4:50051" or "[::]:50051") until `shutdown` is cancelled,
// then drains the open calls and completes with success. A socket that cannot be bound ends
// it at once with MediaError Other "transport error". Logs "gRPC server listening on {}"
// before binding and "gRPC server shutting down" when the token fires.
boost::asio::awaitable<Result<void, codec::MediaError>> start_grpc_server(
    std::string listen_address, std::shared_ptr<manager::stream::StreamManager> stream_manager,
    async::CancellationToken shutdown, ApiEnvironment env);

// What one gRPC connection may hold: the listener's bounds.
struct GrpcBounds {
  std::size_t max_connections = 10000;           // OSTRIVEL_GRPC_MAX_CONNECTIONS
  std::chrono::seconds handshake{10};            // the HTTP/2 preface and SETTINGS
  std::chrono::seconds idle{300};                // OSTRIVEL_GRPC_IDLE_SECONDS: no call in flight
  // OSTRIVEL_GRPC_KEEPALIVE_SECONDS: the server pings each connection this often and closes one
  // that has not answered within keepalive_timeout (a client that reads nothing holds its calls
  // forever otherwise: they wait for a window it never gives, so the connection is never idle).
  std::chrono::seconds keepalive{60};
  std::chrono::seconds keepalive_timeout{20};
  std::size_t max_message = 4 * 1024 * 1024;     // a request message
  int max_streams = 100;                         // calls at once on one connection
  // Calls whose message has not come, all connections together (a tenth of it per address).
  std::size_t max_waiting_calls = 4096;
  // OSTRIVEL_GRPC_MESSAGE_SECONDS: how long after its headers a call's message may take; past it
  // the call ends (DEADLINE_EXCEEDED) and its waiting place is free.
  std::chrono::seconds message{10};
  // gRPC's memory quota, all connections together: this much a connection of the cap, at least
  // min_memory.
  std::size_t memory_per_connection = 24 * 1024;
  std::size_t min_memory = 64 * 1024 * 1024;
};
GrpcBounds grpc_bounds_from_env();
// The channel arguments and memory quota that hold `bounds` (the cap, the handshake deadline and
// the frame bound are the door's: door.hpp).
void apply_grpc_bounds(::grpc::ServerBuilder& builder, const GrpcBounds& bounds);

// Whether a gRPC peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000") names this host's
// loopback.
bool is_loopback_peer(std::string_view peer);

}  // namespace ostrivel::grpc
