/*
 * Turns the global configuration into the settings of one access guard: which login guards
 * changes, which origins CORS admits, and which hosts and port count as this server's own. The
 * login is chosen first, then the own names are appended to the same settings, which are finally
 * moved into the guard. A wildcard listen address is expanded into the addresses of the machine's
 * interfaces, read once during the call, so an address gained later is not among them.
 */
#include "main/access_guard.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include "base/log.hpp"
#include "db/seed.hpp"
#include "http/config.hpp"

namespace ostrivel::main_app {
namespace {
const Logger log{"ostrivel::access"};

// The address as a Host carries it: IPv6 in brackets.
std::string host_text(const boost::asio::ip::address& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

// The addresses of this host's interfaces, which a wildcard listener answers on.
std::vector<boost::asio::ip::address> interface_addresses() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so a wildcard listener is left with the configured public
  // addresses and names.
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The kernel gives the address in network byte order, while address_v4 takes an integer in
      // host order.
      out.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in->sin6_addr.s6_addr), std::end(in->sin6_addr.s6_addr), bytes.begin());
      // A link-local address is reached with its zone, which no Host names.
      boost::asio::ip::address_v6 v6(bytes);
      if (!v6.is_link_local()) out.emplace_back(v6);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

void add_own_names(sdk::http::GuardSettings& s, const config::GlobalConfig& g) {
  const auto& http = g.common.http;
  const std::string listen = http.listen_addr.empty() ? std::string(http::kDefaultListenAddr) : http.listen_addr;
  // When the address does not resolve, no port and no listener name is added; allowed_hosts still
  // is.
  if (auto ep = http::resolve_http_listen_addr(listen)) {
    const auto port = ep.value().port();
    const auto addr = ep.value().address();
    s.listen_ports.push_back(port);
    const auto with_port = [port](const std::string& host) { return host + ":" + std::to_string(port); };
    if (addr.is_unspecified()) {
      for (const auto& a : interface_addresses()) s.own_hosts.push_back(with_port(host_text(a)));
      for (const auto* ip : {&g.common.public_ip, &g.common.public_ipv6}) {
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(*ip, ec);
        // An unset public address fails to parse and is skipped.
        if (!ec) s.own_hosts.push_back(with_port(host_text(a)));
      }
    } else {
      s.own_hosts.push_back(with_port(host_text(addr)));
    }
    // A listen address given by name answers to that name as well.
    const auto colon = listen.rfind(':');
    const std::string name = colon == std::string::npos ? std::string() : listen.substr(0, colon);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(name, ec);
    if (!name.empty() && name.front() != '[' && ec) s.own_hosts.push_back(with_port(name));
  }
  // Taken as written, with no port appended.
  for (const auto& name : http.allowed_hosts) s.own_hosts.push_back(name);
}

std::shared_ptr<const sdk::http::AccessGuard> build_access_guard(const config::GlobalConfig& g) {
  sdk::http::GuardSettings s;
  const auto& http = g.common.http;
  // The admin login wins whenever it is on, even if incomplete: there is no fall back to the HTTP
  // login.
  if (g.admin.enable_login) {
    s.enable_login = true;
    s.username = g.admin.username;
    s.password = g.admin.password;
    if (s.username.empty() || s.password.empty())
      log.warn("admin.enable_login is on but admin.username/admin.password are not both set: every change is refused");
  } else if (!http.username.empty() || !http.password.empty()) {
    // The HTTP login of older configurations keeps guarding changes as it did.
    s.enable_login = true;
    s.username = http.username;
    s.password = http.password;
  } else {
    log.warn("No login is set (admin.enable_login): management and configuration changes are accepted from loopback "
             "clients only");
  }
  // Configured origins count only while cors is on.
  s.cors_origins = http.cors ? http.cors_origins : std::vector<std::string>{};
  s.verify_bcrypt = [](std::string_view password, std::string_view hash) { return db::bcrypt_verify(password, hash); };
  add_own_names(s, g);
  return sdk::http::make_access_guard(std::move(s));
}

}  // namespace ostrivel::main_app
