#pragma once
// Unicode white space at the ends of UTF-8 text, for formats that allow it around their lines.
#include <cstddef>
#include <string_view>

namespace ostrivel::base {

// `s` without white space at either end, Unicode's white space included (no-break space, the
// typographic spaces, line and paragraph separators) as UTF-8 writes it; other bytes stay.
inline std::string_view trim_unicode_space(std::string_view s) {
  // Length of the white-space character at `i`, 0 when there is none.
  auto space_at = [&s](std::size_t i) -> std::size_t {
    const auto b = [&s](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = b(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) <= 0x8A || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF) &&
        b(i + 2) >= 0x80)
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
  };
  for (std::size_t n; !s.empty() && (n = space_at(0)) != 0;) s.remove_prefix(n);
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
      if (space_at(s.size() - n) == n) {
        s.remove_suffix(n);
        more = true;
        break;
      }
  }
  return s;
}

}  // namespace ostrivel::base
