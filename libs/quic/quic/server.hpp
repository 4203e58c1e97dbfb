#pragma once
// A QUIC server endpoint on one UDP socket (ngtcp2 + GnuTLS behind it). The endpoint, its
// connections and every call on them live on one serial executor (a strand): bind it there and
// await its operations from coroutines running there.
//
//   auto server = Server::bind(strand, addr, tls, token);      // listening
//   while (auto conn = co_await server->accept()) spawn(conn);  // handshake in the task
//
// Dropping the Server stops accepting; connections already handed out keep the socket and the
// TLS credentials alive until they end. When the token fires, every connection is closed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "quic/admission.hpp"
#include "quic/tls.hpp"

namespace ostrivel::quic {

// What every connection of the endpoint advertises to its peer.
struct TransportSettings {
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t stream_window = 1250000;
  std::uint64_t connection_window = (1ULL << 62) - 1;
  std::uint64_t max_datagram_frame_size = 65535;  // advertised; received datagrams are dropped
  // How long a connection attempt may take to complete its handshake, and how many may be in
  // progress at once (see admission.hpp).
  std::chrono::milliseconds handshake_timeout{10000};
  // How long a handshaken connection may go without the peer opening a stream (where its first
  // request would come); its PINGs do not count. Zero: no such limit, the idle time-out alone.
  std::chrono::milliseconds first_stream_timeout{0};
  AdmissionLimits admission;
  // Told of every attempt refused over a connection cap (on the endpoint's executor).
  std::function<void(const boost::asio::ip::udp::endpoint&)> on_refused;
};

// What the endpoint holds and has turned away, for the status and the tests.
struct EndpointStats {
  std::size_t pending_handshakes = 0;  // connection attempts not yet handshaken
  std::size_t connections = 0;         // everything that still holds state, handshaken or not
  std::size_t objects = 0;             // connection objects alive, held by the endpoint or a handle
  std::uint64_t retries_sent = 0;
  std::uint64_t dropped_initials = 0;  // over a cap, or with a token that did not check out
  std::uint64_t refused = 0;           // answered CONNECTION_REFUSED over a connection cap
};

// How a connection ended (or failed to start), with its display text.
struct ConnectionError {
  enum class Kind {
    VersionMismatch,    // "peer doesn't implement any supported version"
    TransportError,     // detected here
    ConnectionClosed,   // the peer's QUIC layer closed it: "aborted by peer: ..."
    ApplicationClosed,  // the peer's application closed it: "closed by peer: ..."
    Reset,              // stateless reset
    TimedOut,
    LocallyClosed,
    CidsExhausted,
  };
  Kind kind = Kind::LocallyClosed;
  std::string text;
  bool is_application_close() const { return kind == Kind::ApplicationClosed; }
};

struct PeerStream {
  std::int64_t id = 0;
  bool bidirectional = false;
};

namespace detail {
struct Conn;
struct Endpoint;
}  // namespace detail

// The application's handle of one connection. Dropping it while the connection is open closes
// it with application code 0.
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::Conn> c);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Completes the handshake (or yields why it failed).
  boost::asio::awaitable<Result<void, ConnectionError>> handshake();
  boost::asio::ip::udp::endpoint remote() const;
  // The next stream the peer opened, in order, or the end of the connection.
  boost::asio::awaitable<Result<PeerStream, ConnectionError>> next_stream();
  // Gives the stream back unread: STOP_SENDING for the peer's half, our half ended; its credit
  // returns to the peer once both halves are done.
  void release(const PeerStream& s);

 private:
  std::shared_ptr<detail::Conn> c_;
};

class Server {
 public:
  // Binds the UDP socket on `ex` (a strand).
  static Result<std::unique_ptr<Server>, std::error_code> bind(const boost::asio::any_io_executor& ex,
                                                               const boost::asio::ip::udp::endpoint& addr,
                                                               std::shared_ptr<ServerTls> tls,
                                                               async::CancellationToken token,
                                                               TransportSettings settings = {});
  explicit Server(std::shared_ptr<detail::Endpoint> ep);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The next connection attempt, not yet handshaken; empty once the endpoint has closed.
  boost::asio::awaitable<std::unique_ptr<Connection>> accept();
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Read on the endpoint's executor.
  EndpointStats stats() const;

 private:
  std::shared_ptr<detail::Endpoint> ep_;
};

}  // namespace ostrivel::quic
