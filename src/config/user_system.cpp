#include "config/user_system.hpp"

#include <mutex>
#include <string>

#include "base/log.hpp"
#include "config/unified.hpp"

namespace ostrivel::config {
namespace {

const Logger log{"ostrivel::user_system"};

// The section is read at every use; each reason is reported once, not once per request.
bool first_report(std::string& last, const std::string& reason) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (last == reason) return false;
  last = reason;
  return true;
}

}  // namespace

UserSystemConfig load_user_system_config(const UnifiedConfig& config) {
  static std::string last_section_error, last_auth_error;
  auto r = config.get_plugin_config<UserSystemConfig>(kUserSystemConfigName);
  if (!r) {
    // A section that is missing altogether is the ordinary case, not worth a warning.
    const bool invalid = r.error().kind == ConfigError::Kind::Invalid || r.error().kind == ConfigError::Kind::Yaml;
    if (invalid && first_report(last_section_error, r.error().detail))
      log.warn("Invalid user_system section, every member takes its default: {}", r.error().detail);
    return UserSystemConfig{};
  }
  UserSystemConfig out = std::move(r).value();
  if (out.external_auth_error && first_report(last_auth_error, *out.external_auth_error))
    log.error("Invalid external_auth in user_system, external authentication is off: {}", *out.external_auth_error);
  return out;
}

}  // namespace ostrivel::config
