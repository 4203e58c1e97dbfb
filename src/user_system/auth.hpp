#pragma once
// External token checks: the provider the server builds once from `user_system.external_auth`.
// "custom" asks a validation service over HTTP; "jwt" and "oauth" keep their settings and refuse
// every token. The token is never logged.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/user_system.hpp"
#include "http_client/client.hpp"

namespace ostrivel::user_system {

struct AuthResult {
  bool success = false;
  std::optional<std::string> user_id;
  std::optional<std::string> error;
  // Every string member of the validation answer (success only).
  std::optional<std::map<std::string, std::string>> attributes;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual boost::asio::awaitable<AuthResult> authenticate(std::string token) const = 0;
  virtual std::string_view provider_type() const = 0;
};

class CustomAuthProvider final : public AuthProvider {
 public:
  CustomAuthProvider(config::CustomAuthConfig config, std::shared_ptr<http_client::HttpClient> client);
  boost::asio::awaitable<AuthResult> authenticate(std::string token) const override;
  std::string_view provider_type() const override { return "custom"; }

 private:
  config::CustomAuthConfig config_;
  std::shared_ptr<http_client::HttpClient> client_;
};

class JwtAuthProvider final : public AuthProvider {
 public:
  explicit JwtAuthProvider(config::JwtAuthConfig config) : config_(std::move(config)) {}
  boost::asio::awaitable<AuthResult> authenticate(std::string token) const override;
  std::string_view provider_type() const override { return "jwt"; }

 private:
  config::JwtAuthConfig config_;
};

class OAuthAuthProvider final : public AuthProvider {
 public:
  explicit OAuthAuthProvider(config::OAuthAuthConfig config) : config_(std::move(config)) {}
  boost::asio::awaitable<AuthResult> authenticate(std::string token) const override;
  std::string_view provider_type() const override { return "oauth"; }

 private:
  config::OAuthAuthConfig config_;
};

// None without `external_auth`; a refused one logs ERROR "Failed to create auth provider: {}".
std::shared_ptr<const AuthProvider> create_auth_provider(const config::UserSystemConfig& config);

}  // namespace ostrivel::user_system
