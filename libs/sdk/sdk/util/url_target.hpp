#pragma once
// What an FFmpeg job may be pointed at. FFmpeg reads "name:..." as one of its protocols, and
// several of them reach files or descriptors (file:, pipe:, fd:) or wrap other URLs (concat:,
// crypto:, subfile: ...): only network URLs pass, as "scheme://" with something after it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ostrivel::sdk {

inline constexpr std::array<std::string_view, 9> kNetworkUrlSchemes = {"rtmp", "rtmps", "rtsp", "srt", "udp",
                                                                      "tcp",  "rtp",   "http", "https"};

// The lower-cased scheme of "scheme:..." (a letter, then letters, digits, "+", "-", "."), or none.
std::optional<std::string> url_scheme_of(std::string_view text);
// A URL with one of the network schemes above followed by "://" and a non-empty rest.
bool is_network_url(std::string_view text);
// Where a network URL leads: the lower-cased scheme and host (an IPv6 address in brackets), the
// port when one is written, and the path without its leading and trailing "/". None for text that
// is not "scheme://host[:port]..." with a port of at most 65535.
struct UrlPlace {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};
std::optional<UrlPlace> url_place(std::string_view url);

// The schemes of the URLs our pullers and pushers serve (RTMP, RTSP, SRT, HTTP for FLV, HLS, MP4
// and WHEP/WHIP, each with its TLS form where there is one).
inline constexpr std::array<std::string_view, 7> kPullUrlSchemes = {"rtmp", "rtmps", "rtsp", "rtsps",
                                                                   "srt",  "http",  "https"};
// A URL that a puller or pusher of this server can take: one of the schemes above (any case) and
// a host. Text without a scheme, "file:", "gopher://" and the like are none.
bool is_pull_url(std::string_view text);
// A stream path of this server as a job may name it: not empty, no "..", no control
// characters, no leading "-" (FFmpeg would read it as an option) and no scheme.
bool is_plain_stream_path(std::string_view text);

// "rtmp://127.0.0.1:<port>" of our own RTMP listener, by the "rtmp" section's tcp.listen_addr
// (1935 when the section is absent or unreadable).
std::string local_rtmp_origin(const std::optional<nlohmann::json>& rtmp_section);

}  // namespace ostrivel::sdk
