/*
 * Picks one video and one audio codec out of an SDP offer, with payload type, clock rate and
 * format parameters. The parser walks the lines once and remembers the kind and payload list of
 * the current media section, so an rtpmap counts only if that section lists its payload type. An
 * fmtp line is compared with the choice made so far and is kept only if it comes after the rtpmap
 * that was chosen. Lines that do not parse are skipped without an error.
 */
#include "webrtc/sdp_codec_info.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "base/text.hpp"

namespace plugin_webrtc {
namespace {

namespace base = ostrivel::base;

template <typename T>
std::optional<T> number(std::string_view s) {
  // The limit is the target type's own maximum, 255 for a payload type, so the narrowing cast
  // below loses nothing.
  auto v = base::parse_decimal(s, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields of `s` between runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !ascii_space(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Empty pieces are kept and there is at least one, so callers may read the first without a check.
// "opus/48000/2" gives three pieces, "VP8/" gives "VP8" and an empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t b = 0;;) {
    const auto e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

// An empty list allows every codec. Names in the list must be upper case, since they are compared
// with the upper-cased name.
bool allowed(std::span<const std::string_view> names, const std::string& upper) {
  return names.empty() || std::find(names.begin(), names.end(), upper) != names.end();
}

template <typename T>
std::string show(const std::optional<T>& v) {
  if (!v) return "None";
  // The text is quoted but not escaped. Numbers are widened to one type first, so payload type 96
  // shows as Some(96).
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some(\"{}\")", *v);
  else return fmt::format("Some({})", static_cast<std::uint64_t>(*v));
}

}  // namespace

std::string debug_string(const SdpCodecInfo& i) {
  return fmt::format(
      "SdpCodecInfo {{ video_payload_type: {}, video_codec: {}, video_clock_rate: {}, video_fmtp: {}, "
      "audio_payload_type: {}, audio_codec: {}, audio_clock_rate: {}, audio_channels: {}, audio_fmtp: {} }}",
      show(i.video_payload_type), show(i.video_codec), show(i.video_clock_rate), show(i.video_fmtp),
      show(i.audio_payload_type), show(i.audio_codec), show(i.audio_clock_rate), show(i.audio_channels),
      show(i.audio_fmtp));
}

SdpCodecInfo parse_sdp_codec_info(std::string_view offer, SdpCodecNames names) {
  SdpCodecInfo out;
  std::optional<std::string_view> kind;  // of the current section; none before the first
  std::vector<std::uint8_t> payloads;
  // The last line sets pos one past the size, which ends the loop. An offer ending in a newline
  // gives one more, empty line, dropped by the length check.
  for (std::size_t pos = 0; pos <= offer.size();) {
    const auto nl = offer.find('\n', pos);
    std::string_view line = offer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? offer.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (line.size() < 2) continue;
    if (line.starts_with("m=")) {
      const auto f = fields(line.substr(2));
      if (f.size() >= 4) {
        kind = f[0];
        payloads.clear();
        // In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the payload types start at the fourth field. A
        // data channel section has a name there instead of a number, so its list stays empty and
        // no rtpmap matches it.
        for (std::size_t k = 3; k < f.size(); ++k)
          if (auto pt = number<std::uint8_t>(f[k])) payloads.push_back(*pt);
      }
    } else if (line.starts_with("a=rtpmap:")) {
      const auto f = fields(line.substr(9));
      const auto pt = f.size() >= 2 ? number<std::uint8_t>(f[0]) : std::nullopt;
      if (pt && kind && std::find(payloads.begin(), payloads.end(), *pt) != payloads.end()) {
        const auto pieces = split(f[1], '/');
        const std::string upper = base::to_upper(pieces[0]);
        const std::string lower = base::to_lower(pieces[0]);
        const auto rate = pieces.size() > 1 ? number<std::uint32_t>(pieces[1]) : std::nullopt;
        if (*kind == "video") {
          // These carry retransmission or error correction, not a picture. With an empty list of
          // allowed names they would otherwise be taken as the codec when listed first.
          const bool helper = lower == "rtx" || lower == "red" || lower == "ulpfec";
          if (!helper && !out.video_codec && allowed(names.video, upper)) {
            out.video_payload_type = *pt;
            out.video_codec = upper;
            out.video_clock_rate = rate;
          }
        } else if (*kind == "audio" && lower != "telephone-event" && allowed(names.audio, upper)) {
          // Opus wins wherever it stands: with PCMU first and opus second, the second replaces the
          // first. Among other codecs the first allowed one stays.
          if (lower == "opus" || !out.audio_codec) {
            out.audio_payload_type = *pt;
            out.audio_codec = upper;
            out.audio_clock_rate = rate;
            // Assigned even when absent, so that "PCMU/8000" leaves no channel count rather than
            // an earlier codec's.
            out.audio_channels = pieces.size() > 2 ? number<std::uint8_t>(pieces[2]) : std::nullopt;
          }
        }
      }
    } else if (line.starts_with("a=fmtp:")) {
      const auto rest = line.substr(7);
      const auto sp = rest.find(' ');
      const auto pt = sp == std::string_view::npos ? std::nullopt : number<std::uint8_t>(rest.substr(0, sp));
      if (pt) {
        // Everything after the first space is kept as it stands; a later fmtp line for the same
        // payload type replaces it.
        const std::string params(rest.substr(sp + 1));
        if (out.video_codec && out.video_payload_type == *pt) out.video_fmtp = params;
        if (out.audio_codec && out.audio_payload_type == *pt) out.audio_fmtp = params;
      }
    }
  }
  return out;
}

}  // namespace plugin_webrtc
