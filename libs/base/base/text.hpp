#pragma once
// Unicode text helpers shared by every module: UTF-8 validity, trimming of Unicode White_Space,
// and full Unicode lower- and upper-casing (ICU's root-locale mappings, so "straße" upper-cases
// to "STRASSE"). ASCII-only helpers for protocol tokens stay in base/strings.hpp.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivel::base {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Every ill-formed sequence replaced by U+FFFD, one for each maximal ill-formed prefix.
std::string utf8_lossy(std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode White_Space at either end; bytes that are not UTF-8 end the trimming.
std::string_view trim_unicode_space(std::string_view s);

// The runs of text between runs of Unicode White_Space, none empty; bytes that are not UTF-8 are
// text.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// Full Unicode case mappings of UTF-8 text; text that is not UTF-8 has only its ASCII letters mapped.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

}  // namespace ostrivel::base
