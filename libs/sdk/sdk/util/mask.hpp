#pragma once
// Credentials in what the server shows: a URL's userinfo password becomes "****"
// ("rtsp://cam:****@10.0.0.5/ch1"), for every caller of every read that lists URLs.
#include <string>
#include <string_view>

namespace ostrivel::sdk {

inline constexpr std::string_view kMaskedSecret = "****";

// The URL with the password of its userinfo masked; unchanged when it has none.
std::string mask_url_password(std::string_view url);
// The values of query arguments named like secrets ("secret", "password", "passwd", "pwd", "token",
// "key", "sign", "signature", "auth", and names containing "secret", "password" or "token")
// replaced by "***": for request targets in log lines.
std::string mask_query_secrets(std::string_view target);
// Both: what a log line, a status or an error may show of a URL (stream keys, signed arguments,
// camera passwords).
std::string mask_url_secrets(std::string_view url);

}  // namespace ostrivel::sdk
