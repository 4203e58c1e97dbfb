#include "onvif/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "base/text.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "onvif/device.hpp"
#include "onvif/xml.hpp"
#include "sdk/util/mask.hpp"

namespace plugin_onvif {
namespace {

const ostrivel::Logger log{"plugin_onvif::discovery"};

constexpr std::string_view kProbeTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n"
    "    xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
    "    xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
    "    xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
    "    <e:Header>\n"
    "        <w:MessageID>uuid:{uuid}</w:MessageID>\n"
    "        <w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
    "        <w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n"
    "    </e:Header>\n"
    "    <e:Body>\n"
    "        <d:Probe>\n"
    "            <d:Types>dn:NetworkVideoTransmitter</d:Types>\n"
    "        </d:Probe>\n"
    "    </e:Body>\n"
    "</e:Envelope>";

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in) { return ostrivel::base::utf8_lossy(in); }

}  // namespace

nlohmann::ordered_json device_info_json(const OnvifDeviceInfo& d) {
  using oj = nlohmann::ordered_json;
  oj o;
  o["ip"] = d.ip;
  o["port"] = d.port;
  o["uuid"] = d.uuid ? oj(*d.uuid) : oj(nullptr);
  o["types"] = d.types;
  o["scopes"] = d.scopes;
  o["xaddrs"] = d.xaddrs;
  o["username"] = d.username ? oj(*d.username) : oj(nullptr);
  o["password"] = d.password ? oj(std::string(ostrivel::sdk::kMaskedSecret)) : oj(nullptr);
  if (d.media_url) o["media_url"] = ostrivel::sdk::mask_url_secrets(*d.media_url);
  if (d.connected) o["connected"] = *d.connected;
  return o;
}

std::string build_probe(std::string_view uuid) {
  std::string out(kProbeTemplate);
  for (auto pos = out.find("{uuid}"); pos != std::string::npos; pos = out.find("{uuid}", pos + uuid.size()))
    out.replace(pos, 6, uuid);
  return out;
}

std::string random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::optional<HostPort> url_host_port(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto& u = *parsed;
  HostPort hp;
  hp.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address()) : u.host();
  if (hp.host.empty()) return std::nullopt;
  hp.port = u.scheme_id() == boost::urls::scheme::https ? 443 : 80;
  if (!u.port().empty()) {
    // Boost.URL's port_number() wraps a port past 16 bits.
    auto port = ostrivel::base::parse_decimal(u.port(), 65535);
    if (!port) return std::nullopt;
    hp.port = static_cast<std::uint16_t>(*port);
  }
  return hp;
}

std::vector<OnvifDeviceInfo> parse_probe_matches(std::string_view datagram, std::string_view message_id,
                                                 std::string_view sender_ip) {
  std::vector<OnvifDeviceInfo> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(datagram.data(), datagram.size(), pugi::parse_default & ~pugi::parse_doctype)) return out;
  auto env = doc.document_element();
  if (!xml::is(env, xml::kSoapEnv, "Envelope")) return out;
  auto relates = xml::child(xml::child(env, xml::kSoapEnv, "Header"), xml::kWsa, "RelatesTo");
  if (!relates || xml::text_of(relates) != message_id) return out;
  auto matches = xml::child(xml::child(env, xml::kSoapEnv, "Body"), xml::kWsd, "ProbeMatches");
  for (auto m : matches.children()) {
    if (!xml::is(m, xml::kWsd, "ProbeMatch")) continue;
    OnvifDeviceInfo d;
    d.xaddrs = words(xml::text_of(xml::child(m, xml::kWsd, "XAddrs")));
    d.types = words(xml::text_of(xml::child(m, xml::kWsd, "Types")));
    d.scopes = words(xml::text_of(xml::child(m, xml::kWsd, "Scopes")));
    // Anyone on the network may answer a probe: the device is where the answer came from. A
    // service address it lists on that host gives the port; one on another host gives only its
    // port, so that no answer can enter a host of its choosing (with the default login) as a device.
    std::optional<HostPort> hp;
    for (const auto& x : d.xaddrs) {
      auto at = url_host_port(x);
      if (at && same_host(at->host, sender_ip)) {
        hp = std::move(at);
        break;
      }
      if (at && !hp) hp = std::move(at);
    }
    d.ip = std::string(sender_ip);
    d.port = hp ? hp->port : 80;
    if (hp && !same_host(hp->host, sender_ip))
      log.debug("ONVIF answer from {} lists no service on its own address; taken as {}:{}", sender_ip, d.ip, d.port);
    out.push_back(std::move(d));
  }
  return out;
}

bool add_unique(std::vector<OnvifDeviceInfo>& devices, OnvifDeviceInfo d) {
  for (const auto& e : devices) {
    if (e.ip == d.ip && e.port == d.port) {
      log.debug("Skipping duplicate device: {}:{}", d.ip, d.port);
      return false;
    }
  }
  log.info("Discovered ONVIF device: {}:{}", d.ip, d.port);
  devices.push_back(std::move(d));
  return true;
}

ostrivel::Result<std::vector<OnvifDeviceInfo>, std::string> probe(const ProbeTarget& target,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::optional<std::string> username,
                                                                   std::optional<std::string> password,
                                                                   ostrivel::async::CancellationToken cancel) {
  log.info("Starting ONVIF discovery with timeout: {}ms", timeout.count());
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(target.port);
  if (inet_pton(AF_INET, target.bind_address.c_str(), &bind_addr.sin_addr) != 1 ||
      inet_pton(AF_INET, target.destination.c_str(), &dest.sin_addr) != 1) {
    std::string e = "invalid IPv4 address";
    log.warn("Failed to bind UDP socket: {}", e);
    return ostrivel::Err{std::move(e)};
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    std::string e = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    log.warn("Failed to bind UDP socket: {}", e);
    return ostrivel::Err{std::move(e)};
  }
  log.debug("UDP socket bound successfully");
  timeval rcv{0, 500000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
    log.warn("Failed to set read timeout: {}", std::strerror(errno));
  timeval snd{5, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
    log.warn("Failed to set write timeout: {}", std::strerror(errno));
  const bool multicast = IN_MULTICAST(ntohl(dest.sin_addr.s_addr));
  ip_mreq mreq{};
  mreq.imr_multiaddr = dest.sin_addr;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (multicast) {
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0)
      log.debug("Joined multicast group {}", target.destination);
    else
      log.warn("Failed to join multicast group: {}", std::strerror(errno));
  }
  auto leave = [&] {
    if (multicast) ::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
  };
  const std::string uuid = random_uuid();
  const std::string message_id = "uuid:" + uuid;
  const std::string datagram = build_probe(uuid);
  const auto sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  if (sent < 0) {
    std::string e = std::strerror(errno);
    log.warn("Failed to send WS-Discovery probe: {}", e);
    leave();
    ::close(fd);
    return ostrivel::Err{std::move(e)};
  }
  log.info("Sent WS-Discovery probe ({} bytes) to {}:{}", sent, target.destination, target.port);
  std::vector<OnvifDeviceInfo> devices;
  std::vector<char> buf(65535);
  std::optional<std::string> last_error;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !cancel.is_cancelled()) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      last_error = std::strerror(errno);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    log.debug("Received response from {}:{}: {} bytes", ip, ntohs(from.sin_port), n);
    const std::string text = lossy_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    for (auto& d : parse_probe_matches(text, message_id, ip)) {
      d.username = username;
      d.password = password;
      add_unique(devices, std::move(d));
    }
  }
  leave();
  if (last_error) log.warn("Discovery completed with errors: {}", *last_error);
  log.info("Discovery completed: found {} device(s)", devices.size());
  ::close(fd);
  return devices;
}

OnvifDiscovery::~OnvifDiscovery() { pool_.join(); }

boost::asio::awaitable<std::vector<OnvifDeviceInfo>> OnvifDiscovery::discover(std::chrono::milliseconds timeout,
                                                                              std::optional<std::string> username,
                                                                              std::optional<std::string> password,
                                                                              ostrivel::async::CancellationToken cancel) {
  auto task = [this, timeout, username = std::move(username), password = std::move(password),
               cancel = std::move(cancel)]() -> boost::asio::awaitable<std::vector<OnvifDeviceInfo>> {
    std::lock_guard lock(probing_);
    std::vector<OnvifDeviceInfo> found;
    try {
      auto r = probe(target_, timeout, username, password, cancel);
      if (r) found = std::move(r).value();
      else log.warn("Discovery failed: {}", r.error());
    } catch (const std::exception& e) {
      log.warn("Discovery task panicked: {}", e.what());
    }
    co_return found;
  };
  co_return co_await boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_awaitable);
}

}  // namespace plugin_onvif
