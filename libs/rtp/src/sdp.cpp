/*
 * Writes and reads SDP session descriptions and derives codec settings from them. parse_sdp()
 * collects one media section at a time, and parse_fmtp() turns its fmtp line into a map with
 * lower-case keys. The sprop and config functions look up parameter sets or AAC configuration in
 * that map and return nothing when a value is absent or does not decode. Two further functions
 * convert between sample rate plus channel count and the two-byte AudioSpecificConfig.
 */
#include "rtp/sdp.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/strings.hpp"

namespace ostrivel::rtp {
namespace {

using base::parse_decimal;
// Lines end at LF; the fields of a line are split by space and tab.
std::string_view trim(std::string_view s) { return base::trim(s, " \t\r"); }

// Runs of blanks count as one separator, so no empty field is ever returned.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Order matters: attributes written before the first m= line belong to the session, those after it
// to the media above them. parse_sdp() relies on the same rule.
std::string SessionDescription::to_string() const {
  std::string s;
  s += "v=0\r\n";
  s += fmt::format("o={} {} {} IN IP4 {}\r\n", origin_username, origin_session_id, origin_session_version, address);
  s += fmt::format("s={}\r\n", session_name);
  s += fmt::format("c=IN IP4 {}\r\n", address);
  s += "t=0 0\r\n";
  if (control) s += fmt::format("a=control:{}\r\n", *control);
  for (const auto& [k, v] : attributes) s += fmt::format("a={}:{}\r\n", k, v);
  for (const auto& m : media) {
    s += fmt::format("m={} {} {} {}\r\n", m.media_type, m.port, m.protocol, m.payload_type);
    if (m.channels) s += fmt::format("a=rtpmap:{} {}/{}/{}\r\n", m.payload_type, m.encoding_name, m.clock_rate, *m.channels);
    else s += fmt::format("a=rtpmap:{} {}/{}\r\n", m.payload_type, m.encoding_name, m.clock_rate);
    if (m.fmtp) s += fmt::format("a=fmtp:{} {}\r\n", m.payload_type, *m.fmtp);
    if (m.control) s += fmt::format("a=control:{}\r\n", *m.control);
    for (const auto& [k, v] : m.attributes) s += fmt::format("a={}:{}\r\n", k, v);
  }
  return s;
}

// Lenient by design of its checks: malformed lines are skipped, and a media section without a
// usable payload type is left out together with its attributes. The rest of the description is
// still returned.
SessionDescription parse_sdp(std::string_view text) {
  SessionDescription sd;
  bool in_media = false;
  bool media_valid = false;
  MediaDescription cur;
  bool have_rtpmap = false;
  // Ends the current section and resets everything for the next. It runs at every m= line and once
  // after the last line; without that final call the last section would be lost.
  auto close = [&] {
    if (in_media && media_valid) {
      // The defaults wait until the section ends, since an rtpmap may come on any of its lines.
      if (!have_rtpmap) {
        // Static payload types of RFC 3551 that cameras send without rtpmap.
        if (cur.payload_type == 0) cur.encoding_name = "PCMU", cur.clock_rate = 8000, cur.channels = 1;
        else if (cur.payload_type == 8) cur.encoding_name = "PCMA", cur.clock_rate = 8000, cur.channels = 1;
        else if (cur.payload_type == 14) cur.encoding_name = "MPA", cur.clock_rate = 90000;
        else if (cur.payload_type == 26) cur.encoding_name = "JPEG", cur.clock_rate = 90000;
      }
      sd.media.push_back(std::move(cur));
    }
    cur = MediaDescription{};
    in_media = false;
    media_valid = false;
    have_rtpmap = false;
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // Going one past the end stops the loop while still letting a last line without LF be parsed.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    const char kind = line[0];
    std::string_view v = line.substr(2);
    if (kind == 'm') {
      close();
      in_media = true;
      auto f = split_ws(v);
      if (f.size() >= 4) {
        // The port may carry a count, as in "5004/2", which gives 5004. An unreadable port becomes
        // 0 and does not reject the section, unlike a bad payload type.
        auto port = parse_decimal(f[1].substr(0, f[1].find('/')), 65535);
        // Only the first listed format is kept; rtpmap and fmtp lines for others are ignored
        // below.
        auto pt = parse_decimal(f[3], 127);
        if (pt) {
          media_valid = true;
          cur.media_type = std::string(f[0]);
          cur.port = static_cast<uint16_t>(port.value_or(0));
          cur.protocol = std::string(f[2]);
          cur.payload_type = static_cast<uint8_t>(*pt);
        }
      }
      continue;
    }
    if (kind == 's' && !in_media) {
      sd.session_name = std::string(v);
      continue;
    }
    if (kind != 'a') continue;
    const std::size_t colon = v.find(':');
    // Without a colon this takes the whole text, so a flag such as "recvonly" is stored with an
    // empty value.
    std::string_view name = v.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
    if (!in_media) {
      if (name == "control") sd.control = std::string(value);
      else sd.attributes.emplace_back(std::string(name), std::string(value));
      continue;
    }
    // Attributes of a rejected section must not fall through to the session or to the next
    // section.
    if (!media_valid) continue;
    if (name == "rtpmap" || name == "fmtp") {
      const std::size_t sp = value.find_first_of(" \t");
      if (sp == std::string_view::npos) continue;
      auto pt = parse_decimal(value.substr(0, sp), 127);
      if (!pt || *pt != cur.payload_type) continue;
      std::string_view rest = trim(value.substr(sp + 1));
      if (name == "fmtp") {
        cur.fmtp = std::string(rest);
        continue;
      }
      have_rtpmap = true;
      std::vector<std::string_view> parts;
      std::size_t p0 = 0;
      // Splits "mpeg4-generic/48000/2" into name, clock rate and channels. At least one part
      // always results, so parts[0] exists.
      while (true) {
        std::size_t sl = rest.find('/', p0);
        parts.push_back(rest.substr(p0, sl == std::string_view::npos ? std::string_view::npos : sl - p0));
        if (sl == std::string_view::npos) break;
        p0 = sl + 1;
      }
      cur.encoding_name = std::string(parts[0]);
      // A missing or unreadable clock rate becomes 0, while unreadable channels stay unset.
      cur.clock_rate = parts.size() > 1 ? static_cast<uint32_t>(parse_decimal(parts[1], 0xFFFFFFFFu).value_or(0)) : 0;
      if (parts.size() > 2) {
        if (auto ch = parse_decimal(parts[2], 65535)) cur.channels = static_cast<uint16_t>(*ch);
      }
    } else if (name == "control") {
      cur.control = std::string(value);
    } else {
      cur.attributes.emplace_back(std::string(name), std::string(value));
    }
  }
  close();
  return sd;
}

// An absent, empty or "*" control means the base itself, returned unchanged. An absolute URL is
// taken as it is, with the scheme compared without regard to case. Anything else is joined by
// exactly one slash: "base//" and "track1" give "base/track1".
std::string resolve_control(const std::string& base, const std::optional<std::string>& control) {
  if (!control || control->empty() || *control == "*") return base;
  const std::string lower = base::to_lower(*control);
  if (lower.rfind("rtsp://", 0) == 0 || lower.rfind("rtsps://", 0) == 0) return *control;
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + *control;
}

// Keys are lowered for lookup, but values keep their case because base64 depends on it. Pieces
// without "=" are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_fmtp(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= fmtp.size()) {
    std::size_t semi = fmtp.find(';', pos);
    std::string_view piece = trim(fmtp.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    pos = semi == std::string_view::npos ? fmtp.size() + 1 : semi + 1;
    // Only the first "=" separates, so base64 padding at the end of a value survives.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    out[base::to_lower(trim(piece.substr(0, eq)))] = std::string(trim(piece.substr(eq + 1)));
  }
  return out;
}

// All or nothing: an odd length or one bad digit gives no result, while empty text gives an empty
// vector.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view t) {
  if (t.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int a = base::hex_value(t[i]), b = base::hex_value(t[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(a * 16 + b));
  }
  return out;
}

std::string hex_encode(std::span<const uint8_t> d) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : d) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Position alone decides the roles: the first entry is taken as SPS and the second as PPS, and
// further entries are ignored. Both must decode to something non-empty.
std::optional<H264Sprop> h264_sprop(const std::map<std::string, std::string>& fmtp) {
  auto it = fmtp.find("sprop-parameter-sets");
  if (it == fmtp.end()) return std::nullopt;
  std::string_view v = it->second;
  const std::size_t comma = v.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view second = v.substr(comma + 1);
  second = second.substr(0, second.find(','));
  auto sps = base64_decode(trim(v.substr(0, comma)));
  auto pps = base64_decode(trim(second));
  if (!sps || !pps || sps->empty() || pps->empty()) return std::nullopt;
  return H264Sprop{Bytes(std::move(*sps)), Bytes(std::move(*pps))};
}

std::optional<H265Sprop> h265_sprop(const std::map<std::string, std::string>& fmtp) {
  auto get = [&](const char* k) -> std::optional<Bytes> {
    auto it = fmtp.find(k);
    if (it == fmtp.end()) return std::nullopt;
    std::string_view v = it->second;
    // When several sets are listed, the first is used.
    auto d = base64_decode(trim(v.substr(0, v.find(','))));
    if (!d || d->empty()) return std::nullopt;
    return Bytes(std::move(*d));
  };
  auto vps = get("sprop-vps"), sps = get("sprop-sps"), pps = get("sprop-pps");
  if (!vps || !sps || !pps) return std::nullopt;
  return H265Sprop{*vps, *sps, *pps};
}

// Returns the sets of the first media section that has a complete pair; the media type is not
// checked.
std::optional<H264Sprop> extract_sprop_parameter_sets(std::string_view sdp) {
  for (const auto& m : parse_sdp(sdp).media) {
    if (!m.fmtp) continue;
    if (auto s = h264_sprop(parse_fmtp(*m.fmtp))) return s;
  }
  return std::nullopt;
}

// The encoding name is compared in upper case and counts only under the matching media type.
// Otherwise the default kind remains. LATM shares the AAC kind, so callers must look at `latm` to
// choose the right depacketizer.
TrackCodec track_codec(const MediaDescription& m) {
  const std::string e = base::to_upper(m.encoding_name);
  TrackCodec c;
  if (m.media_type == "video") {
    if (e == "H264") c.kind = TrackCodec::Kind::H264;
    else if (e == "H265" || e == "HEVC") c.kind = TrackCodec::Kind::H265;
  } else if (m.media_type == "audio") {
    if (e == "MPEG4-GENERIC" || e == "AAC") c.kind = TrackCodec::Kind::AAC;
    else if (e == "MP4A-LATM") c.kind = TrackCodec::Kind::AAC, c.latm = true;
    else if (e == "PCMA") c.kind = TrackCodec::Kind::PCMA;
    else if (e == "PCMU") c.kind = TrackCodec::Kind::PCMU;
    else if (e == "OPUS") c.kind = TrackCodec::Kind::Opus;
  }
  return c;
}

std::optional<Bytes> aac_config(const std::map<std::string, std::string>& fmtp) {
  auto it = fmtp.find("config");
  if (it == fmtp.end()) return std::nullopt;
  auto d = hex_decode(it->second);
  if (!d || d->size() < 2) return std::nullopt;
  return Bytes(std::move(*d));
}

// Picks the object type, rate index and channels out of a StreamMuxConfig, whose fields are not
// byte-aligned, and packs them into a plain two-byte AudioSpecificConfig. For 40002320 these are
// 2, 3 and 2, which gives 0x11 0x90.
std::optional<Bytes> latm_audio_specific_config(const std::map<std::string, std::string>& fmtp) {
  auto it = fmtp.find("config");
  if (it == fmtp.end()) return std::nullopt;
  auto d = hex_decode(it->second);
  if (!d || d->size() < 4) return std::nullopt;
  std::size_t pos = 0;
  // Reads most significant bit first and does not check the end. The 4-byte minimum above covers
  // the 28 bits read in all.
  auto bits = [&](unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos) v = v << 1 | (((*d)[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
  };
  if (bits(1) != 0) return std::nullopt;  // audioMuxVersion 1 is not what encoders send
  // These two fields are read only to move the position on; the calls cannot be dropped.
  bits(1);                                // allStreamsSameTimeFraming
  bits(6);                                // numSubFrames
  if (bits(4) != 0 || bits(3) != 0) return std::nullopt;  // one program, one layer
  const uint32_t object_type = bits(5);
  const uint32_t rate_index = bits(4);
  // Object type 31 and rate index 15 are escapes that put extra bits in between, so the fields
  // after them would be misread.
  if (object_type == 31 || rate_index == 15 || d->size() * 8 < pos + 4) return std::nullopt;
  const uint32_t channels = bits(4);
  std::vector<uint8_t> asc = {static_cast<uint8_t>(object_type << 3 | rate_index >> 1),
                              static_cast<uint8_t>((rate_index & 1) << 7 | channels << 3)};
  return Bytes(std::move(asc));
}

// On failure the outputs are left untouched. The object type is not examined.
bool parse_audio_specific_config(std::span<const uint8_t> d, uint32_t& sample_rate, uint8_t& channels) {
  if (d.size() < 2) return false;
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  // The 4-bit rate index straddles the bytes: 0x11 0x90 gives (1 << 1) | 1 = 3, or 48000 Hz.
  const unsigned idx = ((d[0] & 7) << 1) | (d[1] >> 7);
  const unsigned cfg = (d[1] >> 3) & 15;
  // Indexes above 12 have no table entry, and configuration 0 does not state a channel count here.
  if (idx > 12 || cfg == 0 || cfg > 7) return false;
  sample_rate = kRates[idx];
  // Configuration 7 means 7.1 sound, which is eight channels.
  channels = static_cast<uint8_t>(cfg == 7 ? 8 : cfg);
  return true;
}

// Only rates in the table can be expressed by index; for others the result is empty, which callers
// must check.
std::vector<uint8_t> make_audio_specific_config(uint32_t sample_rate, uint8_t channels) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  auto it = std::find(std::begin(kRates), std::end(kRates), sample_rate);
  if (it == std::end(kRates) || channels == 0 || channels > 7) return {};
  const unsigned idx = static_cast<unsigned>(it - std::begin(kRates));
  // The object type is fixed at 2, AAC-LC. For 48000 Hz and two channels the bytes are 0x11 0x90.
  return {static_cast<uint8_t>((2 << 3) | (idx >> 1)), static_cast<uint8_t>(((idx & 1) << 7) | (channels << 3))};
}

}  // namespace ostrivel::rtp
