#pragma once
// The service as this process's own code reaches it: the running server's handler itself, found
// by the port its listener is bound to, with no transport between. A caller inside the process
// (the REST bridge) makes no connection, holds no place at the door or among the waiting calls,
// and counts against no address's share; it stands where a loopback caller does, and its
// credentials are judged as a gRPC call's are.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "grpc/api/global_api.hpp"

namespace ostrivel::grpc {

// One call: the method's index in the service's table, the encoded request and the caller's
// "authorization" value; the encoded reply or the call's status.
using LocalCall =
    std::function<boost::asio::awaitable<Result<std::string, CallStatus>>(int method, std::string request,
                                                                          std::string authorization)>;

// Made known while the server serves on `port`; an empty function withdraws it (before the
// shutdown).
void publish_in_process(std::uint16_t port, LocalCall call);
// The service of the server listening on `port` in this process, or an empty function.
LocalCall in_process_service(std::uint16_t port);

}  // namespace ostrivel::grpc
