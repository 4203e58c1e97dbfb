#pragma once
// A real QUIC endpoint on loopback and clients that complete a genuine handshake with it, then
// speak past their QUIC library: each packet after the handshake is sealed by hand (one_rtt.hpp),
// so any 1-RTT frame at all can reach the endpoint, and its answer is opened to find how it
// closed the connection. For the table test beside it and the fuzz target of the same name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "one_rtt.hpp"
#include "probe_client.hpp"
#include "quic/server.hpp"
#include "quic/tls.hpp"

namespace ostrivel::quic::testing {

class AfterHandshakeRig {
 public:
  static constexpr std::size_t kClientCidLen = 16;  // what ProbeClient hands out

  struct Peer {
    int fd = -1;
    std::unique_ptr<ProbeClient> client;
    TrafficSecrets secrets;
    Bytes server_cid;
    std::optional<OneRttKeys> tx, rx;
    std::uint32_t next_pn = 1u << 20;  // far past what the client's library used
    ~Peer() {
      if (fd >= 0) ::close(fd);
    }
  };

  explicit AfterHandshakeRig(TransportSettings settings = {}) {
    auto made = generate_self_signed({"localhost"});
    if (!made) return;
    auto tls = make_server_tls(made.value().cert_der, made.value().key_der, KeyForm::Pkcs8);
    if (!tls) return;
    auto bound = Server::bind(io_.get_executor(), boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                              std::move(tls).value(), stop_, settings);
    if (!bound) return;
    server_ = std::move(bound).value();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
  }
  ~AfterHandshakeRig() {
    stop_.cancel();
    io_.run_for(std::chrono::milliseconds(20));
  }

  bool ok() const { return server_ != nullptr; }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }

  // A fresh client, handshaken, with its 1-RTT keys; nothing when the handshake did not finish.
  std::unique_ptr<Peer> connect(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto p = std::make_unique<Peer>();
    p->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{}, remote = server_addr();
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (p->fd < 0 || ::bind(p->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
    socklen_t len = sizeof local;
    ::getsockname(p->fd, reinterpret_cast<sockaddr*>(&local), &len);
    p->client = std::make_unique<ProbeClient>(reinterpret_cast<sockaddr*>(&local), sizeof local,
                                              reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (!p->client->ok()) return nullptr;
    p->secrets.attach(p->client->session());
    const auto until = std::chrono::steady_clock::now() + limit;
    // A few rounds past the client's end of the handshake: its Finished has to reach the server.
    int after = 0;
    while (std::chrono::steady_clock::now() < until && after < 5 && p->client->ok()) {
      for (auto& d : p->client->write()) send(*p, d);
      io_.run_for(std::chrono::milliseconds(1));
      for (auto& d : receive(*p)) p->client->read(d.data(), d.size());
      if (p->client->established()) ++after;
    }
    for (auto& d : p->client->write()) send(*p, d);
    io_.run_for(std::chrono::milliseconds(1));
    if (!p->client->established() || !p->secrets.ready()) return nullptr;
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(p->client->conn());
    p->server_cid.assign(dcid->data, dcid->data + dcid->datalen);
    p->tx.emplace(p->secrets.client);
    p->rx.emplace(p->secrets.server);
    if (!p->tx->ok() || !p->rx->ok()) return nullptr;
    (void)receive(*p);
    return p;
  }

  // Sends every payload as one 1-RTT packet, lets the endpoint work for `wait`, and gives the
  // error code of the CONNECTION_CLOSE it answered with, if it did.
  std::optional<std::uint64_t> exchange(Peer& p, const std::vector<Bytes>& payloads,
                                        std::chrono::milliseconds wait = std::chrono::milliseconds(20)) {
    for (const auto& f : payloads) send(p, p.tx->seal(p.server_cid, p.next_pn++, f));
    std::optional<std::uint64_t> code;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      io_.run_for(std::chrono::milliseconds(1));
      for (auto& d : receive(p)) {
        auto at = short_header_at(d);
        if (!at) continue;
        auto plain = p.rx->open(Bytes(d.begin() + static_cast<std::ptrdiff_t>(*at), d.end()), kClientCidLen);
        if (!plain) continue;
        if (auto c = connection_close_code(*plain); c && !code) code = c;
      }
      if (code) break;
    }
    return code;
  }

  // Ends the peer's connection politely (CONNECTION_CLOSE, no error) so that it leaves the endpoint.
  void close(Peer& p) {
    send(p, p.tx->seal(p.server_cid, p.next_pn++, Bytes{0x1c, 0x00, 0x00, 0x00}));
    io_.run_for(std::chrono::milliseconds(1));
  }

  // True once the endpoint has answered a probe of an unknown version: its loop still serves.
  bool endpoint_alive() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to = server_addr();
    std::array<std::uint8_t, 1200> pkt{};
    pkt[0] = 0xc0;
    const std::uint32_t version = htonl(0x1a2a3a4a);
    std::memcpy(&pkt[1], &version, 4);
    pkt[5] = 8;
    pkt[14] = 8;
    (void)::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool answered = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::array<std::uint8_t, 2048> in{};
    while (!answered && std::chrono::steady_clock::now() < until) {
      io_.run_for(std::chrono::milliseconds(1));
      const auto n = ::recv(fd, in.data(), in.size(), 0);
      answered = n > 5 && (in[0] & 0x80) && in[1] == 0 && in[2] == 0 && in[3] == 0 && in[4] == 0;
    }
    ::close(fd);
    return answered;
  }

 private:
  sockaddr_in server_addr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void send(Peer& p, const Bytes& d) {
    sockaddr_in to = server_addr();
    (void)::sendto(p.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  static std::vector<Bytes> receive(Peer& p) {
    std::vector<Bytes> out;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      const auto n = ::recv(p.fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  // Where the short-header packet of a datagram starts, past any long-header packets before it.
  static std::optional<std::size_t> short_header_at(const Bytes& d) {
    std::size_t at = 0;
    while (at < d.size() && (d[at] & 0x80)) {
      const bool initial = ((d[at] >> 4) & 0x03) == 0;
      std::size_t i = at + 5;
      if (i >= d.size()) return std::nullopt;
      i += 1 + d[i];
      if (i >= d.size()) return std::nullopt;
      i += 1 + d[i];
      if (initial) {
        auto tl = get_varint(d, i);
        if (!tl) return std::nullopt;
        i += *tl;
      }
      auto len = get_varint(d, i);
      if (!len) return std::nullopt;
      at = i + *len;
    }
    if (at >= d.size()) return std::nullopt;
    return at;
  }
  // Handshaken connections stay open, their streams released unread, as the plugin does.
  static boost::asio::awaitable<void> hold(std::unique_ptr<Connection> c) {
    auto hs = co_await c->handshake();
    if (!hs) co_return;
    for (;;) {
      auto s = co_await c->next_stream();
      if (!s) co_return;
      c->release(s.value());
    }
  }
  boost::asio::awaitable<void> accept_loop() {
    auto* s = server_.get();
    while (auto conn = co_await s->accept()) boost::asio::co_spawn(io_, hold(std::move(conn)), boost::asio::detached);
  }

  boost::asio::io_context io_;
  async::CancellationToken stop_;
  std::unique_ptr<Server> server_;
};

}  // namespace ostrivel::quic::testing
