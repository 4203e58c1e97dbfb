#pragma once
// The request value the HTTP server hands to a plugin's handler.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "sdk/util/bytes.hpp"

namespace ostrivel::sdk::http {

// Header maps are keyed by the exact header name (case-sensitive), one value per name.
using HeaderMap = std::unordered_map<std::string, std::string>;

// Peer address of a connection: IPv4 or IPv6 literal and port.
struct SocketAddr {
  std::string ip;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool is_v6() const { return ip.find(':') != std::string::npos; }
  // 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses.
  bool is_loopback() const {
    return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
  }
  // "127.0.0.1:8080" or "[::1]:8080"
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// What the server found of a request's Authorization before its handler ran, off the serving
// loops (the guard that checked it is named beside it; another guard checks for itself).
enum class CredentialCheck : std::uint8_t {
  NotChecked,
  Verified,
  Refused,
  Throttled,  // its address has spent its budget of failed logins
  Busy,       // too many logins being checked at once
};

// A handler's wait on another party (a device, a queue, another node): while it waits, its
// connection is one of the door's long-lived replies, which share one bound with the upgrades
// and the event streams, and it holds its place at a full door no better than an idle one.
// Given by the server for the life of the request's handling.
class OutsideWait {
 public:
  virtual ~OutsideWait() = default;
  // False when the long-lived places are all taken and none gives way: the handler answers 503.
  virtual bool begin() const = 0;
  virtual void end() const = 0;
};

struct HttpRequest;

// The wait of one handler, ended when it goes:
//   WaitingOutside waiting(req);
//   if (!waiting) co_return HttpResponse::service_unavailable();
//   auto answer = co_await device.ask(...);
class WaitingOutside {
 public:
  explicit WaitingOutside(const HttpRequest& req);
  WaitingOutside(const WaitingOutside&) = delete;
  WaitingOutside& operator=(const WaitingOutside&) = delete;
  ~WaitingOutside() {
    if (wait_ && held_) wait_->end();
  }
  // True unless the long-lived places were all taken (none to hold when the server gave none).
  explicit operator bool() const { return held_; }

 private:
  const OutsideWait* wait_ = nullptr;
  bool held_ = true;
};

struct HttpRequest {
  std::string method;                // as on the request line
  std::string path;                  // below the handler's prefix
  std::optional<std::string> query;  // without the leading "?"; absent when the target has none
  SocketAddr remote_addr;
  HeaderMap headers;
  Bytes body;
  std::unordered_map<std::string, std::string> params;  // left empty by the server
  CredentialCheck credential = CredentialCheck::NotChecked;
  const void* credential_checker = nullptr;
  // The target's path went on past `path` with slashes only ("/name/"): set by the server, for a
  // handler to which a name and a directory of that name differ.
  bool trailing_slash = false;
  // The connection's long-lived place for a handler that waits on another party (see
  // WaitingOutside); none outside the server.
  const OutsideWait* outside_wait = nullptr;

  // Decoded value of the first query pair whose decoded name equals `name`
  // (application/x-www-form-urlencoded: "+" is a space, "%XX" a byte, bad UTF-8 becomes U+FFFD).
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as text; none when empty or not valid UTF-8.
  std::optional<std::string> body_text() const;
};

inline WaitingOutside::WaitingOutside(const HttpRequest& req) : wait_(req.outside_wait) {
  if (wait_) held_ = wait_->begin();
}

// Form decoding of one name or value as query_param does it.
std::string form_decode(std::string_view text);
// Replaces every invalid UTF-8 sequence by U+FFFD.
using ::ostrivel::base::utf8_lossy;
using ::ostrivel::base::is_valid_utf8;

}  // namespace ostrivel::sdk::http
