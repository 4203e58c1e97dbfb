/*
 * Hides credentials in URLs, for output that people read. One pass replaces the password in the
 * authority, the other the values of query arguments whose names sound secret; both copy the rest
 * of the text as it was and can be used alone or chained.
 */
#include "sdk/util/mask.hpp"

#include "base/strings.hpp"

namespace ostrivel::sdk {

namespace {
// Short words must match the whole name, so "key" is masked but "keyframe" is not; "secret",
// "password" and "token" match anywhere, as in "access_token". Case is ignored.
bool secret_argument(std::string_view raw_name) {
  const std::string n = base::to_lower(raw_name);
  static constexpr std::string_view kExact[] = {"secret", "password", "passwd", "pwd",  "token",
                                                "key",    "sign",     "signature", "auth"};
  for (auto e : kExact)
    if (n == e) return true;
  return n.find("secret") != std::string::npos || n.find("password") != std::string::npos ||
         n.find("token") != std::string::npos;
}
}  // namespace

// Order, names and separators survive: "/x?a=1&token=t&b" becomes "/x?a=1&token=***&b".
std::string mask_query_secrets(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    // Without a further "&", amp is npos and the piece is all that remains.
    std::string_view piece = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && secret_argument(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string mask_url_secrets(std::string_view url) { return mask_query_secrets(mask_url_password(url)); }

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto auth_begin = scheme_end + 3;
  // The authority ends at the first "/", "?" or "#"; its userinfo at the last "@" inside it.
  auto auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const auto authority = url.substr(auth_begin, auth_end - auth_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon splits user from password, so any later colon is part of the password and is
  // masked with it.
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += kMaskedSecret;
  out += url.substr(auth_begin + at);
  return out;
}

}  // namespace ostrivel::sdk
