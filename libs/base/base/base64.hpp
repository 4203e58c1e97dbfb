#pragma once
// Standard Base64 (RFC 4648 alphabet) and the credentials of an HTTP Basic authorization.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivel::base {

std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Padding required, no white space: none on any other input.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Padding may be left out, as some clients do in headers; any other character is refused.
std::optional<std::string> base64_decode_unpadded(std::string_view text);

// User and password of an "Authorization: Basic ..." value (scheme in any case); none when the
// value is not Basic or does not decode to "user:password".
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view authorization);

// Compares every byte whatever the first difference, so timing says nothing of a secret.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace ostrivel::base
