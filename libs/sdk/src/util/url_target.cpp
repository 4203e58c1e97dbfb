/*
 * Sorts text into network URLs, pull URLs and plain stream paths, and takes URLs apart for
 * comparison. url_scheme_of looks at nothing but the characters before the first colon, while
 * url_place parses the whole URL and is the stricter of the two. Schemes and hosts come out in
 * lower case, so callers can compare them directly.
 */
#include "sdk/util/url_target.hpp"

#include <cctype>
#include <string>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"

#include "sdk/network/config.hpp"

namespace ostrivel::sdk {

// A letter followed by letters, digits, "+", "-" or "."; what follows the colon is not looked at,
// so "host:1935" gives "host".
std::optional<std::string> url_scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto s = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::string out;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool is_network_url(std::string_view text) {
  auto scheme = url_scheme_of(text);
  if (!scheme) return false;
  for (auto allowed : kNetworkUrlSchemes)
    if (*scheme == allowed) return text.substr(scheme->size(), 3) == "://" && text.size() > scheme->size() + 3;
  return false;
}

std::optional<UrlPlace> url_place(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  // The authority as written must be the one read ("h:port/x" reads as "h:" with a path), and a
  // port a number that fits.
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(sep + 3);
  if (rest.substr(0, rest.find_first_of("/?#")) != std::string_view(u->encoded_authority())) return std::nullopt;
  UrlPlace p;
  p.scheme = base::to_lower(u->scheme());
  p.host = base::to_lower(std::string_view(u->encoded_host()));
  if (u->has_port()) {
    const std::string_view port = u->port();
    if (port.empty()) return std::nullopt;
    // At most five digits reach std::stoul, so it can't throw; "70000" passes here and falls to
    // the range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return std::nullopt;
    p.port = static_cast<std::uint16_t>(n);
  }
  std::string_view path = u->encoded_path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  p.path = std::string(path);
  return p;
}

// Goes through url_place, so an allowed scheme is not enough: the host and any port must be valid
// as well.
bool is_pull_url(std::string_view text) {
  auto place = url_place(text);
  if (!place) return false;
  for (auto allowed : kPullUrlSchemes)
    if (place->scheme == allowed) return true;
  return false;
}

// Refuses ".." anywhere, even inside a name such as "a..b", along with control characters.
bool is_plain_stream_path(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.find("..") != std::string_view::npos) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return !url_scheme_of(text) && text.find("://") == std::string_view::npos;
}

std::string local_rtmp_origin(const std::optional<nlohmann::json>& rtmp_section) {
  std::string port = "1935";
  if (rtmp_section && rtmp_section->is_object()) {
    if (auto net = network::network_config_from_json(*rtmp_section)) {
      const auto& addr = net.value().tcp.listen_addr;
      const auto colon = addr.rfind(':');
      // The last colon is the one before the port, since an IPv6 host as in "[::]:1936" has its
      // own; an address ending in a colon keeps the default.
      if (colon != std::string::npos && colon + 1 < addr.size()) port = addr.substr(colon + 1);
    }
  }
  return "rtmp://127.0.0.1:" + port;
}

}  // namespace ostrivel::sdk
