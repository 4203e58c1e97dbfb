/*
 * Turns parts of an HTTP request and socket addresses into text. The query lookup splits the raw
 * string first and passes each piece through the form decoder afterwards, so an escaped & or =
 * stays inside its name or value.
 */
#include "sdk/http/request.hpp"

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ostrivel::sdk::http {

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 && base::hex_value(text[i + 2]) >= 0) {
      // Collects raw bytes, since "%C3%A9" yields 0xC3 (12 * 16 + 3) and 0xA9, which make one
      // character only together; hence UTF-8 is handled after the loop.
      bytes += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

std::string SocketAddr::to_string() const {
  return is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // The first match wins; in "a&b=1", a gives an empty string, not nullopt.
    if (form_decode(raw_name) == name) return form_decode(raw_value);
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::body_text() const {
  if (body.empty() || !is_valid_utf8(body.view())) return std::nullopt;
  return body.to_string();
}

}  // namespace ostrivel::sdk::http
