/*
 * Turns the configured logins into pairs of name and bcrypt hash, then decides for a request
 * whether it may change configuration. from_config gathers up to two logins and, separately, a
 * flag saying that a login is required; check reads those two members, which no method here
 * changes after construction. The flag is separate from the list because a required login can be
 * unusable: the list then stays empty and check answers 401 instead of falling back to the
 * loopback rule.
 */
#include "http/write_guard.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/seed.hpp"
#include "sdk/http/envelope.hpp"
#include "base/base64.hpp"

namespace ostrivel::http {
namespace {

const Logger log{"ostrivel::http::write_guard"};

// None when either part is empty or hashing fails, so an incomplete pair never becomes a login. A
// password that already looks like a bcrypt hash is kept as it is, since hashing it again would
// make the original password fail.
std::optional<WriteGuard::Login> make_login(const std::string& user, const std::string& password, std::string_view what) {
  if (user.empty() || password.empty()) return std::nullopt;
  if (db::looks_like_bcrypt(password)) return WriteGuard::Login{user, password};
  auto h = db::bcrypt_hash(password);
  if (!h) {
    log.error("Cannot hash the {} password: {}", what, h.error().to_string());
    return std::nullopt;
  }
  return WriteGuard::Login{user, std::move(h).value()};
}

}  // namespace

std::shared_ptr<WriteGuard> WriteGuard::from_config(const config::GlobalConfig& g) {
  std::vector<Login> logins;
  bool required = false;
  if (g.admin.enable_login) {
    required = true;
    if (auto l = make_login(g.admin.username, g.admin.password, "administrator")) logins.push_back(std::move(*l));
    else log.warn("admin.enable_login is on but admin.username/admin.password are not both set: configuration changes are refused");
  }
  // One of the two fields is enough to require a login; with the other empty, no login is added
  // for this pair.
  if (!g.common.http.username.empty() || !g.common.http.password.empty()) {
    required = true;
    if (auto l = make_login(g.common.http.username, g.common.http.password, "HTTP")) logins.push_back(std::move(*l));
  }
  return std::make_shared<WriteGuard>(std::move(logins), required);
}

WriteGuard::WriteGuard(std::vector<Login> logins, bool login_required)
    : logins_(std::move(logins)), login_required_(login_required) {}

void WriteGuard::log_mode() const {
  if (!login_required_)
    log.warn("No configuration login is set (admin.enable_login or http.username/http.password): configuration "
             "changes are accepted from loopback clients only");
}

std::optional<sdk::http::HttpResponse> WriteGuard::check(const sdk::http::HttpRequest& request) const {
  if (!login_required_) {
    if (request.remote_addr.is_loopback()) return std::nullopt;
    return sdk::http::json_response(
        sdk::http::HttpResponse::forbidden(),
        nlohmann::json{{"error", "Configuration changes are accepted only from loopback clients when no login is configured"}});
  }
  auto it = request.headers.find("authorization");
  if (it != request.headers.end()) {
    if (auto creds = base::basic_credentials(it->second)) {
      // Either configured login will do; the name is compared first, so bcrypt runs only for a
      // matching name.
      for (const auto& l : logins_)
        if (l.username == creds->first && db::bcrypt_verify(creds->second, l.password_hash)) return std::nullopt;
    }
  }
  return sdk::http::json_response(sdk::http::HttpResponse::unauthorized(), nlohmann::json{{"error", "Authentication required"}})
      .with_header("WWW-Authenticate", "Basic realm=\"ostrivel\"");
}

}  // namespace ostrivel::http
