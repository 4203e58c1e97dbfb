#pragma once
// The QUIC side of the node link: a client driver over ngtcp2 and GnuTLS on an Asio UDP socket.
// It verifies the peer's certificate against the trust roots (the system's, or a CA file given
// for tests) and the dialled IP address, and speaks an ALPN of its own.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "cluster/transport.hpp"

namespace plugin_cluster {

inline constexpr std::string_view kClusterAlpn = "ostrivel-cluster/1";

struct QuicLinkOptions {
  std::string ca_file;  // empty: the system trust roots
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  // How long opening a relay stream waits while the peer's stream limit is reached.
  std::chrono::milliseconds stream_wait{2000};
};

std::shared_ptr<NodeLink> make_quic_link(boost::asio::any_io_executor ex, QuicLinkOptions options = {});

}  // namespace plugin_cluster
