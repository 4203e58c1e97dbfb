/*
 * Reads an SDP offer line by line and lists the codecs named in its audio and video sections. An
 * m= line sets the current section, each usable rtpmap line adds a codec, and fmtp text is set
 * aside and joined to codecs by payload type at the end. Lines without a space or a valid payload
 * type are skipped without ending the scan.
 */
#include "webrtc/offer.hpp"

#include <limits>
#include <utility>

#include "base/strings.hpp"

namespace plugin_webrtc {
namespace {

template <typename T>
std::optional<T> number(std::string_view s) {
  // The type's own maximum is the limit, which keeps the narrowing cast lossless: 300 is no
  // payload type, rather than 44.
  auto v = ostrivel::base::parse_decimal(s, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

}  // namespace

OfferedCodecs scan_offered_codecs(std::string_view offer) {
  OfferedCodecs out;
  // Kept in offer order, so when a payload type has several fmtp lines the last one wins.
  std::vector<std::pair<std::uint8_t, std::string>> fmtps;
  enum class Section : std::uint8_t { Other, Audio, Video } section = Section::Other;
  std::size_t pos = 0;
  while (pos <= offer.size()) {
    auto nl = offer.find('\n', pos);
    auto line = ostrivel::base::trim(offer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos),
                                     " \t\r");
    // Going one past the end stops the loop after a last line that has no newline.
    pos = nl == std::string_view::npos ? offer.size() + 1 : nl + 1;
    if (line.starts_with("m=")) {
      section = line.starts_with("m=video") ? Section::Video : line.starts_with("m=audio") ? Section::Audio : Section::Other;
      if (section == Section::Video) out.video_section = true;
      continue;
    }
    if (section == Section::Other) continue;
    const bool fmtp = line.starts_with("a=fmtp:");
    if (!fmtp && !line.starts_with("a=rtpmap:")) continue;
    auto rest = line.substr(fmtp ? 7 : 9);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) continue;
    auto pt = number<std::uint8_t>(rest.substr(0, sp));
    if (!pt) continue;
    auto value = ostrivel::base::trim(rest.substr(sp + 1), " \t\r");
    if (fmtp) {
      fmtps.emplace_back(*pt, std::string(value));
      continue;
    }
    // encoding/clock rate[/channels]
    OfferedCodec c;
    c.video = section == Section::Video;
    c.payload_type = *pt;
    auto s1 = value.find('/');
    // For "opus/48000/2" this gives OPUS, then 48000 and 2 below. Without a slash, s1 is npos and
    // the whole value becomes the name.
    c.name = ostrivel::base::to_upper(value.substr(0, s1));
    if (s1 != std::string_view::npos) {
      auto r = value.substr(s1 + 1);
      auto s2 = r.find('/');
      c.clock_rate = number<std::uint32_t>(r.substr(0, s2));
      if (s2 != std::string_view::npos) c.channels = number<std::uint16_t>(r.substr(s2 + 1));
    }
    out.codecs.push_back(std::move(c));
  }
  // An fmtp line may come before or after its rtpmap.
  for (auto& c : out.codecs)
    for (const auto& [pt, text] : fmtps)
      if (pt == c.payload_type) c.fmtp = text;
  return out;
}

}  // namespace plugin_webrtc
