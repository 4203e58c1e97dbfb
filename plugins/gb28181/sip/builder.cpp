/*
 * Writes SIP requests and responses as finished strings and supplies the helpers around them:
 * random ids, endpoint text, the PTZ code and playback time parsing. Nothing here sends or keeps
 * state; callers pass settings, addresses and bodies in and hand the returned text to the sender.
 * Via branches, tags and ids draw on one routine backed by OpenSSL. The builders that read a
 * received message return an error when a header they need is missing, while those that start a
 * request return a plain string.
 */
#include "sip/builder.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace plugin_gb28181::sip {

std::string_view transport_name(MediaTransport t) {
  switch (t) {
    case MediaTransport::Udp: return "Udp";
    case MediaTransport::TcpPassive: return "TcpPassive";
    case MediaTransport::TcpActive: return "TcpActive";
  }
  return "Udp";
}

namespace {
// Writes each random byte as two digits, high nibble first, so 0x3F becomes "3f" and the result is
// twice as long as the argument. The stack buffer sets the limit: bytes must not exceed 32, and
// the callers here use 4 and 16.
std::string hex_of_random(std::size_t bytes) {
  unsigned char buf[32];
  if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) {
    // The CSPRNG never fails once seeded; if it does, refuse to hand out guessable ids.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

// "name-addr;params" -> (name-addr, tag)
std::pair<std::string, std::string> split_tag(std::string_view v) {
  // Cuts at the first semicolon and keeps just the tag of what follows: "<sip:a@b>;x=1;tag=77"
  // gives "<sip:a@b>" and "77". Other parameters are dropped, and a value without a tag gives an
  // empty second part.
  auto semi = v.find(';');
  std::string part(v.substr(0, semi));
  std::string tag;
  if (semi != std::string_view::npos) {
    std::size_t pos = semi + 1;
    // pos equals v.size() when the value ends in a semicolon; substr accepts that position and
    // gives an empty piece, and the npos check then ends the loop.
    while (pos <= v.size()) {
      auto next = v.find(';', pos);
      auto piece = v.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
      if (piece.substr(0, 4) == "tag=") {
        tag = std::string(piece.substr(4));
        break;
      }
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
  }
  return {part, tag};
}
}  // namespace

std::string random_hex() { return hex_of_random(4); }

std::string uuid_hex() {
  std::string h = hex_of_random(16);
  // Position 12 is the version digit of a UUID and position 16 its variant digit. The latter keeps
  // two random bits, mapped to 8, 9, a or b: 'e' is 14, 14 & 3 is 2, so it becomes 'a'.
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  h[16] = kVariant[(h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10) & 3];
  return h;
}

std::string endpoint_text(const Endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Copies the headers that tie an answer to its request and fails before writing anything if one is
// missing. extra_headers goes in verbatim, so the caller must end its lines with CRLF.
Result<std::string, MediaError> build_response(const SipMessage& req, std::uint16_t code, std::string_view reason,
                                               bool add_to_tag, std::string_view extra_headers,
                                               std::string_view content_type, std::string_view body) {
  auto call_id = req.require_header("call-id");
  if (!call_id) return Err(call_id.error());
  auto from = req.require_header("from");
  if (!from) return Err(from.error());
  auto to = req.require_header("to");
  if (!to) return Err(to.error());
  auto vias = req.header_all("via");
  if (vias.empty()) return Err(MediaError::protocol("Missing SIP header: via"));
  auto cseq = req.require_header("cseq");
  if (!cseq) return Err(cseq.error());
  std::string to_value = *to;
  if (add_to_tag) to_value = fmt::format("{};tag={}", *to, random_hex());
  // Every Via goes back in order: a proxy in the path needs its own entry to route the answer.
  std::string out = fmt::format("SIP/2.0 {} {}\r\n", code, reason);
  for (const auto& v : vias) out += fmt::format("Via: {}\r\n", v);
  out += fmt::format("From: {}\r\nTo: {}\r\nCall-ID: {}\r\nCSeq: {}\r\n", *from, to_value, *call_id, *cseq);
  out += extra_headers;
  if (!content_type.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

// Works from the received 200 alone, and reads the Request-URI out of its To header. invite_ok
// sends the result back to where the 200 came from.
Result<std::string, MediaError> build_ack_request(const SipMessage& ok) {
  auto call_id = ok.header("call-id");
  if (!call_id) return Err(MediaError::protocol("Missing Call-ID"));
  auto from = ok.header("from");
  if (!from) return Err(MediaError::protocol("Missing From header"));
  auto to = ok.header("to");
  if (!to) return Err(MediaError::protocol("Missing To header"));
  auto vias = ok.header_all("via");
  if (vias.empty()) return Err(MediaError::protocol("Missing Via header"));
  // The ACK must repeat the number of the INVITE it confirms, so "1 INVITE" gives "1". Without a
  // usable CSeq the default matches the number build_invite_request writes.
  std::string cseq = "1";
  if (auto c = ok.header("cseq")) {
    auto t = trim(*c);
    auto sp = t.find_first_of(" \t");
    if (!t.empty()) cseq = std::string(t.substr(0, sp));
  }
  std::string_view uri = *to;
  // "<sip:123@host>;tag=9" loses its parameters here and its angle brackets in the two loops
  // below, leaving "sip:123@host".
  uri = uri.substr(0, uri.find(';'));
  while (!uri.empty() && uri.front() == '<') uri.remove_prefix(1);
  while (!uri.empty() && uri.back() == '>') uri.remove_suffix(1);
  auto [from_part, from_tag] = split_tag(*from);
  auto [to_part, to_tag] = split_tag(*to);
  // The ACK of a 2xx is a new transaction: it carries our own (top) Via only.
  return fmt::format(
      "ACK {} SIP/2.0\r\nVia: {}\r\nFrom: {};tag={}\r\nTo: {};tag={}\r\nCall-ID: {}\r\nCSeq: {} ACK\r\n"
      "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      uri, vias.front(), from_part, from_tag, to_part, to_tag, *call_id, cseq);
}

// send_invite uses call_id as its session id and the answer is matched by it, so it must go out
// unchanged. With a channel, the Request-URI and To name the channel but still point at the
// device's address.
std::string build_invite_request(const SipServerSettings& cfg, std::string_view device_id, const Endpoint& device,
                                 const std::optional<std::string>& channel_id, std::string_view call_id,
                                 std::string_view sdp, std::string_view subject) {
  std::string target = channel_id ? *channel_id : std::string(device_id);
  return fmt::format(
      "INVITE sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};branch=z9hG4bK{}\r\nFrom: <sip:{}@{}>;tag={}\r\n"
      "To: <sip:{}@{}>\r\nCall-ID: {}\r\nCSeq: {} INVITE\r\nSubject: {}\r\nContent-Type: application/sdp\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, endpoint_text(device), cfg.transport_word(), cfg.lan_ip.to_string(), cfg.port, random_hex(),
      cfg.domain_id, cfg.lan_ip.to_string(), random_hex(), target, device.address().to_string(), call_id, 1, subject,
      sdp.size(), sdp);
}

// The Call-ID is made inside and not returned separately; send_message parses the finished text to
// get it back.
std::string build_sip_message_request(const SipServerSettings& cfg, std::string_view device_id, const Endpoint& device,
                                      std::string_view body) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The random part keeps two MESSAGEs of one second apart as transactions.
  std::string call_id = fmt::format("msg_{}_{}", secs, random_hex());
  return fmt::format(
      "MESSAGE sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};branch=z9hG4bK{}\r\nFrom: <sip:{}@{}>\r\n"
      "To: <sip:{}@{}>\r\nCall-ID: {}\r\nCSeq: {} MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
      "Content-Length: {}\r\n\r\n{}",
      device_id, endpoint_text(device), cfg.transport_word(), cfg.lan_ip.to_string(), cfg.port, random_hex(),
      cfg.domain_id, cfg.lan_ip.to_string(), device_id, device.address().to_string(), call_id, 1, body.size(), body);
}

// The caller owns call_id and cseq because an authorized retry has to keep the Call-ID of the
// challenged request and raise its number. authorization is the header value without its name;
// nullopt leaves the line out.
std::string build_register_request(const SipServerSettings& cfg, bool tcp, const Endpoint& device,
                                   std::string_view call_id, std::uint32_t cseq,
                                   const std::optional<std::string>& authorization) {
  std::string tag = uuid_hex();
  std::string branch = "z9hG4bK" + uuid_hex();
  std::string auth = authorization ? fmt::format("Authorization: {}\r\n", *authorization) : std::string();
  auto lan = cfg.lan_ip.to_string();
  return fmt::format(
      "REGISTER sip:{}@{} SIP/2.0\r\nVia: SIP/2.0/{} {}:{};rport;branch={}\r\nFrom: <sip:{}@{}:{}>;tag={}\r\n"
      "To: <sip:{}@{}:{}>\r\nCall-ID: {}\r\nCSeq: {} REGISTER\r\nContact: <sip:{}@{}:{}>\r\nMax-Forwards: 70\r\n"
      "Expires: 3600\r\n{}Content-Length: 0\r\n\r\n",
      cfg.domain_id, device.address().to_string(), tcp ? "TCP" : "UDP", lan, cfg.port, branch, cfg.domain_id, lan,
      cfg.port, tag, cfg.domain_id, lan, cfg.port, call_id, cseq, cfg.domain_id, lan, cfg.port, auth);
}

// Fills an eight-byte frame whose last byte is the sum of the first seven modulo 256. "right" at
// speed 32 sums A5+0F+01+01+20 to D6 and gives A50F0101200000D6. Names match by exact case.
std::string ptz_command_code(std::string_view command, std::uint8_t speed) {
  struct Row { std::string_view name; std::uint8_t cmd; bool pan, tilt, zoom; };
  static constexpr Row kRows[] = {
      {"right", 0x01, true, false, false},   {"left", 0x02, true, false, false},
      {"down", 0x04, false, true, false},    {"up", 0x08, false, true, false},
      {"downright", 0x05, true, true, false}, {"downleft", 0x06, true, true, false},
      {"upright", 0x09, true, true, false},  {"upleft", 0x0A, true, true, false},
      {"zoomin", 0x10, false, false, true},  {"zoomout", 0x20, false, false, true},
  };
  std::uint8_t b[8] = {0xA5, 0x0F, 0x01, 0, 0, 0, 0, 0};
  for (const auto& r : kRows) {
    if (r.name == command) {
      b[3] = r.cmd;
      // Diagonals combine two direction bits, such as upleft 0x0A from up 0x08 and left 0x02, and
      // use the one speed on both axes.
      b[4] = r.pan ? speed : 0;
      b[5] = r.tilt ? speed : 0;
      // Zoom speed sits in the high four bits and the cast drops what does not fit: 5 becomes
      // 0x50, while 18 becomes 0x20.
      b[6] = r.zoom ? static_cast<std::uint8_t>(speed << 4) : 0;
    }
  }
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += b[i];
  b[7] = static_cast<std::uint8_t>(sum & 0xFF);
  std::string out;
  for (auto x : b) out += fmt::format("{:02X}", x);
  return out;
}

// Reads the text as UTC with no time zone applied, so "1970-01-02 00:00:00" gives 86400.
std::optional<std::int64_t> parse_playback_time(std::string_view text) {
  static constexpr const char* kFormats[] = {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y%m%dT%H%M%S"};
  std::string s(text);
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    // strptime stops where the format ends, so the test for the terminator refuses trailing text
    // such as a "Z".
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace plugin_gb28181::sip
