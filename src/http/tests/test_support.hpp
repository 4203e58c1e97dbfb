#pragma once
// An HTTP server on 127.0.0.1 with an ephemeral port, run on two threads (or one), plus a blocking client.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server/accept_loop.hpp"
#include "http/server/http_server.hpp"

namespace ostrivel::http::test {

class TestServer {
 public:
  // `threads` 1: a single event loop, as each of the server's serving loops is.
  explicit TestServer(HttpServerSettings settings = {}, std::shared_ptr<HttpStreamServices> streams = nullptr,
                      int threads = 2) {
    settings.listen_addr = "127.0.0.1:0";
    server = HttpServer::create(std::move(settings), std::move(streams));
    auto acc = bind_http_listener(*server, ioc.get_executor());
    if (!acc) throw std::runtime_error(acc.error());
    port = acc->local_endpoint().port();
    shutdown = std::make_shared<ShutdownSignal>();
    boost::asio::co_spawn(ioc, serve_http_listener(server, std::move(acc).value(), shutdown),
                          boost::asio::detached);
    for (int i = 0; i < threads; ++i) this->threads.emplace_back([this] { ioc.run(); });
  }
  ~TestServer() {
    shutdown->fire();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  boost::asio::io_context ioc;
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<ShutdownSignal> shutdown;
  unsigned short port = 0;
  std::vector<std::thread> threads;
};

class Client {
 public:
  explicit Client(unsigned short port, int timeout_s = 10) : sock(ctx) {
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{timeout_s, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& data) { boost::asio::write(sock, boost::asio::buffer(data)); }
  // Everything until the server closes (or the receive time-out). The client sends nothing more,
  // so a server that keeps the connection for further requests closes it after its replies.
  std::string read_all() {
    ::shutdown(sock.native_handle(), SHUT_WR);
    std::string out;
    char buf[8192];
    while (true) {
      ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `needle` appears (or the connection ends).
  std::string read_until(const std::string& needle, std::string& acc) {
    char buf[8192];
    while (acc.find(needle) == std::string::npos) {
      ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      acc.append(buf, static_cast<std::size_t>(n));
    }
    return acc;
  }
  // True when the peer closed (recv returns 0) before the receive time-out.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, 0);
    return n == 0;
  }
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket sock;
};

inline std::string request(unsigned short port, const std::string& raw) {
  Client c(port);
  c.send(raw);
  return c.read_all();
}

inline std::string body_of(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

}  // namespace ostrivel::http::test
