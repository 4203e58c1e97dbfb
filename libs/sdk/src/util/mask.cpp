#include "sdk/util/mask.hpp"

namespace ostrivel::sdk {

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
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += kMaskedSecret;
  out += url.substr(auth_begin + at);
  return out;
}

}  // namespace ostrivel::sdk
