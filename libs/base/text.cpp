#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "base/strings.hpp"

namespace ostrivel::base {

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

namespace {

char32_t decode(std::string_view s, std::size_t n) {
  auto c = static_cast<unsigned char>(s[0]);
  if (n == 1) return c;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Length of the maximal prefix of an invalid sequence that is replaced by one U+FFFD.
std::size_t invalid_prefix_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  while (k < n && i + k < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) break;
    ++k;
  }
  return k;
}


std::string ascii_mapped(std::string_view s, bool upper) { return upper ? to_upper(s) : to_lower(s); }

std::string mapped(std::string_view s, bool upper) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii || !is_valid_utf8(s)) return ascii_mapped(s, upper);
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  if (upper) text.toUpper(icu::Locale::getRoot());
  else text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    auto n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_len(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto n = utf8_sequence_length(s);
    if (n == 0 || !is_unicode_space(decode(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto last = s.substr(start);
    auto n = utf8_sequence_length(last);
    if (n != last.size() || !is_unicode_space(decode(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t word = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence_length(s.substr(i));
    const bool space = n != 0 && is_unicode_space(decode(s.substr(i), n));
    if (space && word != std::string_view::npos) {
      out.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += n == 0 ? 1 : n;
  }
  if (word != std::string_view::npos) out.push_back(s.substr(word));
  return out;
}

std::string unicode_lower(std::string_view s) { return mapped(s, false); }
std::string unicode_upper(std::string_view s) { return mapped(s, true); }

}  // namespace ostrivel::base
