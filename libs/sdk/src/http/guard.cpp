#include "sdk/http/guard.hpp"

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::sdk::http {
namespace {

const std::string* header(const HttpRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.headers)
    if (k.size() == name.size() && base::ascii_iequals(k, name)) return &v;
  return nullptr;
}

bool looks_like_bcrypt(std::string_view s) {
  return s.size() == 60 && s[0] == '$' && s[1] == '2' && (s[3] == '$' || s[2] == '$');
}

// A Host value (or a configured name) split into its lower-cased host, brackets kept round an
// IPv6 address, and its port (0: none given). Anything but "host" or "host:port" is no name.
struct HostName {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostName> split_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto authority = boost::urls::parse_authority(text);
  if (!authority || authority->has_userinfo()) return std::nullopt;
  HostName out;
  out.host = base::to_lower(std::string_view(authority->encoded_host()));
  if (out.host.empty()) return std::nullopt;
  if (authority->has_port()) {
    const std::string_view port = authority->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

bool loopback_literal(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

// What a credential check found, as a decision; `retry_after` the wait a throttled source has
// before its budget lets the next try in.
GuardDecision login_decision(CredentialCheck c, unsigned retry_after) {
  switch (c) {
    case CredentialCheck::Verified:
      return GuardDecision::allow();
    case CredentialCheck::Throttled:
      return GuardDecision::deny(429, kTooManyFailedLogins, retry_after);
    case CredentialCheck::Busy:
      return GuardDecision::deny(503, kLoginsBusy, 1);
    default:
      return GuardDecision::deny(401, kLoginRequired);
  }
}

// The administrator's name and password, compared as the configuration gives them. Copied into
// a check that runs on the pool, so that it outlives nothing.
struct Login {
  std::string username;
  std::string password;
  std::function<bool(std::string_view, std::string_view)> verify_bcrypt;

  bool matches(std::string_view user, std::string_view pass) const {
    // Both are compared whatever the first gives, so that the time says nothing of which failed.
    const bool user_ok = base::same_secret(user, username);
    bool pass_ok = false;
    if (looks_like_bcrypt(password)) pass_ok = verify_bcrypt && verify_bcrypt(pass, password);
    else pass_ok = base::same_secret(pass, password);
    return user_ok && pass_ok;
  }
};

class LoginGuard final : public AccessGuard {
 public:
  explicit LoginGuard(GuardSettings s)
      : s_(std::move(s)), failures_("admin login", s_.failed_logins) {
    std::erase(s_.cors_origins, std::string("*"));
    for (auto& o : s_.cors_origins) o = base::to_lower(o);
    for (const auto& name : s_.own_hosts)
      if (auto h = split_host(name)) own_.push_back(std::move(*h));
    std::array<unsigned char, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      std::random_device rd;
      for (auto& b : random) b = static_cast<unsigned char>(rd());
    }
    // The memory's key is this process's and this credential's: a changed name or password
    // (a guard of its own) recognises nothing the old one matched.
    const std::string credential = s_.username + '\0' + s_.password;
    unsigned len = 0;
    HMAC(EVP_sha256(), random.data(), static_cast<int>(random.size()),
         reinterpret_cast<const unsigned char*>(credential.data()), credential.size(), key_.data(), &len);
    OPENSSL_cleanse(random.data(), random.size());
    login_ = std::make_shared<const Login>(Login{s_.username, s_.password, s_.verify_bcrypt});
  }

  GuardDecision check(const HttpRequest& request) const override {
    if (auto d = check_origin(request); !d) return d;
    if (s_.enable_login) return decision_of(request);
    return check_call({}, request.remote_addr.is_loopback(), true);
  }

  GuardDecision check_origin(const HttpRequest& request) const override {
    if (!own_host(request)) return GuardDecision::deny(403, kForeignHost);
    const auto* origin = header(request, "origin");
    if (origin && !origin_allowed(*origin, request)) return GuardDecision::deny(403, kCrossOriginRefused);
    // A browser names where a request comes from even where it sends no Origin (an image, a
    // link, a form's GET): a page of another site, or of another port of this one, may not act
    // unless it is a configured CORS origin. Only the two tokens of this origin pass: anything
    // else (a list, a token of a later browser) is taken for the worst.
    if (const auto* site = header(request, "sec-fetch-site")) {
      const bool own = *site == "same-origin" || *site == "none";
      if (!own && !(origin && cors_origin(*origin))) return GuardDecision::deny(403, kCrossOriginRefused);
    }
    return GuardDecision::allow();
  }

  GuardDecision check_read(const HttpRequest& request) const override {
    if (!s_.enable_login) return GuardDecision::allow();
    if (!own_host(request)) return GuardDecision::deny(403, kForeignHost);
    return decision_of(request);
  }

  GuardDecision check_call(std::string_view authorization, bool loopback_peer, bool acting) const override {
    if (s_.enable_login)
      return login_matches(authorization) ? GuardDecision::allow() : GuardDecision::deny(401, kLoginRequired);
    if (!acting || loopback_peer) return GuardDecision::allow();
    return GuardDecision::deny(403, kLoopbackOnly);
  }

  bool login_enabled() const override { return s_.enable_login; }

  bool cors_origin(std::string_view origin) const override {
    const auto lowered = base::to_lower(origin);
    return std::find(s_.cors_origins.begin(), s_.cors_origins.end(), lowered) != s_.cors_origins.end();
  }

  bool login_matches(std::string_view authorization) const override {
    std::string digest;
    if (auto quick = remembered(authorization, digest); quick != CredentialCheck::NotChecked)
      return quick == CredentialCheck::Verified;
    auto creds = base::basic_credentials(authorization);
    if (!creds || !login_->matches(creds->first, creds->second)) return false;
    remember(digest);
    return true;
  }

  boost::asio::awaitable<CredentialCheck> verify(std::string authorization, std::string source) const override {
    if (!s_.enable_login) co_return CredentialCheck::NotChecked;
    std::string digest;
    bool proven = false;
    if (auto quick = remembered(authorization, digest, &proven); quick != CredentialCheck::NotChecked) co_return quick;
    auto creds = base::basic_credentials(authorization);
    if (!creds) co_return CredentialCheck::Refused;
    if (!failures_.take(source)) co_return CredentialCheck::Throttled;
    bool ok = false;
    if (looks_like_bcrypt(s_.password)) {
      PasswordPool& pool = s_.pool ? *s_.pool : PasswordPool::shared();
      auto job = [login = login_, user = std::move(creds->first), pass = std::move(creds->second)] {
        return login->matches(user, pass);
      };
      // The same login matched lately: it is checked before the logins nobody has seen match.
      auto done = co_await pool.run(std::move(job), source, proven);
      // Not checked: the server's busy-ness is no failed login of this address, whose budget
      // gets its try back.
      if (!done) {
        failures_.give_back(source);
        co_return CredentialCheck::Busy;
      }
      ok = *done;
    } else {
      ok = login_->matches(creds->first, creds->second);
    }
    if (!ok) co_return CredentialCheck::Refused;
    failures_.succeeded(source);
    remember(digest);
    co_return CredentialCheck::Verified;
  }

  bool request_login(const HttpRequest& request) const override {
    return login_of(request) == CredentialCheck::Verified;
  }

 private:
  GuardDecision decision_of(const HttpRequest& request) const {
    const CredentialCheck c = login_of(request);
    return login_decision(c, c == CredentialCheck::Throttled ? failures_.retry_after(request.remote_addr.ip) : 0);
  }

  // The server's verdict when it was this guard's; else the check on this thread, within the
  // address's budget.
  CredentialCheck login_of(const HttpRequest& request) const {
    if (request.credential_checker == this && request.credential != CredentialCheck::NotChecked)
      return request.credential;
    const auto* authorization = header(request, "authorization");
    if (!authorization) return CredentialCheck::Refused;
    std::string digest;
    if (auto quick = remembered(*authorization, digest); quick != CredentialCheck::NotChecked) return quick;
    auto creds = base::basic_credentials(*authorization);
    if (!creds) return CredentialCheck::Refused;
    if (!failures_.take(request.remote_addr.ip)) return CredentialCheck::Throttled;
    if (!login_->matches(creds->first, creds->second)) return CredentialCheck::Refused;
    failures_.succeeded(request.remote_addr.ip);
    remember(digest);
    return CredentialCheck::Verified;
  }

  // Verified when the value was verified within the memory; Refused when no login can match;
  // NotChecked (with the value's digest) when it is to be checked, and then `proven` when the
  // same value matched within the last minutes.
  CredentialCheck remembered(std::string_view authorization, std::string& digest, bool* proven = nullptr) const {
    if (s_.username.empty() || s_.password.empty() || authorization.empty()) return CredentialCheck::Refused;
    digest = digest_of(authorization);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(memory_mu_);
    auto it = memory_.find(digest);
    if (it == memory_.end()) return CredentialCheck::NotChecked;
    // Ages, not sums: the memory may be as long as the guard's life (the clock's largest span).
    const auto age = now - it->second;
    if (age < s_.login_memory) return CredentialCheck::Verified;
    if (age < kProvenFor) {
      if (proven) *proven = true;
      return CredentialCheck::NotChecked;
    }
    memory_.erase(it);
    return CredentialCheck::NotChecked;
  }

  void remember(const std::string& digest) const {
    if (digest.empty() || s_.login_memory <= std::chrono::steady_clock::duration::zero()) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(memory_mu_);
    if (memory_.size() >= kRemembered) {
      std::erase_if(memory_, [&](const auto& e) { return now - e.second >= std::max(s_.login_memory, kProvenFor); });
      if (memory_.size() >= kRemembered) memory_.erase(std::ranges::min_element(memory_, {}, [](const auto& e) { return e.second; }));
    }
    memory_.insert_or_assign(digest, now);
  }

  // A keyed hash of what was sent, with a key of this process's: the memory holds no secret,
  // and no digest of one that could be tried offline.
  std::string digest_of(std::string_view value) const {
    std::array<unsigned char, 32> out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(value.data()),
         value.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
  }

  // Only values that matched are kept: a flood of wrong logins never pushes the right one out.
  static constexpr std::size_t kRemembered = 64;
  // How long a login that matched stands before the others at a full pool of checks, once the
  // memory that skips its check has passed.
  static constexpr std::chrono::steady_clock::duration kProvenFor = std::chrono::minutes(10);

  bool origin_allowed(std::string_view origin, const HttpRequest& request) const {
    return same_origin(origin, request) || cors_origin(origin);
  }

  bool listening_on(std::uint16_t port) const {
    if (s_.listen_ports.empty()) return true;
    // No port in the Host: the scheme's own, which a listener on 80 or 443 takes.
    if (port == 0) return std::ranges::any_of(s_.listen_ports, [](auto p) { return p == 80 || p == 443; });
    return std::ranges::find(s_.listen_ports, port) != s_.listen_ports.end();
  }

  // Whether the request was sent to one of the server's own names. A request without a Host
  // comes from no browser (every browser sends one) and names nothing to judge.
  bool own_host(const HttpRequest& request) const {
    const auto* value = header(request, "host");
    if (!value) return true;
    const auto host = split_host(*value);
    if (!host) return false;
    if (loopback_literal(host->host)) return listening_on(host->port);
    for (const auto& own : own_) {
      if (own.host != host->host) continue;
      if (own.port == 0 ? listening_on(host->port) || host->port == 0 : own.port == host->port) return true;
    }
    return false;
  }

  GuardSettings s_;
  std::vector<HostName> own_;
  std::array<unsigned char, 32> key_{};
  std::shared_ptr<const Login> login_;
  mutable FailedChecks failures_;
  mutable std::mutex memory_mu_;
  // The digest of each value that matched and when it last did.
  mutable std::map<std::string, std::chrono::steady_clock::time_point> memory_;
};

}  // namespace

bool same_origin(std::string_view origin, const HttpRequest& request) {
  const auto* host = header(request, "host");
  if (!host || host->empty()) return false;
  // "scheme://authority" with nothing after it.
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = origin.substr(0, sep);
  if (!base::ascii_iequals(scheme, "http") && !base::ascii_iequals(scheme, "https")) return false;
  auto authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
  return base::ascii_iequals(authority, *host);
}

HttpResponse refusal_reply(const GuardDecision& decision) {
  auto reply = json_error(decision.status, decision.text);
  if (decision.status == 401) reply.with_header("WWW-Authenticate", "Basic realm=\"ostrivel\"");
  if (decision.retry_after > 0) reply.with_header("Retry-After", std::to_string(decision.retry_after));
  return reply;
}

boost::asio::awaitable<CredentialCheck> AccessGuard::verify(std::string, std::string) const {
  co_return CredentialCheck::NotChecked;
}

bool AccessGuard::request_login(const HttpRequest& request) const {
  const auto* authorization = header(request, "authorization");
  return authorization && login_matches(*authorization);
}

std::optional<HttpResponse> refuse_act(const AccessGuard* guard, const HttpRequest& request) {
  auto d = (guard ? *guard : *loopback_guard()).check(request);
  if (d) return std::nullopt;
  return refusal_reply(d);
}

void apply_guarded_cors(const AccessGuard* guard, const HttpRequest& request, HttpResponse& reply) {
  std::erase_if(reply.headers, [](const auto& h) {
    constexpr std::string_view kPrefix = "access-control-";
    return h.first.size() > kPrefix.size() && base::ascii_iequals(std::string_view(h.first).substr(0, kPrefix.size()), kPrefix);
  });
  reply.server_cors = false;
  // The reply depends on the request's Origin whatever it is: a cache keeps one per origin, so
  // that a configured origin is never served what another (or none) was answered.
  reply.with_header("Vary", "Origin");
  const auto* origin = header(request, "origin");
  if (!origin || !(guard ? *guard : *loopback_guard()).cors_origin(*origin)) return;
  reply.with_cors(*origin);
}

std::optional<HttpResponse> refuse_read(const AccessGuard* guard, const HttpRequest& request) {
  auto d = (guard ? *guard : *loopback_guard()).check_read(request);
  if (d) return std::nullopt;
  return refusal_reply(d);
}

std::optional<HttpResponse> refuse_foreign(const AccessGuard* guard, const HttpRequest& request) {
  auto d = (guard ? *guard : *loopback_guard()).check_origin(request);
  if (d) return std::nullopt;
  return refusal_reply(d);
}

std::shared_ptr<const AccessGuard> make_access_guard(GuardSettings settings) {
  return std::make_shared<LoginGuard>(std::move(settings));
}

const std::shared_ptr<const AccessGuard>& loopback_guard() {
  static const std::shared_ptr<const AccessGuard> g = make_access_guard({});
  return g;
}

}  // namespace ostrivel::sdk::http
