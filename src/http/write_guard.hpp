#pragma once
// Who may change the configuration over HTTP. With a login configured (admin.enable_login with
// admin.username/admin.password, or http.username/http.password) every change needs it, given as
// HTTP Basic; passwords are held and compared only as bcrypt hashes. Without a login, changes are
// accepted from loopback clients only. Reading stays open.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/global.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::http {

class WriteGuard {
 public:
  struct Login {
    std::string username;
    std::string password_hash;  // bcrypt
  };

  // Configured passwords that are not bcrypt hashes yet are hashed here; the clear text is not kept.
  static std::shared_ptr<WriteGuard> from_config(const config::GlobalConfig& g);
  explicit WriteGuard(std::vector<Login> logins, bool login_required);

  bool login_required() const { return login_required_; }
  // One log line for start-up: a WARN when changes are limited to loopback clients.
  void log_mode() const;
  // None when the request may change configuration; otherwise the reply to send (401 or 403).
  std::optional<sdk::http::HttpResponse> check(const sdk::http::HttpRequest& request) const;


 private:
  std::vector<Login> logins_;
  bool login_required_ = false;
};

}  // namespace ostrivel::http
