#pragma once
// Settings of the application-user system (resolved like a plugin named "user_system").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/record.hpp"
#include "yaml/value.hpp"

namespace ostrivel::config {

// Settings of the external token check (section `external_auth`); the kind is chosen by `auth_type`
// ("custom", "jwt" or "oauth", compared without regard to case where the provider is built).
struct OAuthAuthConfig {
  std::string auth_url;
  std::string token_url;
  std::string user_info_url;
  std::string client_id;
  std::string client_secret;  // the server's credential at the identity service
  std::string redirect_uri;
  std::vector<std::string> scopes;

  static ReadResult<OAuthAuthConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const OAuthAuthConfig&, const OAuthAuthConfig&) = default;
};

struct JwtAuthConfig {
  std::string public_key;
  std::optional<std::string> issuer;
  std::optional<std::string> audience;
  std::optional<std::string> user_info_endpoint;

  static ReadResult<JwtAuthConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const JwtAuthConfig&, const JwtAuthConfig&) = default;
};

struct CustomAuthConfig {
  std::string validate_url;
  std::string method;
  // Extra request headers; a value may hold "{token}". Values are secrets (they carry credentials).
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::uint64_t> timeout;  // seconds; 5 when absent

  static ReadResult<CustomAuthConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const CustomAuthConfig&, const CustomAuthConfig&) = default;
};

struct ExternalAuthConfig {
  std::string auth_type;
  std::optional<OAuthAuthConfig> oauth;
  std::optional<JwtAuthConfig> jwt;
  std::optional<CustomAuthConfig> custom;

  static ReadResult<ExternalAuthConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const ExternalAuthConfig&, const ExternalAuthConfig&) = default;
};

struct UserSystemConfig {
  bool enabled = true;
  bool password_verify_enabled = false;
  std::string default_status = "active";
  bool auto_seed_scoped_roles = true;
  std::uint32_t auto_seed_scoped_roles_limit = 5;
  // Read from `external_auth`: a mapping, or YAML text holding one (the form the configuration centre
  // edits). A malformed one leaves this absent and its reason in `external_auth_error`; it changes
  // no other member.
  std::optional<ExternalAuthConfig> external_auth;
  std::optional<std::string> external_auth_error;

  static ReadResult<UserSystemConfig> deserialize(const yaml::Value& v) { return read(v, ReadForm::Direct); }
  static ReadResult<UserSystemConfig> read(const yaml::Value& v, ReadForm form);
  yaml::Value serialize() const;
  friend bool operator==(const UserSystemConfig&, const UserSystemConfig&) = default;
};

inline constexpr const char* kUserSystemConfigName = "user_system";

class UnifiedConfig;
// The user-system settings resolved under "user_system"; the default record when the resolution fails
// (one WARN for each new reason), with one ERROR for each new reason an `external_auth` is refused.
UserSystemConfig load_user_system_config(const UnifiedConfig& config);

}  // namespace ostrivel::config
