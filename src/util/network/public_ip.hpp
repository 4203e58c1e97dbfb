#pragma once
// The host's local and public addresses, worked out once per process by the first caller and
// cached for the life of the process. The public address comes from what-is-my-IP services
// asked in a fixed order; the first valid answer wins, none gives the empty text.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivel::util::network {

// The lookup services: the environment setting OSTRIVEL_PUBLIC_IP_URLS (URLs separated by
// commas or blanks; set but empty means no lookup at all), else four public HTTPS services.
std::vector<std::string> public_ip_urls_from_env();

// One service's answer judged: a 2xx status and a body that, decoded by its charset and
// trimmed of Unicode white space, is exactly one IPv4 (no leading zeros) or IPv6 address.
// Returns the trimmed text, unchanged otherwise.
std::optional<std::string> accept_public_ip_answer(unsigned status, std::string_view content_type,
                                                   std::string_view body);

// The body as UTF-8: a byte-order mark wins, else the Content-Type charset, else UTF-8;
// unknown labels read as UTF-8 and invalid sequences become U+FFFD.
std::string decode_body_text(std::string_view content_type, std::string_view body);
std::string_view trim_unicode_space(std::string_view utf8);
bool is_ip_address_text(std::string_view text);

// Asks each URL in turn (5 s each); the empty text when none gave a valid answer.
boost::asio::awaitable<std::string> detect_public_ip(std::vector<std::string> urls,
                                                     std::chrono::milliseconds per_request = std::chrono::seconds(5));

struct HostAddresses {
  std::string local_ip;
  std::string public_ip;
};

// Reads the process-wide cache; the first caller that finds it empty fills it (no lock is
// held while detecting, so two first callers may both detect; the later write wins).
boost::asio::awaitable<HostAddresses> resolve_addresses(std::function<std::string()> detect_local_ip,
                                                        std::vector<std::string> public_ip_urls);

}  // namespace ostrivel::util::network
