#pragma once
// The one rule for who may act on the server, asked by every route and call that changes state
// (the management API, the configuration API, the plugins' routes, the gRPC acting methods),
// whatever the method:
//  - a request whose Host is none of the server's own names is refused (403): a page whose name
//    was made to resolve to this host sends its own name, and would otherwise pass for a client
//    of the server's own origin, login or not (a browser keeps credentials per origin);
//  - a request whose Origin header is present and is neither the server's own origin nor a
//    configured CORS origin is refused (403 "Cross-origin request refused"), and so is one the
//    browser marks "Sec-Fetch-Site: cross-site" or "same-site" without such an Origin (an image
//    or a link of another page sends no Origin): with the loopback rule, any page open in a
//    browser on this host could otherwise act through the server;
//  - with admin.enable_login on, the administrator's login is needed (HTTP Basic, or the gRPC
//    "authorization" metadata), else 401. A login is checked off the serving loops (bcrypt costs
//    a quarter of a second) and a right one is remembered, for as long as the credential stands,
//    by a keyed hash of what was sent (a key of this process's), never by the secret; an address that has failed too often is refused (429) without a
//    check until its budget refills, and too many checks at once are refused (503);
//  - with it off, only loopback peers may act (403).
// Reads that give out personal data, rows, configuration or credentials need the login when it is
// on (and are then judged by their Host as acts are) and are open otherwise. WHIP and WHEP do not ask the guard:
// browsers are their clients and stream authentication applies there.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/http/password_checks.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {

inline constexpr std::string_view kCrossOriginRefused = "Cross-origin request refused";
inline constexpr std::string_view kLoginRequired = "Authentication required";
inline constexpr std::string_view kLoopbackOnly = "changes are accepted from this host only";
inline constexpr std::string_view kTooManyFailedLogins = "Too many failed logins, try again later";
inline constexpr std::string_view kLoginsBusy = "Too many logins being checked, try again later";
inline constexpr std::string_view kForeignHost = "Request for a host this server does not serve refused";

struct GuardDecision {
  bool allowed = true;
  std::uint16_t status = 200;  // 401, 403, 429 or 503 when refused
  std::string text;
  unsigned retry_after = 0;  // seconds, for 429 and 503

  static GuardDecision allow() { return {}; }
  static GuardDecision deny(std::uint16_t status, std::string_view text, unsigned retry_after = 0) {
    return {false, status, std::string(text), retry_after};
  }
  explicit operator bool() const { return allowed; }
};

class AccessGuard {
 public:
  virtual ~AccessGuard() = default;
  // A request that changes state.
  virtual GuardDecision check(const HttpRequest& request) const = 0;
  // A request that only reads: the login when it is on, open otherwise.
  virtual GuardDecision check_read(const HttpRequest& request) const = 0;
  // A request anyone may make that still acts (a room member's upgrade): its Host and where a
  // browser says it comes from are judged as an act's are; neither the login nor the loopback
  // rule is asked.
  virtual GuardDecision check_origin(const HttpRequest& request) const { return GuardDecision::allow(); }
  // A gRPC call, by its "authorization" metadata (empty when absent) and whether the peer is on
  // this host; `acting` for a call that changes state.
  virtual GuardDecision check_call(std::string_view authorization, bool loopback_peer, bool acting) const = 0;
  virtual bool login_enabled() const = 0;
  // Whether an Authorization value ("Basic ...") carries the administrator's login. Checked on the
  // calling thread: a serving loop asks `verify` instead.
  virtual bool login_matches(std::string_view authorization) const = 0;
  // The same check of a request's Authorization from `source` (its address), off the calling
  // loop and within the address's budget of failures; the server sets the request's `credential`
  // from it before the handler runs, and this guard's `check` and `check_read` then take it.
  // NotChecked when the login is off.
  virtual boost::asio::awaitable<CredentialCheck> verify(std::string authorization, std::string source) const;
  // Whether the request carries the administrator's login, as `check` judges it (the server's
  // verdict when this guard gave it, else checked here).
  virtual bool request_login(const HttpRequest& request) const;
  // Whether an Origin value is one of the configured CORS origins (compared without case). By
  // default none is.
  virtual bool cors_origin(std::string_view origin) const { return false; }
};

// The reply of a refusal: {"code": status, "message": text}, with the Basic challenge on 401.
HttpResponse refusal_reply(const GuardDecision& decision);
// The refusal reply for a request that changes state, or none when it may go on. Without a
// guard (a plugin run outside the server), the loopback rule applies.
std::optional<HttpResponse> refuse_act(const AccessGuard* guard, const HttpRequest& request);
std::optional<HttpResponse> refuse_read(const AccessGuard* guard, const HttpRequest& request);
std::optional<HttpResponse> refuse_foreign(const AccessGuard* guard, const HttpRequest& request);

struct GuardSettings {
  bool enable_login = false;
  std::string username;
  std::string password;  // a bcrypt hash or the configured text
  // Origins allowed to act besides the server's own ("http://host:port"); "*" is not one.
  std::vector<std::string> cors_origins;
  // The names the server answers to, as a request's Host carries them: "name" (with any of
  // `listen_ports`, or none) or "name:port" (that port only; a reverse proxy's public name).
  // IPv6 addresses in brackets. The loopback literals 127.0.0.1, [::1] and localhost with one of
  // `listen_ports` are always the server's own.
  std::vector<std::string> own_hosts;
  // The ports the HTTP listeners take. Empty: a loopback literal is own with any port (a guard
  // that does not know its listeners, as a plugin run outside the server).
  std::vector<std::uint16_t> listen_ports;
  // Checks a password against a bcrypt hash (the server passes its bcrypt). Without it, a
  // configured hash matches nothing.
  std::function<bool(std::string_view password, std::string_view hash)> verify_bcrypt;
  // How long a verified login is remembered (by a keyed hash, in memory), so that it is served
  // without the slow check under any flood of wrong ones. By default for as long as the guard
  // stands: until its credential changes (a guard of its own) or the process ends.
  std::chrono::steady_clock::duration login_memory = std::chrono::steady_clock::duration::max();
  FailedChecks::Limits failed_logins;
  // Where bcrypt runs (none: the process's password pool).
  PasswordPool* pool = nullptr;
};

// The guard of the settings. A login switched on without both a username and a password
// matches nothing (every act is refused with 401).
std::shared_ptr<const AccessGuard> make_access_guard(GuardSettings settings);
// The guard with the login off and no CORS origin: loopback peers of the same origin only.
const std::shared_ptr<const AccessGuard>& loopback_guard();

// Whether an Origin header value names the origin the request was sent to (by its Host header).
// Whether that Host is the server's own is the guard's question (`AccessGuard::check`).
bool same_origin(std::string_view origin, const HttpRequest& request);

// The CORS headers of a guarded route's reply: the four headers with the request's Origin when it
// is one of the guard's configured CORS origins ("*" is none), else none at all, whatever the
// server adds to other replies; a page of another origin cannot read what the route gives out.
// `Vary: Origin` goes with every such reply, with the headers or without them.
void apply_guarded_cors(const AccessGuard* guard, const HttpRequest& request, HttpResponse& reply);

}  // namespace ostrivel::sdk::http
