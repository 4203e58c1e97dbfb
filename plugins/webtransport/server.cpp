#include "webtransport/server.hpp"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "base/async/select.hpp"
#include "base/async/spawn.hpp"
#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "quic/server.hpp"
#include "quic/tls.hpp"
#include "sdk/network/bind.hpp"

namespace plugin_webtransport {
namespace {

namespace asio = boost::asio;
using ostrivel::codec::MediaError;
using udp = asio::ip::udp;
const ostrivel::Logger log{"plugin_webtransport::plugin"};

ostrivel::Result<ostrivel::quic::Bytes, MediaError> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return ostrivel::Err(MediaError::io(std::error_code(errno, std::generic_category())));
  ostrivel::quic::Bytes out;
  std::uint8_t buf[16384];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return ostrivel::Err(MediaError::io(std::error_code(err, std::generic_category())));
  return out;
}

// Failed handshakes of every endpoint of the process: anyone can cause one per datagram.
ostrivel::RepeatLog::Windowed& handshake_failure_log() {
  static ostrivel::RepeatLog::Windowed budget(10, std::chrono::seconds(10));
  return budget;
}

// Connections that failed, by their peer's address and how: any peer can end as many as it opens.
ostrivel::RepeatLog::Keyed& connection_end_lines() {
  static ostrivel::RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
// The lines of connections that come and go as they should: a few every few seconds, then counted.
ostrivel::RepeatLog::Windowed& connection_lines() {
  static ostrivel::RepeatLog::Windowed budget(10, std::chrono::seconds(10));
  return budget;
}
bool connection_line() {
  auto v = connection_lines().take();
  if (v.log && v.held_back > 0) log.info("{} more connection lines were not logged", v.held_back);
  return v.log;
}

// One connection: handshake, then every stream the peer opens is accepted and released unread.
asio::awaitable<void> webtransport_connection(std::unique_ptr<ostrivel::quic::Connection> conn) {
  auto hs = co_await conn->handshake();
  if (!hs) {
    if (auto v = handshake_failure_log().take(); v.log) {
      if (v.held_back > 0) log.warn("{} more failed handshakes were not logged", v.held_back);
      log.error("Connection error: io error: {}", hs.error().text);
    }
    co_return;
  }
  if (connection_line()) log.info("WebTransport connection from {}", address_text(conn->remote()));
  for (;;) {
    auto s = co_await conn->next_stream();
    if (!s) {
      const auto& e = s.error();
      using Kind = ostrivel::quic::ConnectionError::Kind;
      if (e.is_application_close()) {
        if (connection_line()) log.info("Connection closed by peer");
      } else if (e.kind == Kind::LocallyClosed) {
        if (connection_line()) log.info("Connection closed");
      } else if (connection_end_lines().first(conn->remote().address().to_string(),
                                              e.kind == Kind::TimedOut ? "timed out" : "error")) {
        // A peer that vanishes (its idle time ran out) has left, as a client may; anything else
        // the peer's transport did wrong stays an error. Either once per address, then counted.
        if (e.kind == Kind::TimedOut) log.info("Connection error: {}", e.text);
        else log.error("Connection error: {}", e.text);
      }
      co_return;
    }
    if (s.value().bidirectional) log.debug("Accepted bidirectional stream");
    else log.debug("Accepted unidirectional stream");
    conn->release(s.value());
  }
}

struct Prepared {
  std::unique_ptr<ostrivel::quic::Server> server;
  udp::endpoint addr;
};

// Certificate, TLS settings, address, endpoint: all or the failure.
ostrivel::Result<Prepared, MediaError> prepare(const ServerArgs& args, const asio::any_io_executor& ex,
                                               const ostrivel::async::CancellationToken& shutdown) {
  ostrivel::quic::Bytes cert, key;
  if (!args.cert_file.empty() && !args.key_file.empty()) {
    auto c = read_file(args.cert_file);
    if (!c) return ostrivel::Err(std::move(c).error());
    auto k = read_file(args.key_file);
    if (!k) return ostrivel::Err(std::move(k).error());
    cert = std::move(c).value();
    key = std::move(k).value();
  } else {
    auto made = ostrivel::quic::generate_self_signed({"localhost"});
    if (!made) return ostrivel::Err(MediaError::internal("Failed to generate cert: " + made.error()));
    cert = std::move(made.value().cert_der);
    key = std::move(made.value().key_der);
  }
  auto form = ostrivel::quic::sniff_key_form(key);
  if (!form) return ostrivel::Err(MediaError::internal("Invalid private key: unknown or invalid key format"));
  auto tls = ostrivel::quic::make_server_tls(cert, key, *form);
  if (!tls) return ostrivel::Err(MediaError::internal("Failed to create server config: " + tls.error()));
  auto addr = parse_socket_address(args.listen_addr);
  if (!addr) return ostrivel::Err(MediaError::internal("Invalid listen address: " + addr.error()));
  ostrivel::quic::TransportSettings settings;
  settings.admission.max_connections = args.max_connections;
  settings.admission.max_connections_per_address = args.max_connections_per_address;
  settings.first_stream_timeout = std::chrono::seconds(args.session_timeout);
  // Anyone can send an Initial from anywhere: the refusals are one line, then counted.
  auto repeats = std::make_shared<ostrivel::RepeatLog>();
  settings.on_refused = [repeats](const udp::endpoint& from) {
    repeats->warn(log, "Refused WebTransport connection from {}: connection limit reached", address_text(from));
  };
  auto server = ostrivel::quic::Server::bind(ex, addr.value(), std::move(tls).value(), shutdown, std::move(settings));
  if (!server) return ostrivel::Err(MediaError::internal("Failed to create endpoint: " + server.error().message()));
  return Prepared{std::move(server).value(), addr.value()};
}

}  // namespace

ostrivel::Result<udp::endpoint, std::string> parse_socket_address(const std::string& text) {
  // The address is read as every other listener reads its own.
  auto ep = ostrivel::sdk::network::read_listen_addr(text);
  if (!ep) return ostrivel::Err(ep.error());
  return udp::endpoint(ep->address(), ep->port());
}

std::string address_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<void> run_webtransport_server(ServerArgs args, ostrivel::async::CancellationToken shutdown,
                                              std::shared_ptr<ServerOutcome> outcome) {
  auto ex = co_await asio::this_coro::executor;
  auto prepared = prepare(args, ex, shutdown);
  if (!prepared) {
    auto text = prepared.error().to_string();
    log.error("WebTransport server error: {}", text);
    outcome->fail("WebTransport server error: " + text);
    co_return;
  }
  outcome.reset();
  auto server = std::move(prepared.value().server);
  log.info("WebTransport server listening on {}", address_text(prepared.value().addr));
  for (;;) {
    auto next = co_await ostrivel::async::first_of(server->accept(), shutdown.cancelled());
    if (next.index() == 1) {
      log.info("WebTransport server shutting down");
      break;
    }
    auto conn = std::move(std::get<0>(next));
    if (!conn) break;  // the endpoint has closed
    // No handle kept: the connection ends by itself (the endpoint closes it at shutdown).
    (void)ostrivel::async::spawn(ex, webtransport_connection(std::move(conn)), "WebTransport connection");
  }
}

}  // namespace plugin_webtransport
