#pragma once
// The service as this process's own code reaches it: gRPC's in-process channel of the running
// server, found by the port its listener is bound to. A caller inside the process (the REST
// bridge) makes no connection, holds no place at the door and counts against no address's share.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace grpc {
class Channel;
class Server;
}  // namespace grpc

namespace ostrivel::grpc {

// Made known while `server` serves on `port`; `idle` is its idle close (which ends an in-process
// channel as it ends a connection). `nullptr` withdraws it (before the shutdown).
void publish_in_process(std::uint16_t port, std::shared_ptr<::grpc::Server> server, std::chrono::seconds idle);
// A channel to the server listening on `port` in this process, or nothing. One channel serves
// every caller; it is renewed before the server's idle close could have ended it. Hold it for the
// call: the channel counts as busy while it is held.
std::shared_ptr<::grpc::Channel> in_process_channel(std::uint16_t port);

// The peer text gRPC gives a call that came over an in-process channel.
bool is_in_process_peer(std::string_view peer);

}  // namespace ostrivel::grpc
