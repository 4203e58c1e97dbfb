#pragma once
// The one table of URLs that carry a secret, in each form a log line, a reply or a configuration
// view must never show (a userinfo password, over IPv4 and IPv6 and percent-encoded, and holding
// quotes, blanks, "|" or a backtick; the "passphrase", "key", "token", "password", "sign",
// "secret", "authkey", "X-Amz-Signature", "hdnts", "session", "jwt", "ticket" and "code" query
// values, one of them inside an SRT stream id, and a "token" after ";" or "#"), with the form the masking helper gives: for the helper's own test
// and for tests that send one through a path that writes URLs or a child's output and look for the
// secret after. `kPlainUrls` hold nothing to hide and come out unchanged.
#include <array>
#include <string_view>

namespace ostrivel::base::testing {

struct SecretUrl {
  std::string_view url;
  std::string_view secret;  // found in neither the masked form nor its percent-decoded text
  std::string_view masked;
};

inline constexpr std::array<SecretUrl, 23> kSecretUrls = {{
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
    // Passwords holding what ends a word in a free text: a quote, a blank, a "|", a backtick.
    {"rtmp://u:top\"secret11@127.0.0.1:1/live/a", "secret11", "rtmp://u:****@127.0.0.1:1/live/a"},
    {"rtmp://u:top secret12@127.0.0.1:1/live/a", "secret12", "rtmp://u:****@127.0.0.1:1/live/a"},
    {"rtmp://u:top|secret13@127.0.0.1:1/live/a", "secret13", "rtmp://u:****@127.0.0.1:1/live/a"},
    {"rtmp://u:top`secret14@127.0.0.1:1/live/a", "secret14", "rtmp://u:****@127.0.0.1:1/live/a"},
    {"rtsp://u:a'b<c>d\tsecret15@127.0.0.1:1/ch1", "secret15", "rtsp://u:****@127.0.0.1:1/ch1"},
    // Signed object URLs and CDN tokens, and arguments after ";" or "#".
    {"http://127.0.0.1:1/b/o.flv?X-Amz-Date=1&X-Amz-Signature=topsecret16", "topsecret16",
     "http://127.0.0.1:1/b/o.flv?X-Amz-Date=1&X-Amz-Signature=****"},
    {"http://127.0.0.1:1/live/a.m3u8?hdnts=exp=1~hmac=topsecret17", "topsecret17", "http://127.0.0.1:1/live/a.m3u8?hdnts=****"},
    {"rtmp://127.0.0.1:1/live/a;token=topsecret18", "topsecret18", "rtmp://127.0.0.1:1/live/a;token=****"},
    {"http://127.0.0.1:1/live/a.flv#token=topsecret19", "topsecret19", "http://127.0.0.1:1/live/a.flv#token=****"},
    // Session and login tickets.
    {"http://127.0.0.1:1/x.flv?session=topsecret20", "topsecret20", "http://127.0.0.1:1/x.flv?session=****"},
    {"http://127.0.0.1:1/live/a.m3u8?jwt=topsecret21&v=1", "topsecret21", "http://127.0.0.1:1/live/a.m3u8?jwt=****&v=1"},
    {"rtmp://127.0.0.1:1/live/a?ticket=topsecret22", "topsecret22", "rtmp://127.0.0.1:1/live/a?ticket=****"},
    {"rtsp://127.0.0.1:1/ch1?code=topsecret23&state=s", "topsecret23", "rtsp://127.0.0.1:1/ch1?code=****&state=s"},
}};

// Whether a door that reads URLs as URLs takes it: blanks, quotes, "<", ">", "|" and the backtick
// may not appear unencoded in a URL (they reach the masking helper in free texts and hand-written
// configuration values only).
inline constexpr bool well_formed(const SecretUrl& s) {
  return s.url.find_first_of(" \t\"<>|`") == std::string_view::npos;
}

inline constexpr std::array<std::string_view, 7> kPlainUrls = {{
    "rtmp://user:****@127.0.0.1:1/live/a",                    // already masked
    "srt://127.0.0.1:1?streamid=publish:live/a&passphrase=****",  // already masked
    "rtsp://127.0.0.1:1/ch1",                                 // no userinfo
    "rtsp://admin@127.0.0.1:1/ch1",                           // a user without a password
    "rtsp://[::1]:1/ch1?user=u",                              // IPv6, no userinfo
    "rtmp://127.0.0.1:1/live/a?expire=1&keyframe=2",          // no argument named like a secret
    "http://127.0.0.1:1/a?user=me@host",                      // an "@" in the query, not in the authority
}};

}  // namespace ostrivel::base::testing
