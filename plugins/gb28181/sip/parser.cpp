#include "sip/parser.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace plugin_gb28181::sip {

namespace {
constexpr std::array<std::string_view, 13> kMethodTokens = {
    "REGISTER", "INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "INFO", "MESSAGE", "SUBSCRIBE", "NOTIFY", "UPDATE", "REFER", "PRACK"};
constexpr std::array<std::string_view, 13> kMethodNames = {
    "Register", "Invite", "Ack", "Bye", "Cancel", "Options", "Info", "Message", "Subscribe", "Notify", "Update", "Refer", "Prack"};

// Whitespace in the peer's text is Unicode White_Space (a no-break or ideographic space around a
// value is as blank as a tab).
std::vector<std::string_view> split_ws(std::string_view s) { return ostrivel::base::split_unicode_space(s); }

MediaError protocol(std::string t) { return MediaError::protocol(std::move(t)); }

// Text a peer sent, as every later reader takes it: UTF-8, each ill-formed sequence (a GB18030
// name, a byte cut mid-character, an overlong form) one U+FFFD. A NUL, which neither SIP nor XML
// allows, is one too: a C string would end there, and the XML reader refuses the whole body for it
// (a catalog lost for one channel's name).
std::string as_text(std::string_view bytes) {
  std::string text = ostrivel::base::utf8_lossy(bytes);
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\0') out += "\xEF\xBF\xBD";
    else out.push_back(c);
  }
  return out;
}
}  // namespace

std::string_view method_name(SipMethod m) { return kMethodNames[static_cast<std::size_t>(m)]; }

std::optional<SipMethod> method_from_token(std::string_view token) {
  for (std::size_t i = 0; i < kMethodTokens.size(); ++i) {
    if (kMethodTokens[i] == token) return static_cast<SipMethod>(i);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return ostrivel::base::trim_unicode_space(s); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
template std::optional<std::uint8_t> parse_unsigned<std::uint8_t>(std::string_view);
template std::optional<std::uint16_t> parse_unsigned<std::uint16_t>(std::string_view);
template std::optional<std::uint32_t> parse_unsigned<std::uint32_t>(std::string_view);
template std::optional<std::uint64_t> parse_unsigned<std::uint64_t>(std::string_view);

Result<SipMessage, MediaError> SipMessage::parse(std::string_view bytes) {
  if (bytes.empty()) return Err{protocol("Empty SIP message")};
  // Whatever else a device sends is read as far as it makes sense: the handlers decide what is
  // missing. Framing is not ours: a datagram is one message, and a TCP stream is cut by its
  // Content-Length before it gets here, so a length that disagrees with the body (a camera
  // counting the characters of a GB2312 body) loses nothing.
  SipMessage m;
  m.raw = as_text(bytes);
  const std::string_view text = m.raw;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  if (lines.empty()) return Err{protocol("Empty SIP message")};

  const std::string_view start = lines.front();
  const auto toks = split_ws(start);
  if (start.starts_with("SIP/2.0")) {
    if (toks.size() >= 2) m.status_code = parse_unsigned<std::uint16_t>(toks[1]);
  } else if (toks.size() >= 2) {
    m.method = method_from_token(toks[0]);
    m.uri = std::string(toks[1]);
  }

  std::optional<std::size_t> blank;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) {
      blank = i;
      break;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = to_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (m.headers.size() < kMaxSipHeaders) {
      m.headers.emplace_back(std::move(name), std::move(value));
      continue;
    }
    // Past the bound a repeated name still takes its last value; a new one is not kept.
    for (auto it = m.headers.rbegin(); it != m.headers.rend(); ++it) {
      if (it->first == name) {
        it->second = std::move(value);
        break;
      }
    }
  }
  // The lines after the first empty one, or every line when there is none.
  const std::size_t first = blank ? *blank + 1 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) m.body.push_back('\n');
    m.body.append(lines[i]);
  }
  return m;
}

std::optional<std::string> SipMessage::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> SipMessage::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

Result<std::string, MediaError> SipMessage::require_header(std::string_view name) const {
  if (auto v = header(name)) return *v;
  return Err{protocol("Missing SIP header: " + std::string(name))};
}

std::string uri_user(std::string_view value) {
  auto p = value.find("sip:");
  if (p == std::string_view::npos) return {};
  auto rest = value.substr(p + 4);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return {};
  return std::string(rest.substr(0, at));
}

Result<std::string, MediaError> SipMessage::device_id() const {
  auto from = header("from");
  std::string id = from ? uri_user(*from) : std::string();
  bool ok = id.size() == 20;
  for (char c : id) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Err{protocol("Invalid device ID in SIP message")};
  return id;
}

std::string xml_without_nul_references(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = body.find("&#", pos)) != std::string_view::npos;) {
    std::size_t i = at + 2;
    const bool hex = i < body.size() && (body[i] == 'x' || body[i] == 'X');
    if (hex) ++i;
    const std::size_t digits = i;
    bool zero = true;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!digit) break;
      zero = zero && c == '0';
    }
    const bool nul = zero && i > digits && i < body.size() && body[i] == ';';
    out.append(body.substr(pos, (nul ? at : i) - pos));
    if (nul) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
    pos = i;
  }
  out.append(body.substr(pos));
  return out;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  bool first = true;
  while (pos <= value.size()) {
    auto semi = value.find(';', pos);
    auto piece = trim(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (!first) {
      auto eq = piece.find('=');
      if (trim(piece.substr(0, eq)) == name) {
        return eq == std::string_view::npos ? std::string() : std::string(trim(piece.substr(eq + 1)));
      }
    }
    first = false;
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

Result<SdpInfo, MediaError> gb_sdp_parse(std::string_view body) {
  SdpInfo info;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto nl = body.find('\n', pos);
    auto line = trim(body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (line.substr(0, 9) == "c=IN IP4 ") {
      info.ip = std::string(trim(line.substr(9)));
    } else if (line.substr(0, 8) == "m=video ") {
      auto toks = split_ws(line);
      if (toks.size() >= 2) info.port = parse_unsigned<std::uint16_t>(toks[1]).value_or(0);
    } else if (line.substr(0, 2) == "y=") {
      info.ssrc = std::string(line.substr(2));
    }
  }
  if (info.ip.empty() || info.port == 0) return Err{protocol("Failed to parse SDP: missing IP or port")};
  return info;
}

}  // namespace plugin_gb28181::sip
