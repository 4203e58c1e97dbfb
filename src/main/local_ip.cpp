/*
 * Finds the local IPv4 address the kernel would use towards each probe target in turn.
 * detect_local_ip opens a fresh socket for a target and connects it, and local_text then reads
 * back the address the kernel filled in. A target that does not parse, has no route or yields
 * loopback passes the turn to the next one. After the last, an unconnected socket supplies the
 * answer.
 */
#include "main/local_ip.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrivel::main_app {
namespace {

// Closes the descriptor on every way out, including each continue of the probe loop; -1 means
// there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

int udp_bound_any() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool local_text(int fd, std::string& out, bool& loopback) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  } else {
    return false;
  }
  out = buf;
  return true;
}

}  // namespace

const std::vector<std::string>& default_probe_targets() {
  static const std::vector<std::string> t = {"8.8.8.8:80", "1.1.1.1:80", "223.5.5.5:80"};
  return t;
}

std::string detect_local_ip() { return detect_local_ip(default_probe_targets()); }

std::string detect_local_ip(const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    Fd s{udp_bound_any()};
    if (s.fd < 0) continue;
    auto colon = target.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    // "[::1]:80" has become "[::1]" and "80"; without its brackets the host is "::1", which the
    // AF_INET hint then makes getaddrinfo refuse.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the socket is an IPv4 one
    hints.ai_socktype = SOCK_DGRAM;
    // Numeric text only: a host name is skipped instead of waiting on a DNS lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) continue;
    bool connected = false;
    for (addrinfo* ai = res; ai && !connected; ai = ai->ai_next) {
      int rc;
      do {
        rc = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);  // UDP: picks a route, sends nothing
      } while (rc != 0 && errno == EINTR);
      connected = rc == 0;
    }
    ::freeaddrinfo(res);
    if (!connected) continue;
    std::string ip;
    bool loopback = false;
    if (!local_text(s.fd, ip, loopback) || loopback) continue;
    return ip;
  }
  Fd s{udp_bound_any()};
  if (s.fd < 0) return "127.0.0.1";
  std::string ip;
  bool loopback = false;
  if (!local_text(s.fd, ip, loopback)) return "127.0.0.1";
  return ip;
}

}  // namespace ostrivel::main_app
