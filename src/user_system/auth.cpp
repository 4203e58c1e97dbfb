#include "user_system/auth.hpp"

#include <fmt/format.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace ostrivel::user_system {
namespace {

const Logger log{"ostrivel::user_system"};

AuthResult refused(std::string error) {
  AuthResult r;
  r.error = std::move(error);
  return r;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

CustomAuthProvider::CustomAuthProvider(config::CustomAuthConfig config, std::shared_ptr<http_client::HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)) {}

boost::asio::awaitable<AuthResult> CustomAuthProvider::authenticate(std::string token) const {
  const std::string method = base::to_upper(config_.method);
  if (method != "GET" && method != "POST") co_return refused(fmt::format("Unsupported HTTP method: {}", config_.method));

  http_client::OutgoingRequest req;
  req.method = method;
  req.url = config_.validate_url;
  bool content_type_given = false;
  if (!config_.headers) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    for (const auto& [name, value] : *config_.headers) {
      content_type_given = content_type_given || base::to_lower(name) == "content-type";
      req.headers.emplace_back(name, replace_all(value, "{token}", token));
    }
  }
  if (!content_type_given) req.headers.emplace_back("Content-Type", "application/json");
  req.body = nlohmann::json{{"token", token}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.has_body = true;
  req.options.timeout = std::chrono::seconds(config_.timeout.value_or(5));
  // An answer larger than this is no identity record.
  req.options.max_body_bytes = 1024 * 1024;
  // The request carries the token (in its body and in the configured headers): it goes to the
  // configured service only, and a redirect is that service's answer, a failed validation.
  req.options.follow_redirects = false;

  auto op = client_->send(std::move(req), {});
  auto got = co_await std::move(op);
  if (!got) co_return refused(fmt::format("Request failed: {}", got.error()));
  const long status = got.value().status;
  if (status < 200 || status > 299) {
    auto reason = http_client::http_reason(status);
    co_return refused(fmt::format("HTTP error: {} {}", status, reason.empty() ? "<unknown status code>" : reason));
  }
  auto doc = nlohmann::json::parse(got.value().body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    co_return refused(fmt::format("Failed to parse response: {}",
                                  doc.is_discarded() ? "the body is not JSON" : "the body is not a JSON object"));
  AuthResult r;
  r.success = true;
  if (auto it = doc.find("user_id"); it != doc.end()) {
    if (it->is_string()) r.user_id = it->get<std::string>();
  } else if (auto id = doc.find("id"); id != doc.end() && id->is_string()) {
    r.user_id = id->get<std::string>();
  }
  r.attributes.emplace();
  for (const auto& [k, v] : doc.items())
    if (v.is_string()) (*r.attributes)[k] = v.get<std::string>();
  co_return r;
}

boost::asio::awaitable<AuthResult> JwtAuthProvider::authenticate(std::string) const {
  co_return refused("JWT provider not yet implemented");
}

boost::asio::awaitable<AuthResult> OAuthAuthProvider::authenticate(std::string) const {
  co_return refused("OAuth provider not yet implemented");
}

std::shared_ptr<const AuthProvider> create_auth_provider(const config::UserSystemConfig& config) {
  if (!config.external_auth) return nullptr;
  const auto& ext = *config.external_auth;
  const std::string kind = base::to_lower(ext.auth_type);
  auto missing = [](std::string_view k, std::string_view message) {
    log.error("Failed to create auth provider: {}", fmt::format("missing config for auth type '{}': {}", k, message));
    return nullptr;
  };
  if (kind == "custom") {
    if (!ext.custom) return missing("custom", "Custom config is required");
    return std::make_shared<CustomAuthProvider>(*ext.custom, std::make_shared<http_client::HttpClient>(2));
  }
  if (kind == "jwt") {
    if (!ext.jwt) return missing("jwt", "JWT config is required");
    return std::make_shared<JwtAuthProvider>(*ext.jwt);
  }
  if (kind == "oauth") {
    if (!ext.oauth) return missing("oauth", "OAuth config is required");
    return std::make_shared<OAuthAuthProvider>(*ext.oauth);
  }
  log.error("Failed to create auth provider: {}", fmt::format("unknown auth_type: {}", ext.auth_type));
  return nullptr;
}

}  // namespace ostrivel::user_system
