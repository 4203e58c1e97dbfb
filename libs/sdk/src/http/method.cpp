/*
 * Turns HTTP methods into names and back through one table.
 */
#include "sdk/http/method.hpp"

#include <array>

#include "base/strings.hpp"

namespace ostrivel::sdk::http {
namespace {
// A name's position must equal its HttpMethod value: both functions convert by position.
constexpr std::array<std::string_view, 7> kNames{"Get", "Post", "Put", "Delete", "Options", "Head", "Patch"};
}

std::string_view to_string(HttpMethod m) {
  auto i = static_cast<std::size_t>(m);
  // A value past the table reads as Get.
  return i < kNames.size() ? kNames[i] : std::string_view("Get");
}

std::optional<HttpMethod> parse_http_method(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (base::ascii_iequals(text, kNames[i])) return static_cast<HttpMethod>(i);
  }
  return std::nullopt;
}

}  // namespace ostrivel::sdk::http
