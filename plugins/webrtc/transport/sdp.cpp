#include "transport/sdp.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace plugin_webrtc::transport {
namespace {

using ostrivel::Err;
using ostrivel::Result;
using L = SdpLimits;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at LF; a CR right before the LF belongs to the ending. A final piece counts only
// when not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ws(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_ws(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

template <typename T>
bool parse_uint(std::string_view s, T& out, unsigned long long max) {
  if (s.empty() || s.size() > 20) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

// ice-char: ALPHA / DIGIT / "+" / "/"
bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

bool token_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7f;
  });
}

Result<SdpFingerprint, std::string> parse_fingerprint(std::string_view v) {
  auto parts = split_ws(v);
  if (parts.size() != 2) return Err{std::string("malformed fingerprint")};
  SdpFingerprint f{lower(parts[0]), std::string(parts[1])};
  std::size_t bytes = 0;
  if (f.algorithm == "sha-1") bytes = 20;
  else if (f.algorithm == "sha-224") bytes = 28;
  else if (f.algorithm == "sha-256") bytes = 32;
  else if (f.algorithm == "sha-384") bytes = 48;
  else if (f.algorithm == "sha-512") bytes = 64;
  else return Err{std::string("unsupported fingerprint algorithm")};
  if (f.value.size() != bytes * 3 - 1) return Err{std::string("malformed fingerprint")};
  for (std::size_t i = 0; i < f.value.size(); ++i) {
    char c = f.value[i];
    if (i % 3 == 2) {
      if (c != ':') return Err{std::string("malformed fingerprint")};
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return Err{std::string("malformed fingerprint")};
    } else {
      f.value[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return f;
}

struct Level {
  std::string ufrag, pwd;
  std::vector<SdpFingerprint> fingerprints;
  std::string setup;
};

// Attributes valid at session and media level.
Result<bool, std::string> common_attribute(std::string_view name, std::string_view value, Level& lv) {
  if (name == "ice-ufrag") {
    if (!lv.ufrag.empty()) return Err{std::string("duplicate ice-ufrag")};
    if (value.size() < L::kMinUfrag || value.size() > L::kMaxUfrag || !ice_chars(value))
      return Err{std::string("malformed ice-ufrag")};
    lv.ufrag = std::string(value);
    return true;
  }
  if (name == "ice-pwd") {
    if (!lv.pwd.empty()) return Err{std::string("duplicate ice-pwd")};
    if (value.size() < L::kMinPwd || value.size() > L::kMaxPwd || !ice_chars(value))
      return Err{std::string("malformed ice-pwd")};
    lv.pwd = std::string(value);
    return true;
  }
  if (name == "fingerprint") {
    if (lv.fingerprints.size() >= L::kMaxFingerprints) return Err{std::string("too many fingerprints")};
    auto f = parse_fingerprint(value);
    if (!f) return Err{f.error()};
    lv.fingerprints.push_back(std::move(*f));
    return true;
  }
  if (name == "setup") {
    auto v = lower(value);
    if (v != "actpass" && v != "active" && v != "passive" && v != "holdconn") return Err{std::string("malformed setup")};
    lv.setup = v;
    return true;
  }
  return false;
}

Result<SdpCodec*, std::string> codec_for(SdpMedia& m, std::string_view pt_text) {
  unsigned pt = 0;
  if (!parse_uint(pt_text, pt, 127)) return Err{std::string("malformed payload type")};
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return &c;
  return static_cast<SdpCodec*>(nullptr);
}

// Keeps one SSRC of an a=ssrc or a=ssrc-group line, once, within the section's bound.
Result<void, std::string> name_ssrc(SdpMedia& m, std::string_view text) {
  std::uint32_t ssrc = 0;
  if (!parse_uint(text, ssrc, 0xFFFFFFFFull)) return Err{std::string("malformed ssrc")};
  if (m.ssrcs.size() < L::kMaxSsrcsPerMedia && std::find(m.ssrcs.begin(), m.ssrcs.end(), ssrc) == m.ssrcs.end())
    m.ssrcs.push_back(ssrc);
  return {};
}

Result<void, std::string> media_attribute(std::string_view name, std::string_view value, SdpMedia& m, Level& lv) {
  auto common = common_attribute(name, value, lv);
  if (!common) return Err{common.error()};
  if (*common) return {};
  if (name == "mid") {
    if (value.empty() || value.size() > 32 || !token_chars(value)) return Err{std::string("malformed mid")};
    m.mid = std::string(value);
  } else if (name == "sendrecv") {
    m.direction = SdpDirection::SendRecv;
  } else if (name == "sendonly") {
    m.direction = SdpDirection::SendOnly;
  } else if (name == "recvonly") {
    m.direction = SdpDirection::RecvOnly;
  } else if (name == "inactive") {
    m.direction = SdpDirection::Inactive;
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "sctp-port") {
    std::uint16_t p = 0;
    if (!parse_uint(value, p, 65535)) return Err{std::string("malformed sctp-port")};
    m.sctp_port = p;
  } else if (name == "ssrc") {
    // <ssrc> <attribute>[:<value>]
    auto r = name_ssrc(m, value.substr(0, value.find(' ')));
    if (!r) return r;
  } else if (name == "ssrc-group") {
    // <semantics> <ssrc>...
    auto parts = split_ws(value);
    if (parts.size() < 2) return Err{std::string("malformed ssrc-group")};
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (auto r = name_ssrc(m, parts[i]); !r) return r;
  } else if (name == "candidate") {
    if (m.candidates.size() >= L::kMaxCandidatesPerMedia) return Err{std::string("too many candidates")};
    auto c = parse_candidate(fmt::format("candidate:{}", value));
    if (!c) return Err{c.error()};
    m.candidates.push_back(std::move(*c));
  } else if (name == "rtpmap") {
    // <pt> <name>/<rate>[/<channels>]
    auto parts = split_ws(value);
    if (parts.size() != 2) return Err{std::string("malformed rtpmap")};
    auto existing = codec_for(m, parts[0]);
    if (!existing) return Err{existing.error()};
    if (*existing) return Err{std::string("duplicate rtpmap")};
    if (m.codecs.size() >= L::kMaxCodecsPerMedia) return Err{std::string("too many codecs")};
    SdpCodec c;
    parse_uint(parts[0], c.payload_type, 127);
    auto enc = parts[1];
    auto s1 = enc.find('/');
    if (s1 == std::string_view::npos || s1 == 0 || s1 > 32) return Err{std::string("malformed rtpmap")};
    c.name = std::string(enc.substr(0, s1));
    auto rest = enc.substr(s1 + 1);
    auto s2 = rest.find('/');
    if (!parse_uint(rest.substr(0, s2), c.clock_rate, 1000000)) return Err{std::string("malformed rtpmap")};
    if (s2 != std::string_view::npos && !parse_uint(rest.substr(s2 + 1), c.channels, 255))
      return Err{std::string("malformed rtpmap")};
    m.codecs.push_back(std::move(c));
  } else if (name == "fmtp" || name == "rtcp-fb") {
    auto sp = value.find(' ');
    auto pt = value.substr(0, sp);
    auto params = sp == std::string_view::npos ? std::string_view{} : trim(value.substr(sp + 1));
    if (name == "rtcp-fb" && pt == "*") return {};
    auto c = codec_for(m, pt);
    if (!c) return Err{c.error()};
    // Attributes of payload types without an rtpmap line (static types) carry nothing we use.
    if (!*c) return {};
    if (name == "fmtp") {
      if (params.size() > L::kMaxFmtpBytes) return Err{std::string("fmtp too long")};
      (*c)->fmtp = std::string(params);
    } else {
      if ((*c)->feedback.size() >= L::kMaxFeedbackPerCodec) return Err{std::string("too much rtcp-fb")};
      (*c)->feedback.emplace_back(params);
    }
  }
  return {};
}

}  // namespace

Result<SdpCandidate, std::string> parse_candidate(std::string_view text) {
  text = trim(text);
  if (text.size() > L::kMaxCandidateBytes) return Err{std::string("candidate too long")};
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  if (!starts_with_ci(text, "candidate:")) return Err{std::string("not a candidate attribute")};
  auto parts = split_ws(text.substr(10));
  if (parts.size() < 8 || parts.size() > 32) return Err{std::string("malformed candidate")};
  SdpCandidate c;
  if (parts[0].empty() || parts[0].size() > 32 || !ice_chars(parts[0])) return Err{std::string("malformed foundation")};
  c.foundation = std::string(parts[0]);
  if (!parse_uint(parts[1], c.component, 256) || c.component == 0) return Err{std::string("malformed component")};
  c.transport = lower(parts[2]);
  if (c.transport != "udp" && c.transport != "tcp") return Err{std::string("unsupported candidate transport")};
  if (!parse_uint(parts[3], c.priority, 0xFFFFFFFFull)) return Err{std::string("malformed priority")};
  if (parts[4].size() > 255 || !token_chars(parts[4])) return Err{std::string("malformed address")};
  c.address = std::string(parts[4]);
  if (!parse_uint(parts[5], c.port, 65535)) return Err{std::string("malformed port")};
  if (parts[6] != "typ") return Err{std::string("malformed candidate")};
  c.type = std::string(parts[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    return Err{std::string("unknown candidate type")};
  if ((parts.size() - 8) % 2 != 0) return Err{std::string("malformed candidate extension")};
  for (std::size_t i = 8; i + 1 < parts.size(); i += 2) {
    auto k = parts[i], v = parts[i + 1];
    if (k == "raddr") {
      if (v.size() > 255 || !token_chars(v)) return Err{std::string("malformed raddr")};
      c.related_address = std::string(v);
    } else if (k == "rport") {
      std::uint16_t p = 0;
      if (!parse_uint(v, p, 65535)) return Err{std::string("malformed rport")};
      c.related_port = p;
    } else if (k == "tcptype") {
      if (v != "active" && v != "passive" && v != "so") return Err{std::string("malformed tcptype")};
      c.tcp_type = std::string(v);
    } else if (!token_chars(k) || !token_chars(v)) {
      return Err{std::string("malformed candidate extension")};
    }
  }
  return c;
}

std::string format_candidate(const SdpCandidate& c) {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                              c.address, c.port, c.type);
  if (c.related_address) s += " raddr " + *c.related_address;
  if (c.related_port) s += fmt::format(" rport {}", *c.related_port);
  if (c.tcp_type) s += " tcptype " + *c.tcp_type;
  return s;
}

Result<SdpOffer, std::string> parse_offer(std::string_view text) {
  if (text.size() > L::kMaxSdpBytes) return Err{std::string("offer too large")};
  auto lines = split_lines(text);
  if (lines.size() > L::kMaxLines) return Err{std::string("too many lines")};
  SdpOffer offer;
  offer.text = std::string(text);
  Level session;
  std::vector<Level> levels;
  bool first = true;
  for (std::string_view raw : lines) {
    std::string_view line = trim_end(raw);
    if (line.empty()) continue;
    if (line.size() > L::kMaxLineBytes) return Err{std::string("line too long")};
    if (line.size() < 2 || line[1] != '=') return Err{std::string("malformed line")};
    if (first) {
      if (line != "v=0") return Err{std::string("offer must start with v=0")};
      first = false;
      continue;
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      if (offer.media.size() >= L::kMaxMediaSections) return Err{std::string("too many media sections")};
      auto parts = split_ws(value);
      if (parts.size() < 4) return Err{std::string("malformed m= line")};
      SdpMedia m;
      m.kind = std::string(parts[0]);
      if (m.kind != "audio" && m.kind != "video" && m.kind != "application")
        return Err{std::string("unsupported media kind")};
      auto port = parts[1].substr(0, parts[1].find('/'));
      if (!parse_uint(port, m.port, 65535)) return Err{std::string("malformed m= port")};
      if (parts[2].size() > 32 || !token_chars(parts[2])) return Err{std::string("malformed m= protocol")};
      m.protocol = std::string(parts[2]);
      if (parts.size() - 3 > L::kMaxCodecsPerMedia) return Err{std::string("too many formats")};
      for (std::size_t i = 3; i < parts.size(); ++i) {
        if (parts[i].size() > 32 || !token_chars(parts[i])) return Err{std::string("malformed m= format")};
        m.formats.emplace_back(parts[i]);
      }
      offer.media.push_back(std::move(m));
      levels.emplace_back();
      continue;
    }
    if (type != 'a') continue;  // o=, s=, t=, c=, b= carry nothing the transport needs
    auto colon = value.find(':');
    auto name = value.substr(0, colon);
    auto attr = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    if (offer.media.empty()) {
      if (name == "ice-lite") {
        offer.ice_lite = true;
        continue;
      }
      auto r = common_attribute(name, attr, session);
      if (!r) return Err{r.error()};
    } else {
      auto r = media_attribute(name, attr, offer.media.back(), levels.back());
      if (!r) return Err{r.error()};
    }
  }
  if (first) return Err{std::string("empty offer")};
  if (offer.media.empty()) return Err{std::string("offer has no media section")};
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    auto& m = offer.media[i];
    auto& lv = levels[i];
    m.ice_ufrag = !lv.ufrag.empty() ? lv.ufrag : session.ufrag;
    m.ice_pwd = !lv.pwd.empty() ? lv.pwd : session.pwd;
    m.fingerprints = !lv.fingerprints.empty() ? lv.fingerprints : session.fingerprints;
    m.setup = !lv.setup.empty() ? lv.setup : session.setup;
    if (m.port == 0) continue;  // a rejected section needs no transport
    if (m.ice_ufrag.empty() || m.ice_pwd.empty()) return Err{fmt::format("media section {} lacks ICE credentials", i)};
    if (m.fingerprints.empty()) return Err{fmt::format("media section {} lacks a DTLS fingerprint", i)};
  }
  return offer;
}

// ---- answer rewrites -------------------------------------------------------------------------

std::string replace_sdp_attribute(std::string_view sdp, std::string_view from, std::string_view to) {
  std::string target = fmt::format("a={}", from);
  std::string repl = fmt::format("a={}", to);
  std::vector<std::string> out;
  for (auto line : split_lines(sdp)) out.push_back(trim(line) == target ? repl : std::string(line));
  return join_crlf(out);
}

std::string normalize_line_endings(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16 + 2);
  for (char c : lf) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  if (!out.empty() && !(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)) out += "\r\n";
  return out;
}

std::string normalize_answer_sdp(std::string_view sdp) {
  // Pass 1: line endings, DTLS role passive before every media-level fingerprint.
  std::string p1;
  {
    std::string norm = normalize_line_endings(sdp);
    std::vector<std::string> out;
    bool in_media = false;
    for (auto raw : split_lines(norm)) {
      auto line = trim_end(raw);
      if (starts_with_ci(line, "a=setup:")) continue;
      if (line.substr(0, 2) == "m=") in_media = true;
      if (in_media && starts_with_ci(line, "a=fingerprint:")) out.emplace_back("a=setup:passive");
      out.emplace_back(line);
    }
    p1 = std::string(trim_end(join_crlf(out))) + "\r\n";
  }
  // Pass 2: header extensions clients must not see.
  std::vector<std::string> kept;
  for (auto line : split_lines(p1)) {
    if (line.substr(0, 9) == "a=extmap:" &&
        (line.find("urn:ietf:params:rtp-hdrext:sdes:mid") != std::string_view::npos ||
         line.find("urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id") != std::string_view::npos ||
         line.find("urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id") != std::string_view::npos))
      continue;
    kept.emplace_back(line);
  }
  // Pass 3: sections.
  std::vector<std::vector<std::string>> sections(1);
  for (auto& line : kept) {
    if (line.rfind("m=", 0) == 0 && !sections.back().empty()) sections.emplace_back();
    sections.back().push_back(std::move(line));
  }
  // Pass 4: receiver reference time feedback for every payload type with feedback.
  std::vector<std::string> out;
  for (auto& sec : sections) {
    if (sec.empty() || sec.front().rfind("m=", 0) != 0) {
      for (auto& l : sec) out.push_back(std::move(l));
      continue;
    }
    std::map<std::string, std::size_t> last;
    std::set<std::string> has_rrtr;
    for (std::size_t i = 0; i < sec.size(); ++i) {
      if (sec[i].rfind("a=rtcp-fb:", 0) != 0) continue;
      auto pieces = split_ws(std::string_view(sec[i]).substr(10));
      if (pieces.empty()) continue;
      std::string pt(pieces[0]);
      last[pt] = i;
      if (pieces.size() > 1 && lower(pieces[1]) == "rrtr") has_rrtr.insert(pt);
    }
    std::multimap<std::size_t, std::string> additions;
    for (auto& [pt, pos] : last)
      if (!has_rrtr.count(pt)) additions.emplace(pos, fmt::format("a=rtcp-fb:{} rrtr", pt));
    for (std::size_t i = 0; i < sec.size(); ++i) {
      out.push_back(std::move(sec[i]));
      auto [b, e] = additions.equal_range(i);
      for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
  }
  return normalize_line_endings(join_crlf(out));
}

}  // namespace plugin_webrtc::transport
