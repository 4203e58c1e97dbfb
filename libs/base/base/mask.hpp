#pragma once
// Credentials in what the server shows: a URL's userinfo password and the values of query
// arguments named like secrets become "****" ("rtsp://cam:****@10.0.0.5/ch1",
// "live/a?token=****"), for every log line, reply and configuration view that carries a URL. It
// lives at the bottom of the libraries so that every layer (the configuration's environment
// overrides included) masks with the same rules; libs/sdk offers it to the plugins.
#include <string>
#include <string_view>

namespace ostrivel::base {

inline constexpr std::string_view kMaskedSecret = "****";

// The URL with the password of its userinfo masked; unchanged when it has none.
std::string mask_url_password(std::string_view url);
// An address without a scheme ("user:password@host:port", as a server address is configured)
// with the password masked the same way; unchanged when it has none.
std::string mask_address_password(std::string_view address);
// The arguments of a query (what follows the "?", "a=1&token=x") with the values of those named
// like secrets masked: "secret", "password", "passwd", "pwd", "pass", "token", "key", "passphrase",
// "sign", "sig", "signature", "auth", "authorization", "credential(s)", "hdnts", "session", "jwt",
// "ticket", "code"; names containing "secret", "password", "passwd", "passphrase", "token" or
// "credential"; names ending in "key" ("apikey", "sslkey", "stream_key"), "pass", "pwd",
// "signature" ("X-Amz-Signature"), "_sign" or "_sig"; names beginning with "auth_" or "auth-". Arguments are separated by "&" or ";", and a
// fragment's "#token=.." is read the same way. A value that carries a query of its own (an SRT
// "streamid=publish:live/x?sign=..") has that query masked as well.
std::string mask_query_arguments(std::string_view query);
// A request target or URL with the arguments of its query (from its first "?", ";" or "#") masked
// as above.
std::string mask_query_secrets(std::string_view target);
// Both: what a log line, a status or an error may show of a URL (stream keys, signed arguments,
// camera passwords, database addresses).
std::string mask_url_secrets(std::string_view url);
// Every URL found in a free text masked as mask_url_secrets does, the rest left as it is: for what
// a child process wrote (FFmpeg quotes the URLs it opens, with their passwords) and for error texts
// that name the address they failed on. A URL's password is found by the URL's structure: after
// "scheme://" the userinfo runs to the last "@" before the first "/", "?" or "#", and all of it
// after its first ":" is masked, whatever characters it holds (quotes, blanks, "|"). The rest of a
// URL runs to the first blank, quote or angle bracket; a word with a query but no scheme
// ("live/x?token=..") has its query masked.
std::string mask_text_secrets(std::string_view text);
// A configuration value as a view shows it: a text of one word is also read as an address without
// a scheme ("user:password@host:port"); anything else as mask_text_secrets reads it. Applying it
// to what it gave changes nothing, so a view sent back can be told from a changed value.
std::string mask_value_secrets(std::string_view value);

// Every text inside a JSON value (an nlohmann::json or ordered_json) masked with
// mask_value_secrets; keys and other values are kept.
template <typename Json>
void mask_value_secrets_in(Json& value) {
  if (value.is_string()) {
    value = mask_value_secrets(value.template get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) mask_value_secrets_in(child);
  }
}

}  // namespace ostrivel::base
