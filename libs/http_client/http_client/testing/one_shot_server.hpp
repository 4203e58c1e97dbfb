#pragma once
// A loopback HTTP peer for tests: it accepts one connection, keeps what it reads until the
// request's body is complete (by its Content-Length) and answers with the given reply bytes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace ostrivel::http_client::testing {

struct OneShotServer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::string request;  // what the client sent, once the reply is written
  std::thread thread;

  explicit OneShotServer(std::string reply, const char* address = "127.0.0.1")
      : acceptor(io, {boost::asio::ip::make_address(address), 0}) {
    thread = std::thread([this, reply = std::move(reply)] {
      namespace asio = boost::asio;
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      std::string buf;
      boost::system::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      const auto head_end = buf.find("\r\n\r\n") + 4;
      std::size_t length = 0;
      if (auto at = buf.find("Content-Length: "); at != std::string::npos) length = std::stoul(buf.substr(at + 16));
      while (buf.size() < head_end + length && !ec) {
        char chunk[4096];
        const auto n = s.read_some(asio::buffer(chunk), ec);
        buf.append(chunk, n);
      }
      request = buf;
      asio::write(s, asio::buffer(reply), ec);
    });
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  ~OneShotServer() { thread.join(); }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace ostrivel::http_client::testing
