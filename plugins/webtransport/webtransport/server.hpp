#pragma once
// The server task (certificate, TLS settings, endpoint, accept loop) and the task of each
// connection. Everything runs on the strand the server task is spawned on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "codec/media_error.hpp"

namespace plugin_webtransport {

struct ServerArgs {
  std::string listen_addr;
  std::string cert_file;
  std::string key_file;
  // The listener's bounds (see config.hpp).
  std::uint32_t max_connections = 10000;
  std::uint32_t max_connections_per_address = 100;
  std::uint32_t session_timeout = 10;  // seconds
};

// What the server task tells the plugin once start has returned: whether it failed, and why.
// Written by the task, read by status queries on any thread.
class ServerOutcome {
 public:
  void fail(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
  // The display text of the failure, once the task has failed.
  std::optional<std::string> failure() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> error_;
};

// "IP:port" or "[IPv6]:port", no host names.
ostrivel::Result<boost::asio::ip::udp::endpoint, std::string> parse_socket_address(const std::string& text);
// The standard text of an address: "1.2.3.4:5", "[::1]:5".
std::string address_text(const boost::asio::ip::udp::endpoint& ep);

// The whole server task: certificate, address, endpoint, then the accept loop. Its failure is
// logged ("WebTransport server error: {}"), told to `outcome`, and ends the task only.
boost::asio::awaitable<void> run_webtransport_server(ServerArgs args, ostrivel::async::CancellationToken shutdown,
                                                     std::shared_ptr<ServerOutcome> outcome);

}  // namespace plugin_webtransport
