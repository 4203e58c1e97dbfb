#include "sdk/http/guard.hpp"

#include <algorithm>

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

class LoginGuard final : public AccessGuard {
 public:
  explicit LoginGuard(GuardSettings s) : s_(std::move(s)) {
    std::erase(s_.cors_origins, std::string("*"));
    for (auto& o : s_.cors_origins) o = base::to_lower(o);
  }

  GuardDecision check(const HttpRequest& request) const override {
    if (const auto* origin = header(request, "origin"); origin && !origin_allowed(*origin, request))
      return GuardDecision::deny(403, kCrossOriginRefused);
    const auto* authorization = header(request, "authorization");
    return check_call(authorization ? std::string_view(*authorization) : std::string_view(),
                      request.remote_addr.is_loopback(), true);
  }

  GuardDecision check_read(const HttpRequest& request) const override {
    if (!s_.enable_login) return GuardDecision::allow();
    const auto* authorization = header(request, "authorization");
    return check_call(authorization ? std::string_view(*authorization) : std::string_view(), false, false);
  }

  GuardDecision check_call(std::string_view authorization, bool loopback_peer, bool acting) const override {
    if (s_.enable_login)
      return login_matches(authorization) ? GuardDecision::allow() : GuardDecision::deny(401, kLoginRequired);
    if (!acting || loopback_peer) return GuardDecision::allow();
    return GuardDecision::deny(403, kLoopbackOnly);
  }

  bool login_enabled() const override { return s_.enable_login; }

  bool login_matches(std::string_view authorization) const override {
    if (s_.username.empty() || s_.password.empty()) return false;
    auto creds = base::basic_credentials(authorization);
    if (!creds) return false;
    const bool user_ok = base::same_secret(creds->first, s_.username);
    bool pass_ok = false;
    if (looks_like_bcrypt(s_.password)) pass_ok = s_.verify_bcrypt && s_.verify_bcrypt(creds->second, s_.password);
    else pass_ok = base::same_secret(creds->second, s_.password);
    return user_ok && pass_ok;
  }

 private:
  bool origin_allowed(std::string_view origin, const HttpRequest& request) const {
    if (same_origin(origin, request)) return true;
    const auto lowered = base::to_lower(origin);
    return std::find(s_.cors_origins.begin(), s_.cors_origins.end(), lowered) != s_.cors_origins.end();
  }

  GuardSettings s_;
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
  return reply;
}

std::optional<HttpResponse> refuse_act(const AccessGuard* guard, const HttpRequest& request) {
  auto d = (guard ? *guard : *loopback_guard()).check(request);
  if (d) return std::nullopt;
  return refusal_reply(d);
}

std::optional<HttpResponse> refuse_read(const AccessGuard* guard, const HttpRequest& request) {
  auto d = (guard ? *guard : *loopback_guard()).check_read(request);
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
