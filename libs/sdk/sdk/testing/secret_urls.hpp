#pragma once
// URLs carrying a secret in each of the forms a log line or a reply must never show (a userinfo
// password, and the "passphrase", "key", "token" and "password" query values), for tests that
// send one through a path that writes URLs or a child's output and look for the secret after.
#include <array>
#include <string_view>

namespace ostrivel::sdk::testing {

struct SecretUrl {
  std::string_view url;
  std::string_view secret;
};

inline constexpr std::array<SecretUrl, 5> kSecretUrls = {{
    {"rtmp://user:topsecret1@127.0.0.1:1/live/a", "topsecret1"},
    {"srt://127.0.0.1:1?streamid=publish:live/a&passphrase=topsecret2", "topsecret2"},
    {"rtmp://127.0.0.1:1/live/a?key=topsecret3", "topsecret3"},
    {"http://127.0.0.1:1/flv/live/a.flv?expire=1&token=topsecret4", "topsecret4"},
    {"rtsp://127.0.0.1:1/ch1?user=u&password=topsecret5", "topsecret5"},
}};

}  // namespace ostrivel::sdk::testing
