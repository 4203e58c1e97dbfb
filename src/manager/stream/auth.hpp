#pragma once
// Signed publish and play URLs: the query carries an expiry (hexadecimal Unix seconds) and a secret,
// the MD5 digest in hexadecimal of stream key, path and expiry text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"
#include "manager/stream/errors.hpp"

namespace ostrivel::sdk {
class AuthHook;
}

namespace ostrivel::manager::stream {

struct AuthSettings {
  bool enable_auth = false;
  std::string publish_key;
  std::string subscribe_key;
  std::string secret_arg_name = "secret";
  std::string expire_arg_name = "expire";
};

// Trims Unicode white space at both ends of a UTF-8 text.
std::string trim_unicode(std::string_view s);
// "%XX" becomes the byte; nothing else changes ("+" stays). A result that is not UTF-8 is "".
std::string percent_decode(std::string_view s);
using ::ostrivel::base::is_valid_utf8;
// name=value pieces split at "&"; empty pieces skipped; a piece without "=" gets "true".
std::map<std::string, std::string> parse_auth_query(std::optional<std::string_view> query);
std::string md5_hex(std::string_view data);

// Whether check_signed_request asks for a signature at all (the check is on, with a key).
bool signs_checked(const AuthSettings& settings, bool is_publish);
// The whole check (hook or built-in signature). `now_unix` is the current wall-clock second.
// Refusals are InvalidInput errors whose display text names the reason.
Result<void, MediaError> check_signed_request(const AuthSettings& settings, std::string_view plugin,
                                              std::string_view path, std::optional<std::string_view> query,
                                              bool is_publish, std::int64_t now_unix, sdk::AuthHook* hook);

}  // namespace ostrivel::manager::stream
