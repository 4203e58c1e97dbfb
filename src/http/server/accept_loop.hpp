#pragma once
// The accept loop of the HTTP server and its shutdown signal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::http {

class HttpServer;

// Fired once at shutdown; the accept loop stops accepting (open connections carry on).
class ShutdownSignal {
 public:
  void fire();
  bool fired() const;
  // Runs `fn` at once when already fired, else when fired.
  void on_fire(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// Binds the server's address ("Failed to bind HTTP server to {}: {}" on failure).
Result<boost::asio::ip::tcp::acceptor, std::string> bind_http_listener(const HttpServer& server,
                                                                       const boost::asio::any_io_executor& executor);

// Accepts until the signal fires, one task (on its own strand) per connection.
boost::asio::awaitable<void> serve_http_listener(std::shared_ptr<HttpServer> server,
                                                 boost::asio::ip::tcp::acceptor acceptor,
                                                 std::shared_ptr<ShutdownSignal> shutdown);

// bind_http_listener, "HTTP server listening on {}", serve_http_listener.
boost::asio::awaitable<Result<void, std::string>> run_http_accept_loop(std::shared_ptr<HttpServer> server,
                                                                       std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace ostrivel::http
