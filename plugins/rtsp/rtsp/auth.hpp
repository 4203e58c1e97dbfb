#pragma once
// Answers to RTSP authentication challenges: Basic (RFC 7617) and Digest (RFC 7616 with MD5
// or SHA-256).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plugin_rtsp {

struct RtspAuth {
  enum class Scheme { Basic, Digest };
  Scheme scheme = Scheme::Basic;
  std::string username;
  std::string password;
  std::string realm;
  std::string nonce;
  std::optional<std::string> algorithm;  // as the challenge wrote it
  std::optional<std::string> qop;
  std::optional<std::string> opaque;
  uint32_t nonce_count = 0;
  bool sha256 = false;

  // The strongest usable challenge among those offered (Digest before Basic). Nothing when no
  // challenge is usable; an error names a Digest algorithm that is not supported.
  static ostrivel::Result<std::optional<RtspAuth>, std::string> from_challenges(
      const std::vector<std::string>& challenges, const std::string& username, const std::string& password);
  // The Authorization value for one request (Digest counts the nonce use).
  std::string authorization(std::string_view method, std::string_view uri, std::string_view cnonce = {});
};

// Lower-case hexadecimal digests.
std::string md5_hex(std::string_view s);
std::string sha256_hex(std::string_view s);
// A quoted-string with '"' and '\' escaped.
std::string quote(std::string_view s);

}  // namespace plugin_rtsp
