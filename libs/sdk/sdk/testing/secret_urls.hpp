#pragma once
// The one table of URLs that carry a secret, in each form a log line, a reply or a configuration
// view must never show (a userinfo password, over IPv4 and IPv6 and percent-encoded; the
// "passphrase", "key", "token", "password", "sign", "secret" and "authkey" query values, one of
// them inside an SRT stream id), with the form the masking helper gives: for the helper's own test
// and for tests that send one through a path that writes URLs or a child's output and look for the
// secret after. `kPlainUrls` hold nothing to hide and come out unchanged.
#include <array>
#include <string_view>

namespace ostrivel::sdk::testing {

struct SecretUrl {
  std::string_view url;
  std::string_view secret;  // found in neither the masked form nor its percent-decoded text
  std::string_view masked;
};

inline constexpr std::array<SecretUrl, 10> kSecretUrls = {{
    {"rtmp://user:topsecret1@127.0.0.1:1/live/a", "topsecret1", "rtmp://user:****@127.0.0.1:1/live/a"},
    {"srt://127.0.0.1:1?streamid=publish:live/a&passphrase=topsecret2", "topsecret2",
     "srt://127.0.0.1:1?streamid=publish:live/a&passphrase=****"},
    {"rtmp://127.0.0.1:1/live/a?key=topsecret3", "topsecret3", "rtmp://127.0.0.1:1/live/a?key=****"},
    {"http://127.0.0.1:1/flv/live/a.flv?expire=1&token=topsecret4", "topsecret4",
     "http://127.0.0.1:1/flv/live/a.flv?expire=1&token=****"},
    {"rtsp://127.0.0.1:1/ch1?user=u&password=topsecret5", "topsecret5", "rtsp://127.0.0.1:1/ch1?user=u&password=****"},
    {"rtsp://admin:topsecret6@[::1]:1/ch1", "topsecret6", "rtsp://admin:****@[::1]:1/ch1"},
    {"http://user:top%40secret7@127.0.0.1:1/live/a.flv", "secret7", "http://user:****@127.0.0.1:1/live/a.flv"},
    {"srt://127.0.0.1:1?streamid=publish:/live/a?sign=topsecret8&m=1", "topsecret8",
     "srt://127.0.0.1:1?streamid=publish:/live/a?sign=****&m=1"},
    {"rtmp://127.0.0.1:1/live/a?expire=1&secret=topsecret9", "topsecret9", "rtmp://127.0.0.1:1/live/a?expire=1&secret=****"},
    {"rtsp://127.0.0.1:1/ch1?authkey=topsecret10", "topsecret10", "rtsp://127.0.0.1:1/ch1?authkey=****"},
}};

inline constexpr std::array<std::string_view, 7> kPlainUrls = {{
    "rtmp://user:****@127.0.0.1:1/live/a",                    // already masked
    "srt://127.0.0.1:1?streamid=publish:live/a&passphrase=****",  // already masked
    "rtsp://127.0.0.1:1/ch1",                                 // no userinfo
    "rtsp://admin@127.0.0.1:1/ch1",                           // a user without a password
    "rtsp://[::1]:1/ch1?user=u",                              // IPv6, no userinfo
    "rtmp://127.0.0.1:1/live/a?expire=1&keyframe=2",          // no argument named like a secret
    "http://127.0.0.1:1/a?user=me@host",                      // an "@" in the query, not in the authority
}};

}  // namespace ostrivel::sdk::testing
