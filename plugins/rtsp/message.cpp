/*
 * Finds, parses and writes RTSP text messages, for the server side (requests read, responses
 * written) and the client side (requests written, responses read). For incoming data find_head_end
 * gives the end of the head, content_length_of the number of body bytes after it, and the parse
 * functions then take the complete head and body. Parse errors come back as RtspError values. For
 * outgoing messages the with_header functions collect fields and to_bytes adds the length of the
 * body itself.
 */
#include "rtsp/message.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>

#include "base/text.hpp"
#include "base/strings.hpp"

namespace plugin_rtsp {
namespace {

using ostrivel::base::parse_decimal;
using ostrivel::base::trim;

// The results are views into text and must not outlive it. A final line end adds no extra line,
// while an empty line is kept: "a\r\n\r\n" gives "a" and "", which lets the parsers see the end of
// the headers.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The number has to fill the whole value, so "1.5" reads and "1.5x" gives nullopt, as do an absent
// and an empty header.
std::optional<double> read_double(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  if (end != v->c_str() + v->size()) return std::nullopt;
  return d;
}

}  // namespace

// Returns the length of the head with its empty line, or nullopt while that line has not arrived.
// For "A\r\n\r\n" the line end at index 2 is followed by "\r\n", which gives 5. scanned carries
// the search position between calls; it is an offset into in, so the caller has to set it back
// when bytes are taken from the front.
std::optional<std::size_t> find_head_end(const InBuf& in, std::size_t& scanned) {
  const uint8_t* d = in.data();
  const std::size_t n = in.size();
  // A head ends at an empty line: "\n\n" or "\n\r\n".
  for (std::size_t i = scanned; i < n; ++i) {
    if (d[i] != '\n') continue;
    // A stray line end between messages is an empty head of its own.
    if (i == 0) return 1;
    if (i == 1 && d[0] == '\r') return 2;
    if (i + 1 < n && d[i + 1] == '\n') return i + 2;
    if (i + 2 < n && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
  }
  // Steps back two bytes because the ending may be cut. With 10 bytes ending in "\n\r", the "\n"
  // at index 8 is looked at again once byte 10 is there.
  scanned = n >= 2 ? n - 2 : 0;
  return std::nullopt;
}

// Gives 0 when the field is absent and nullopt when it is malformed, so callers must keep the two
// apart: with nullopt the end of the body is unknown.
std::optional<std::uint64_t> content_length_of(std::string_view head) {
  std::optional<std::uint64_t> len;
  auto lines = lines_of(head);
  // The first line is the request or status line; the name is read as the request parser reads
  // it (trimmed), so that the two never disagree on which field frames the body.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!ostrivel::base::ascii_iequals(trim(line.substr(0, colon)), "content-length")) continue;
    const std::string_view v = trim(line.substr(colon + 1), " \t");
    // Digits only: parse_decimal alone would also take a leading "+".
    if (v.empty() || v.front() == '+') return std::nullopt;
    const auto n = parse_decimal(v);
    // A repeated field is accepted only with the same value: 5 and 5 give 5, while 5 and 6 give
    // nullopt.
    if (!n || (len && *len != *n)) return std::nullopt;
    len = n;
  }
  return len.value_or(0);
}

std::string lossy_utf8(std::string_view s) { return ostrivel::base::utf8_lossy(s); }

Result<RtspServerRequest, RtspError> RtspServerRequest::parse(std::string_view head, std::string_view body) {
  auto lines = lines_of(head);
  if (lines.empty()) return Err{RtspError::parse("Empty request")};
  std::vector<std::string_view> words;
  {
    std::string_view l = lines[0];
    std::size_t i = 0;
    // Runs of spaces and tabs count as one separator. Words after the third are ignored.
    while (i < l.size()) {
      while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < l.size() && l[j] != ' ' && l[j] != '\t') ++j;
      if (j > i) words.push_back(l.substr(i, j - i));
      i = j;
    }
  }
  if (words.size() < 3) return Err{RtspError::parse("Invalid request line")};
  RtspServerRequest r;
  r.method = std::string(words[0]);
  r.uri = std::string(words[1]);
  r.version = std::string(words[2]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) break;
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(lines[i].substr(0, colon)));
    std::string value(trim(lines[i].substr(colon + 1)));
    bool replaced = false;
    // For a repeated name the last value wins but keeps the position of the first, so headers
    // holds one entry per name.
    for (auto& [k, v] : r.headers) {
      if (k == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) r.headers.emplace_back(std::move(name), std::move(value));
  }
  // Rebuilds the body with plain "\n" between lines and none at the end: "v=0\r\ns=-\r\n" becomes
  // "v=0\ns=-". r.body can therefore be shorter than the announced length, and it stays unset for
  // an empty body.
  if (!body.empty()) {
    std::string b;
    auto bl = lines_of(body);
    for (std::size_t i = 0; i < bl.size(); ++i) {
      if (i) b += '\n';
      b += bl[i];
    }
    r.body = std::move(b);
  }
  return r;
}

std::optional<std::string> RtspServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// The limit given to parse_decimal is the largest uint32_t, so the cast loses nothing. An absent
// and an unreadable value both give nullopt, which the response builders below turn into 0.
std::optional<uint32_t> RtspServerRequest::cseq() const {
  auto v = header("CSeq");
  if (!v) return std::nullopt;
  auto n = parse_decimal(*v, 0xFFFFFFFFu);
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<double> RtspServerRequest::scale() const { return read_double(header("Scale")); }
std::optional<double> RtspServerRequest::speed() const { return read_double(header("Speed")); }

// Replaces the value of a name already set, otherwise appends, so fields go out in the order they
// were first added.
RtspServerResponse& RtspServerResponse::with_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Content-Length and Content-Type are written from the body here; a caller that also added them
// through with_header would send them twice.
std::string RtspServerResponse::to_bytes() const {
  std::string s = fmt::format("RTSP/1.0 {} {}\r\n", status, reason);
  for (const auto& [k, v] : headers) s += fmt::format("{}: {}\r\n", k, v);
  if (!body) return s + "\r\n";
  s += fmt::format("Content-Length: {}\r\nContent-Type: {}\r\n\r\n", body->size(), content_type);
  return s + *body;
}

RtspServerResponse options_response(const RtspServerRequest& req) {
  auto r = RtspServerResponse::ok();
  r.with_cseq(req.cseq().value_or(0)).with_header("Public", kPublicMethods);
  return r;
}

// Parses the head with an empty body only to recover the CSeq, so that the client can match the
// answer to its request. A head that does not parse is answered with CSeq 0.
RtspServerResponse bad_length_response(std::string_view head) {
  auto r = RtspServerResponse::make(400, "Bad Request");
  auto req = RtspServerRequest::parse(head, "");
  r.with_cseq(req ? req->cseq().value_or(0) : 0);
  return r;
}

// Splits a request URI into stream path and query. Once scheme and host are cut off,
// "live/cam?k=v" gives "live/cam" and "k=v". A bare "?" at the end gives an empty query, whereas
// no "?" gives nullopt.
std::pair<std::string, std::optional<std::string>> parse_stream_path(std::string_view uri) {
  std::string_view cand = uri;
  if (auto p = uri.find("://"); p != std::string_view::npos) {
    std::string_view rest = uri.substr(p + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) cand = rest.substr(slash + 1);
  }
  auto q = cand.find('?');
  if (q == std::string_view::npos) return {std::string(cand), std::nullopt};
  return {std::string(cand.substr(0, q)), std::string(cand.substr(q + 1))};
}

RtspRequest& RtspRequest::with_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// CSeq and Session come from their own members, not from headers, and a body is announced as SDP
// whatever it holds.
std::string RtspRequest::to_bytes() const {
  std::string s = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n", method, uri, cseq);
  if (session) s += fmt::format("Session: {}\r\n", *session);
  for (const auto& [k, v] : headers) s += fmt::format("{}: {}\r\n", k, v);
  if (!body) return s + "\r\n";
  s += fmt::format("Content-Length: {}\r\nContent-Type: application/sdp\r\n\r\n", body->size());
  return s + *body;
}

// parse stores names in lower case, so lowering the name here makes the lookup independent of
// case.
std::optional<std::string> RtspResponse::get_header(std::string_view name) const {
  auto it = headers.find(ostrivel::base::to_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Result<RtspResponse, RtspError> RtspResponse::parse(std::string_view head, std::string body) {
  auto lines = lines_of(head);
  // Stray line ends before a status line are skipped.
  std::size_t first = 0;
  while (first < lines.size() && trim(lines[first]).empty()) ++first;
  std::string_view status = first < lines.size() ? trim(lines[first]) : std::string_view{};
  const std::size_t sp1 = status.find(' ');
  if (status.empty() || sp1 == std::string_view::npos) {
    return Err{RtspError::protocol(fmt::format("Invalid status line: {}", status))};
  }
  std::string_view rest = status.substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  // For "RTSP/1.0 401 Unauthorized" rest is "401 Unauthorized" and sp2 is 3. Without a reason sp2
  // is npos, so substr takes all of rest as the code and the reason stays empty.
  auto code = parse_decimal(rest.substr(0, sp2), 0xFFFFFFFFu);
  if (!code) return Err{RtspError::protocol("Invalid status code")};
  RtspResponse r;
  r.status_code = static_cast<uint32_t>(*code);
  r.reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    std::string_view l = trim(lines[i]);
    if (l.empty()) break;
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ostrivel::base::to_lower(trim(l.substr(0, colon)));
    std::string value(trim(l.substr(colon + 1)));
    // A server may offer several authentication schemes in separate fields. The list keeps each of
    // them, while the map keeps only the last; the copy is made before value is moved away below.
    if (name == "www-authenticate") r.www_authenticate.push_back(value);
    r.headers[name] = std::move(value);
  }
  if (!body.empty()) r.body = std::move(body);
  return r;
}

}  // namespace plugin_rtsp
