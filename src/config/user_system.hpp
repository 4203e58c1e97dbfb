#pragma once
// Settings of the application-user system (resolved like a plugin named "user_system").
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/record.hpp"
#include "config/yaml/value.hpp"

namespace ostrivel::config {

// External authentication provider settings. Never filled by reading a YAML
// value; present only when built in code.
struct AuthProviderConfig {
  enum class Kind { Custom, Jwt, OAuth };
  Kind kind = Kind::Custom;
  std::map<std::string, std::string> settings;
  // "custom", "jwt" or "oauth".
  std::string name() const;
  friend bool operator==(const AuthProviderConfig&, const AuthProviderConfig&) = default;
};

struct UserSystemConfig {
  bool enabled = true;
  bool password_verify_enabled = false;
  std::string default_status = "active";
  bool auto_seed_scoped_roles = true;
  std::uint32_t auto_seed_scoped_roles_limit = 5;
  std::optional<AuthProviderConfig> auth_provider;

  static ReadResult<UserSystemConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<UserSystemConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const UserSystemConfig&, const UserSystemConfig&) = default;
};

inline constexpr const char* kUserSystemConfigName = "user_system";

class UnifiedConfig;
// The user-system settings resolved under "user_system"; the default record when the resolution fails.
UserSystemConfig load_user_system_config(const UnifiedConfig& config);

}  // namespace ostrivel::config
