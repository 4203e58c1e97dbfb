#include "http/server/api_access.hpp"

#include "base/strings.hpp"
#include "sdk/http/envelope.hpp"

namespace ostrivel::http::api {

std::optional<sdk::http::HttpResponse> check_access(const ApiAccess& access, const sdk::http::HttpRequest& req,
                                                    bool changes_state) {
  if (access.login_enabled) {
    std::string authorization;
    for (const auto& [name, value] : req.headers)
      if (base::ascii_iequals(name, "authorization")) authorization = value;
    if (access.login_matches && !authorization.empty() && access.login_matches(authorization)) return std::nullopt;
    auto refused = sdk::http::json_error(401, "Unauthorized");
    refused.with_header("WWW-Authenticate", "Basic realm=\"ostrivel\"");
    return refused;
  }
  if (!changes_state || req.remote_addr.is_loopback()) return std::nullopt;
  return sdk::http::json_error(403, "changes are accepted from this host only");
}

}  // namespace ostrivel::http::api
