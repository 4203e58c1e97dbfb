/*
 * Returns what precedes the first "://" as a view into the caller's text, unchecked: "://x" gives
 * an empty scheme, not nullopt.
 */
#include "sdk/services/registry.hpp"

namespace ostrivel::sdk {

std::optional<std::string_view> url_scheme(std::string_view url) {
  std::size_t pos = url.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  return url.substr(0, pos);
}

}  // namespace ostrivel::sdk
