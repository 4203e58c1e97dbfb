/*
 * Turns the text of a listen address into endpoints and opens non-blocking TCP listeners on them.
 * The text is split into host and port, then the host is tried as an IP literal, and the system
 * resolver is asked only when that fails. Binding by text walks the resolved endpoints in order
 * and keeps the first one that opens. Failures come back as values: a message where text is read,
 * a system error code where a single endpoint is bound.
 */
#include "sdk/network/bind.hpp"

#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ostrivel::sdk::network {
namespace {

using boost::asio::ip::tcp;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// The number must fill the whole text: "80x" stops at the x and fails, "70000" parses but is over
// the range, and a sign or a space is refused. "0" passes, and a bind to port 0 lets the kernel
// choose the port.
Result<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || value > 65535) {
    return Err{fmt::format("Invalid listen address '{}': bad port '{}'", whole, text)};
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<tcp::acceptor, boost::system::error_code> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                                   const tcp::endpoint& addr) {
  const int family = addr.protocol().family();
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return Err{last_error()};
  auto fail = [&]() -> boost::system::error_code {
    // errno is read first, since close() may overwrite it.
    auto ec = last_error();
    ::close(fd);
    return ec;
  };
  // SO_REUSEADDR lets a restarted process bind while old connections on the port are still in
  // TIME_WAIT. IPV6_V6ONLY is not set, so the system default decides whether a wildcard IPv6
  // listener also takes IPv4.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return Err{fail()};
  // No SO_REUSEPORT: with it a second listener on a taken port would silently share the port.
  if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) return Err{fail()};
  if (::listen(fd, 1024) != 0) return Err{fail()};
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(addr.protocol(), fd, ec);
  // The acceptor owns the descriptor only once assign() succeeds, so here it is closed by hand; on
  // the later error path the acceptor's destructor closes it.
  if (ec) {
    ::close(fd);
    return Err{ec};
  }
  // The descriptor is non-blocking already; this tells asio so, and a direct accept() then returns
  // would_block instead of waiting.
  acceptor.non_blocking(true, ec);
  if (ec) return Err{ec};
  return acceptor;
}

namespace {

// Holds a view into the caller's text, which must outlive it.
struct HostPort {
  std::string_view host;  // empty: every IPv4 interface
  std::uint16_t port = 0;
};

Result<HostPort, std::string> split_listen_addr(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bound is tested before text[close + 1] is read, so "[::]" with no port fails here. For
    // "[::]:80" close is 3, which gives the host "::" and the port text "80".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Err{fmt::format("Invalid listen address '{}': expected [ipv6]:port", text)};
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon makes an unbracketed IPv6 address show itself: its host part
    // still contains a colon and is refused. ":8080" gives an empty host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Err{fmt::format("Invalid listen address '{}': expected host:port", text)};
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Err{fmt::format("Invalid listen address '{}': IPv6 addresses go in brackets", text)};
    }
  }
  auto port = parse_port(port_text, text);
  if (!port) return Err{port.error()};
  return HostPort{host, *port};
}

// nullopt is no error here: it means the host is a name that needs the resolver.
std::optional<tcp::endpoint> literal_endpoint(const HostPort& hp) {
  if (hp.host.empty()) return tcp::endpoint(tcp::v4(), hp.port);
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(std::string(hp.host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(literal, hp.port);
}

}  // namespace

// nullopt covers both malformed text and a well-formed host name; the resolver is never asked.
std::optional<tcp::endpoint> parse_listen_literal(std::string_view text) {
  auto hp = split_listen_addr(text);
  return hp ? literal_endpoint(*hp) : std::nullopt;
}

Result<std::vector<tcp::endpoint>, std::string> resolve_listen_addr(std::string_view text) {
  auto hp = split_listen_addr(text);
  if (!hp) return Err{hp.error()};
  if (auto ep = literal_endpoint(*hp)) return std::vector<tcp::endpoint>{*ep};
  const std::string_view host = hp->host;
  const std::uint16_t port = hp->port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string host_s(host);
  // No service is passed, so the results carry no port; it is set on each endpoint below, before
  // duplicates are compared.
  int rc = ::getaddrinfo(host_s.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Err{fmt::format("Cannot resolve listen address '{}': {}", text, ::gai_strerror(rc))};
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    // An address larger than the endpoint's storage is skipped, as the copy below would overrun
    // it.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    ep.port(port);
    bool dup = false;
    for (const auto& e : out) dup = dup || e == ep;
    if (!dup) out.push_back(ep);
  }
  ::freeaddrinfo(res);
  // IPv4 first: a single listener for a name like "localhost" should serve the usual clients.
  std::stable_partition(out.begin(), out.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
  // Success thus means at least one endpoint, which read_listen_addr() relies on when it takes
  // front().
  if (out.empty()) return Err{fmt::format("Cannot resolve listen address '{}': no addresses", text)};
  return out;
}

Result<tcp::endpoint, std::string> read_listen_addr(std::string_view text) {
  auto hp = split_listen_addr(text);
  if (!hp) return Err{hp.error()};
  if (auto ep = literal_endpoint(*hp)) return *ep;
  // Answered without the resolver, so this name gives the IPv4 loopback whatever the host's own
  // tables say.
  if (hp->host == "localhost") return tcp::endpoint(boost::asio::ip::address_v4::loopback(), hp->port);
  auto all = resolve_listen_addr(text);
  if (!all) return Err{all.error()};
  return all->front();
}

Result<tcp::acceptor, std::string> bind_tcp_listener(const boost::asio::any_io_executor& executor,
                                                     std::string_view listen_addr) {
  auto addrs = resolve_listen_addr(listen_addr);
  if (!addrs) return Err{addrs.error()};
  std::string failure;
  for (const auto& ep : *addrs) {
    auto r = bind_tcp_listener(executor, ep);
    if (r) return std::move(r).value();
    std::string ep_text = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    // Only the first failure is kept, which belongs to the most preferred address; later ones do
    // not replace it.
    if (failure.empty()) failure = fmt::format("Failed to bind {}: {}", ep_text, r.error().message());
  }
  return Err{failure};
}

}  // namespace ostrivel::sdk::network
