// The QUIC server's receive loop as a peer reaches it: one real endpoint on loopback, and each
// input split into datagrams (two-byte big-endian length, then the bytes; a short tail is one
// more datagram, so empty and tiny datagrams come easily) that a client socket sends to it.
// After them goes a probe of an unknown version, which the endpoint answers with a version
// negotiation: once that answer is back, every datagram before it went through the loop, and
// the endpoint is still serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quic/server.hpp"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace ostrivel::quic;

constexpr std::size_t kProbeCidLen = 8;

struct Rig {
  asio::io_context io;
  ostrivel::async::CancellationToken stop;
  std::unique_ptr<Server> server;
  int client = -1;
  sockaddr_in to{};
  std::uint64_t probes = 0;

  Rig() {
    auto made = generate_self_signed({"localhost"});
    if (!made) std::abort();
    auto tls = make_server_tls(made.value().cert_der, made.value().key_der, KeyForm::Pkcs8);
    if (!tls) std::abort();
    TransportSettings settings;
    settings.handshake_timeout = std::chrono::milliseconds(200);
    auto bound = Server::bind(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                              std::move(tls).value(), stop, settings);
    if (!bound) std::abort();
    server = std::move(bound).value();
    asio::co_spawn(io, accept_loop(), asio::detached);
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (client < 0) std::abort();
    to.sin_family = AF_INET;
    to.sin_port = htons(server->local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // Attempts that complete are dropped at once, as a connection the application refuses.
  asio::awaitable<void> accept_loop() {
    auto* s = server.get();
    while (auto conn = co_await s->accept()) {
    }
  }
  void send(const std::uint8_t* data, std::size_t n) {
    (void)::sendto(client, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // True once the endpoint has answered the probe of this round.
  bool probe() {
    std::array<std::uint8_t, 1200> p{};
    p[0] = 0xc0;
    const std::uint32_t version = htonl(0x1a2a3a4a);  // reserved for exercising negotiation
    std::memcpy(&p[1], &version, 4);
    p[5] = kProbeCidLen;
    p[6 + kProbeCidLen] = kProbeCidLen;
    const std::uint64_t round = ++probes;
    std::memcpy(&p[7 + kProbeCidLen], &round, sizeof round);  // our source id: comes back as the destination
    send(p.data(), p.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::array<std::uint8_t, 65536> in;
    while (std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(1));
      for (;;) {
        const auto n = ::recv(client, in.data(), in.size(), 0);
        if (n < 0) break;
        // A version negotiation: long header, version 0, our id as its destination.
        if (n >= 6 + static_cast<long>(kProbeCidLen) && (in[0] & 0x80) && in[1] == 0 && in[2] == 0 && in[3] == 0 &&
            in[4] == 0 && in[5] == kProbeCidLen && std::memcmp(&in[6], &round, sizeof round) == 0)
          return true;
      }
    }
    return false;
  }
};

Rig& rig() {
  static Rig* r = new Rig;  // lives as long as the process: the endpoint is one for every input
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& r = rig();
  std::size_t at = 0;
  int sent = 0;
  while (at < size && sent < 64) {
    if (size - at < 2) {
      r.send(data + at, size - at);
      break;
    }
    std::size_t len = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    len = std::min(len, size - at);
    r.send(data + at, len);
    at += len;
    ++sent;
  }
  if (size == 0) r.send(data, 0);
  if (!r.probe()) __builtin_trap();  // the endpoint stopped answering: its loop is gone
  return 0;
}
