#pragma once
// Credentials in what the server shows: a URL's userinfo password becomes "****"
// ("rtsp://cam:****@10.0.0.5/ch1"), for every caller of every read that lists URLs.
#include <string>
#include <string_view>

namespace ostrivel::sdk {

inline constexpr std::string_view kMaskedSecret = "****";

// The URL with the password of its userinfo masked; unchanged when it has none.
std::string mask_url_password(std::string_view url);
// An address without a scheme ("user:password@host:port", as a server address is configured)
// with the password masked the same way; unchanged when it has none.
std::string mask_address_password(std::string_view address);
// The values of query arguments named like secrets ("secret", "password", "passwd", "pwd", "token",
// "key", "passphrase", "sign", "signature", "auth", and names containing "secret", "password" or
// "token") replaced by "***": for request targets in log lines. A value that carries a query of its
// own (an SRT "streamid=publish:live/x?sign=..") has that query masked as well.
std::string mask_query_secrets(std::string_view target);
// Both: what a log line, a status or an error may show of a URL (stream keys, signed arguments,
// camera passwords).
std::string mask_url_secrets(std::string_view url);
// Every URL found in a free text masked as mask_url_secrets does, the rest left as it is: for what
// a child process wrote (FFmpeg quotes the URLs it opens, with their passwords) and for error texts
// that name the address they failed on. A URL runs from its scheme to the first blank, quote or
// angle bracket; a word with a query but no scheme ("live/x?token=..") has its query masked.
std::string mask_text_secrets(std::string_view text);

}  // namespace ostrivel::sdk
