/*
 * Decides whether a host names this machine, and from that whether a URL points at a stream of our
 * own server. A host is tried as a localhost name, then as an address against loopback and the
 * interfaces, then against the machine's own name. No name is resolved through DNS, so an alias
 * that merely resolves to this machine is not local here.
 */
#include "sdk/util/local_host.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>

#include "base/strings.hpp"
#include "sdk/util/url_target.hpp"

namespace ostrivel::sdk {
namespace {

namespace ip = boost::asio::ip;

// Accepts a host as it stands in a URL, so "[::1]" loses its brackets first; nullopt means it is a
// name, not an address.
std::optional<ip::address> address_of(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone ("fe80::1%eth0") does not change whose address it is.
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

// Reads the interface list anew on each call, so an address added later is seen; if the list can't
// be had, the answer is false.
bool interface_address(const ip::address& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  // Ends the loop instead of returning from it, so that the list is freed on a match too.
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found = ntohl(in->sin_addr.s_addr) == a.to_v4().to_uint();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      for (std::size_t k = 0; k < b.size(); ++k) b[k] = in6->sin6_addr.s6_addr[k];
      found = b == a.to_v6().to_bytes();
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "rtmp") return 1935;
  if (scheme == "rtmps" || scheme == "https") return 443;
  if (scheme == "rtsp") return 554;
  if (scheme == "rtsps") return 322;
  if (scheme == "http") return 80;
  return std::nullopt;
}

}  // namespace

bool is_local_host(std::string_view raw) {
  std::string host = base::to_lower(raw);
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto a = address_of(host)) {
    if (a->is_loopback() || a->is_unspecified()) return true;
    return interface_address(*a);
  }
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0' && host == base::to_lower(name.data()))
    return true;
  return false;
}

std::optional<std::string> local_stream_path(std::string_view url, std::string_view local_origin) {
  auto target = url_place(url);
  auto ours = url_place(local_origin);
  if (!target || !ours || target->scheme != ours->scheme) return std::nullopt;
  // A scheme with no known default counts as port 0, so two such URLs without a port still match
  // each other.
  auto port_of = [](const UrlPlace& p) { return p.port.value_or(default_port(p.scheme).value_or(0)); };
  if (port_of(*target) != port_of(*ours)) return std::nullopt;
  // Equal hosts match even when they are not local, and spare the interface lookup.
  const bool same_host = target->host == ours->host || (is_local_host(ours->host) && is_local_host(target->host));
  if (!same_host) return std::nullopt;
  return target->path;
}

}  // namespace ostrivel::sdk
