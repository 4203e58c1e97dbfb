#include "http/server/request_head.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/strings.hpp"

namespace ostrivel::http {

using namespace std::string_view_literals;

namespace {

// The C locale's white space, looked up without a call or a comparison per byte.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> table{};
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
bool is_space(char c) { return kSpace[static_cast<unsigned char>(c)]; }

// Without the surrounding characters that `strip` takes.
template <typename Strip>
std::string_view trimmed_by(std::string_view s, Strip strip) {
  std::size_t b = 0;
  while (b < s.size() && strip(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && strip(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Without the surrounding white space.
std::string_view trimmed(std::string_view s) { return trimmed_by(s, is_space); }

// Without the optional white space around a field value or a list element, which is SP and HTAB
// alone (RFC 9110 5.6.3): a length or a coding next to any other control character is not one.
std::string_view trimmed_ows(std::string_view s) {
  return trimmed_by(s, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::string trim_space(std::string_view s) { return std::string(trimmed(s)); }

std::uint64_t parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

namespace {

// The next line of `rest` without its line end; `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The next white-space separated word of `line`; `line` moves past it.
std::string_view next_word(std::string_view& line) {
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !is_space(line[j])) ++j;
  std::string_view word = line.substr(i, j - i);
  line.remove_prefix(j);
  return word;
}

}  // namespace

ParsedHead parse_head(std::string_view head) {
  ParsedHead out;
  parse_head_into(head, out);
  return out;
}

namespace {

void lower_in_place(std::string& s) {
  for (char& c : s) c = base::ascii_lower(c);
}

// `to` becomes `name` in lower case, in the room it has.
void put_lower(std::string& to, std::string_view name) {
  to.clear();
  to.append(name);
  lower_in_place(to);
}

// What the fields of one head say of its framing, gathered over all of them: a field given on
// several lines counts as one list (RFC 9110 5.3), where the map keeps the last line alone.
struct FramingNotes {
  bool content_length = false;
  bool invalid_length = false;
  std::optional<std::uint64_t> length;  // the first valid Content-Length
  bool transfer_encoding = false;
  std::size_t codings = 0;
  bool chunked_only = true;  // every coding so far is "chunked"
  std::size_t hosts = 0;
  bool repeated_single = false;
  // The single-value fields seen so far, one bit each.
  unsigned singles = 0;
};

// The fields other than Host that hold one value: those the guard reads, and those of a WebSocket
// handshake (RFC 6455 11.3.1 and 11.3.5).
constexpr std::array<std::string_view, 5> kSingleFields = {"origin"sv, "sec-fetch-site"sv, "authorization"sv,
                                                           "sec-websocket-key"sv, "sec-websocket-version"sv};

// What the field (its lower-case name) says of the body's framing.
void note_framing(std::string_view key, std::string_view value, ParsedHead& out, FramingNotes& notes) {
  if (key == "content-length"sv) {
    out.content_length = parse_content_length(value);
    notes.content_length = true;
    // 1*DIGIT (RFC 9110 8.6); a sign, a list or a length past 2^64 leaves the body's end unknown.
    const std::string_view digits = trimmed_ows(value);
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool number = !digits.empty() && digits.front() != '+' && digits.front() != '-' &&
                        ec == std::errc() && p == digits.data() + digits.size();
    if (!number || (notes.length && *notes.length != n)) notes.invalid_length = true;
    if (number && !notes.length) notes.length = n;
  } else if (key == "transfer-encoding"sv) {
    out.chunked = true;
    notes.transfer_encoding = true;
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view item = trimmed_ows(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (item.empty()) continue;  // empty list elements do not count
      ++notes.codings;
      if (!base::ascii_iequals(item, "chunked"sv)) notes.chunked_only = false;
    }
  } else if (key == "host"sv) {
    ++notes.hosts;
  } else {
    for (std::size_t i = 0; i < kSingleFields.size(); ++i) {
      if (key != kSingleFields[i]) continue;
      const unsigned bit = 1u << i;
      if (notes.singles & bit) notes.repeated_single = true;
      notes.singles |= bit;
    }
  }
}

FramingError framing_of(const FramingNotes& notes, bool version_1_1_or_later) {
  if (notes.transfer_encoding) {
    // Chunked once and last is the only length the server can read from the coding; anything
    // else leaves the body's end unknown (RFC 9112 6.3, items 3 and 4).
    if (notes.codings != 1 || !notes.chunked_only) return FramingError::TransferCoding;
    if (notes.content_length) return FramingError::CodingWithLength;
  }
  if (notes.invalid_length) return FramingError::InvalidLength;
  if (notes.hosts > 1) return FramingError::RepeatedHost;
  if (notes.repeated_single) return FramingError::RepeatedSingleField;
  if (notes.hosts == 0 && version_1_1_or_later) return FramingError::MissingHost;
  return FramingError::None;
}

// Whether no byte has its high bit set, looked at eight bytes at a time.
bool all_ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Only "HTTP/1.0" and "HTTP/1.1" are read; a later major version ("HTTP/2", "HTTP/3.0") is one
// this server does not speak on the connection, anything else no version at all.
FramingError version_error(std::string_view version) {
  if (version == "HTTP/1.1"sv || version == "HTTP/1.0"sv) return FramingError::None;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() >= 6 && version.starts_with("HTTP/"sv) && version[5] >= '2' && version[5] <= '9' &&
      (version.size() == 6 || (version.size() == 8 && version[6] == '.' && digit(version[7]))))
    return FramingError::UnsupportedVersion;
  return FramingError::InvalidVersion;
}

// The characters of a token (RFC 9110 5.6.2), which a field name is.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> table{};
  for (unsigned char c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!kTokenChar[static_cast<unsigned char>(c)]) return false;
  return true;
}

// A NUL or a CR (the line's own CR is gone) inside a line.
bool holds_nul_or_cr(std::string_view line) { return line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos; }

// How many of the map's nodes a head keeps for its own fields.
constexpr std::size_t kSpareFields = 16;

}  // namespace

void parse_head_into(std::string_view head, ParsedHead& out) {
  // The nodes of the fields before are filled with this head's: a client sends much the same
  // fields from request to request, so a kept connection parses a head without an allocation.
  sdk::http::HeaderMap& headers = out.headers;
  std::array<sdk::http::HeaderMap::node_type, kSpareFields> spare;
  std::size_t spares = 0;
  while (!headers.empty() && spares < spare.size()) spare[spares++] = headers.extract(headers.begin());
  headers.clear();
  // Every other field as a fresh head has it; the strings keep their room.
  out.valid = false;
  out.method.clear();
  out.target.clear();
  out.path.clear();
  out.query.reset();
  out.content_length = 0;
  out.version_1_1_or_later = false;
  out.chunked = false;
  out.framing_error = FramingError::None;
  FramingNotes notes;
  // The first fault of the head's own syntax; it outranks what the fields say of the framing.
  FramingError syntax = FramingError::None;
  // Heads are nearly always ASCII: only other bytes need the lossy copy.
  std::string lossy;
  std::string_view text = head;
  if (!all_ascii(head)) {
    lossy = sdk::http::utf8_lossy(head);
    text = lossy;
  }
  std::string_view rest = text;
  std::string_view target;
  {
    std::string_view line = next_line(rest);
    const std::string_view request_line = line;
    const std::string_view method = next_word(line);
    target = next_word(line);
    const std::string_view version = next_word(line);
    if (version.empty()) return;
    // Cleared above: appended, the bytes are copied without the checks of a general assign.
    out.method.append(method);
    out.target.append(target);
    syntax = version_error(version);
    if (syntax == FramingError::None && (!next_word(line).empty() || holds_nul_or_cr(request_line)))
      syntax = FramingError::InvalidRequestLine;
    out.version_1_1_or_later = version == "HTTP/1.1"sv;
  }
  out.valid = true;
  const auto q = target.find('?');
  out.path.append(target.substr(0, q));
  if (q != std::string_view::npos) out.query.emplace(target.substr(q + 1));
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    // Any white space counts, as trimming the name would take it away.
    if (is_space(line.front())) {
      if (syntax == FramingError::None) syntax = FramingError::FoldedField;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (syntax == FramingError::None) syntax = FramingError::InvalidField;
      continue;
    }
    if (colon > 0 && is_space(line[colon - 1]) && syntax == FramingError::None)
      syntax = FramingError::SpaceBeforeColon;
    if (syntax == FramingError::None && (!is_token(line.substr(0, colon)) || holds_nul_or_cr(line.substr(colon + 1))))
      syntax = FramingError::InvalidField;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed_ows(line.substr(colon + 1));
    if (spares == 0) {
      // Beyond the kept nodes: a node of its own, made by the map.
      std::string key(name);
      lower_in_place(key);
      note_framing(key, value, out, notes);
      headers.insert_or_assign(std::move(key), std::string(value));
      continue;
    }
    auto field = std::move(spare[--spares]);
    put_lower(field.key(), name);
    field.mapped().clear();
    field.mapped().append(value);
    note_framing(field.key(), value, out, notes);
    // A field named again replaces the value before, as the last one counts.
    auto placed = headers.insert(std::move(field));
    if (!placed.inserted) {
      placed.position->second.swap(placed.node.mapped());
      if (spares < spare.size()) spare[spares++] = std::move(placed.node);
    }
  }
  out.framing_error = syntax != FramingError::None ? syntax : framing_of(notes, out.version_1_1_or_later);
}

std::string_view framing_error_text(FramingError e) {
  switch (e) {
    case FramingError::None: return {};
    case FramingError::TransferCoding: return "Unsupported transfer coding";
    case FramingError::CodingWithLength: return "Transfer-Encoding with Content-Length";
    case FramingError::InvalidLength: return "Invalid Content-Length";
    case FramingError::MissingHost: return "Missing Host header";
    case FramingError::RepeatedHost: return "More than one Host header";
    case FramingError::RepeatedSingleField: return "A header that takes one value given more than once";
    case FramingError::FoldedField: return "Folded header line";
    case FramingError::SpaceBeforeColon: return "Whitespace before the colon of a header";
    case FramingError::InvalidVersion: return "Invalid HTTP version";
    case FramingError::UnsupportedVersion: return "HTTP Version Not Supported";
    case FramingError::InvalidRequestLine: return "Invalid request line";
    case FramingError::InvalidField: return "Invalid header line";
  }
  return {};
}

std::uint16_t framing_error_status(FramingError e) { return e == FramingError::UnsupportedVersion ? 505 : 400; }

bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (base::ascii_iequals(trimmed_ows(item), token)) return true;
  }
  return false;
}

bool wants_keep_alive(const ParsedHead& head) {
  if (!head.valid) return false;
  static const std::string kConnection = "connection";
  const auto it = head.headers.find(kConnection);
  const std::string_view connection = it == head.headers.end() ? std::string_view() : std::string_view(it->second);
  if (head.version_1_1_or_later) return !lists_token(connection, "close");
  return lists_token(connection, "keep-alive");
}

}  // namespace ostrivel::http
