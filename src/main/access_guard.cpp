#include "main/access_guard.hpp"

#include "base/log.hpp"
#include "db/seed.hpp"

namespace ostrivel::main_app {
namespace {
const Logger log{"ostrivel::access"};
}

std::shared_ptr<const sdk::http::AccessGuard> build_access_guard(const config::GlobalConfig& g) {
  sdk::http::GuardSettings s;
  const auto& http = g.common.http;
  if (g.admin.enable_login) {
    s.enable_login = true;
    s.username = g.admin.username;
    s.password = g.admin.password;
    if (s.username.empty() || s.password.empty())
      log.warn("admin.enable_login is on but admin.username/admin.password are not both set: every change is refused");
  } else if (!http.username.empty() || !http.password.empty()) {
    // The HTTP login of older configurations keeps guarding changes as it did.
    s.enable_login = true;
    s.username = http.username;
    s.password = http.password;
  } else {
    log.warn("No login is set (admin.enable_login): management and configuration changes are accepted from loopback "
             "clients only");
  }
  s.cors_origins = http.cors ? http.cors_origins : std::vector<std::string>{};
  s.verify_bcrypt = [](std::string_view password, std::string_view hash) { return db::bcrypt_verify(password, hash); };
  return sdk::http::make_access_guard(std::move(s));
}

}  // namespace ostrivel::main_app
