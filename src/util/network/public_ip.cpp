#include "util/network/public_ip.hpp"

#include <arpa/inet.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/async/notify.hpp"
#include "base/async/select.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "util/network/http_get.hpp"

namespace ostrivel::util::network {

namespace {

const Logger log{"ostrivel::util::network"};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The charset parameter of a Content-Type value, lower case and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  auto lc = lower(content_type);
  auto at = lc.find("charset=");
  if (at == std::string::npos) return {};
  auto v = std::string_view(lc).substr(at + 8);
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    v = v.substr(0, v.find('"'));
  } else {
    v = v.substr(0, v.find_first_of("; \t"));
  }
  return std::string(v);
}

std::string lossy_utf8(std::string_view s) { return base::utf8_lossy(s); }

// Converts with iconv; nothing when the label is not known to it.
std::optional<std::string> convert(const std::string& label, std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string src(in);
  char* ip = src.data();
  std::size_t il = src.size();
  char buf[1024];
  while (il > 0) {
    char* op = buf;
    std::size_t ol = sizeof buf;
    auto r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<std::size_t>(op - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character, then go on after the byte.
      out += kReplacement;
      ++ip;
      --il;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

struct AddressCache {
  std::shared_mutex mu;
  HostAddresses addresses;
  bool looking = false;  // a lookup is under way; others wait for its answer
  async::Notify found;
};

AddressCache& ip_address_cache() {
  static AddressCache cache;
  return cache;
}

}  // namespace

std::vector<std::string> public_ip_urls_from_env() {
  const char* v = std::getenv("OSTRIVEL_PUBLIC_IP_URLS");
  if (!v) {
    return {"https://api.ipify.org", "https://ifconfig.me/ip", "https://icanhazip.com", "https://ipinfo.io/ip"};
  }
  std::vector<std::string> urls;
  std::string cur;
  for (const char* p = v;; ++p) {
    if (*p == 0 || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) {
      if (!cur.empty()) urls.push_back(std::move(cur));
      cur.clear();
      if (*p == 0) break;
    } else {
      cur.push_back(*p);
    }
  }
  return urls;
}

std::string_view trim_unicode_space(std::string_view s) { return base::trim_unicode_space(s); }

std::string decode_body_text(std::string_view content_type, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return convert("UTF-16LE", body.substr(2)).value_or(std::string());
  if (body.starts_with("\xFE\xFF")) return convert("UTF-16BE", body.substr(2)).value_or(std::string());
  auto label = charset_of(content_type);
  if (label.empty() || label == "utf-8" || label == "utf8") return lossy_utf8(body);
  if (auto text = convert(label, body)) return *text;
  return lossy_utf8(body);
}

bool is_ip_address_text(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::string t(text);
  unsigned char buf[16];
  // glibc refuses IPv4 parts with a leading zero and anything but four dotted decimals; the
  // IPv6 form takes no brackets, port or zone.
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::optional<std::string> accept_public_ip_answer(unsigned status, std::string_view content_type,
                                                   std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  auto text = decode_body_text(content_type, body);
  auto trimmed = trim_unicode_space(text);
  if (!is_ip_address_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

boost::asio::awaitable<std::string> detect_public_ip(std::vector<std::string> urls, std::chrono::milliseconds limit) {
  for (const auto& url : urls) {
    auto reply = co_await http_get(url, limit);
    if (!reply) {
      log.debug("Public IP lookup at {} failed: {}", url, reply.error());
      continue;
    }
    if (auto ip = accept_public_ip_answer(reply->status, reply->content_type, reply->body)) co_return *ip;
    log.debug("Public IP lookup at {}: no address in the answer (status {})", url, reply->status);
  }
  co_return std::string();
}

boost::asio::awaitable<HostAddresses> resolve_addresses(std::function<std::string()> detect_local_ip,
                                                        std::vector<std::string> urls) {
  auto& cache = ip_address_cache();
  // One lookup at a time: calls that arrive while it runs wait for its answer instead of asking
  // the public services again (each caller would otherwise send its own requests out).
  for (;;) {
    {
      std::unique_lock lk(cache.mu);
      if (!cache.addresses.local_ip.empty()) co_return cache.addresses;
      if (!cache.looking) {
        cache.looking = true;
        break;
      }
    }
    // The wake-up may come between the check and the wait: the cache is looked at again soon.
    (void)co_await async::with_timeout(cache.found.notified(), std::chrono::milliseconds(100));
  }
  HostAddresses found;
  try {
    found.local_ip = detect_local_ip ? detect_local_ip() : std::string();
    if (found.local_ip.empty()) found.local_ip = "127.0.0.1";
    found.public_ip = co_await detect_public_ip(std::move(urls));
  } catch (...) {
    {
      std::unique_lock lk(cache.mu);
      cache.looking = false;
    }
    cache.found.notify_all();
    throw;
  }
  {
    std::unique_lock lk(cache.mu);
    cache.addresses = found;
    cache.looking = false;
  }
  cache.found.notify_all();
  co_return found;
}

}  // namespace ostrivel::util::network
