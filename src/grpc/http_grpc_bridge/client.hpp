#pragma once
// The bridge's client of "global.api": this process's own server called in-process (in_process.hpp),
// or, for a service of another process, one channel per bridged request; unary calls encoded and
// decoded with the server's own codec. gRPC++ stays inside client.cpp.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "grpc/api/global_api.hpp"
#include "grpc/pb/codec.hpp"
#include "grpc/pb/global/messages.hpp"

namespace ostrivel::grpc::http_grpc_bridge {

class GlobalApiClient {
 public:
  // Connects to "host:port"; fails with the connection error's text.
  static boost::asio::awaitable<Result<GlobalApiClient, std::string>> connect(std::string address,
                                                                             std::chrono::milliseconds limit);

  // One unary call with a deadline of `limit` (waiting for the connection counts against it).
  // Statuses: the server's, transport failures, 4 when the deadline passed, 13 "Missing
  // response message." for a reply without a message and 13 with the decoder's text for a
  // reply that does not decode.
  // Sent as the "authorization" metadata of every call; nothing is sent when empty.
  void set_authorization(std::string value) { authorization_ = std::move(value); }

  boost::asio::awaitable<Result<pb::Message, CallStatus>> call(const pb::global::MethodDesc& method,
                                                              const pb::Message& request,
                                                              std::chrono::milliseconds limit) const;

 private:
  struct Channel;
  explicit GlobalApiClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel> channel_;  // a service of another process; none in-process
  std::string authorization_;
};

}  // namespace ostrivel::grpc::http_grpc_bridge
