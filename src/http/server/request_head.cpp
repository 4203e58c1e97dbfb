#include "http/server/request_head.hpp"

#include <cctype>
#include <charconv>

#include "base/strings.hpp"

namespace ostrivel::http {

std::string trim_space(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::uint64_t parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

namespace {

// The C locale's white space, without a call per byte.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

void parse_head_into(std::string_view head, ParsedHead& out) {
  sdk::http::HeaderMap headers = std::move(out.headers);
  headers.clear();
  out = ParsedHead{};
  out.headers = std::move(headers);
  // Heads are nearly always ASCII: only other bytes need the lossy copy.
  std::string lossy;
  std::string_view text = head;
  for (const char c : head) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      lossy = sdk::http::utf8_lossy(head);
      text = lossy;
      break;
    }
  }
  std::string_view rest = text;
  {
    std::string_view line = next_line(rest);
    const std::string_view method = next_word(line);
    const std::string_view target = next_word(line);
    const std::string_view version = next_word(line);
    if (version.empty()) return;
    out.method = std::string(method);
    out.target = std::string(target);
    if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' && version[5] >= '1' &&
        version[5] <= '9' && version[7] >= '0' && version[7] <= '9') {
      out.version_1_1_or_later = version[5] > '1' || version[7] >= '1';
    }
  }
  out.valid = true;
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trim_space(line.substr(0, colon));
    for (char& c : name) c = base::ascii_lower(c);
    std::string value = trim_space(line.substr(colon + 1));
    if (name == std::string_view("content-length")) out.content_length = parse_content_length(value);
    if (name == std::string_view("transfer-encoding")) out.unframed_body = true;
    out.headers.insert_or_assign(std::move(name), std::move(value));
  }
}

bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && is_space(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_space(item.back())) item.remove_suffix(1);
    if (base::ascii_iequals(item, token)) return true;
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
