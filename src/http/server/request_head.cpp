#include "http/server/request_head.hpp"

#include <cctype>
#include <charconv>
#include <vector>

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

ParsedHead parse_head(std::string_view head) {
  ParsedHead out;
  const std::string text = sdk::http::utf8_lossy(head);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::vector<std::string> tokens;
  {
    std::string_view l = lines.front();
    std::size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
      std::size_t j = i;
      while (j < l.size() && !std::isspace(static_cast<unsigned char>(l[j]))) ++j;
      if (j > i) tokens.emplace_back(l.substr(i, j - i));
      i = j;
    }
  }
  if (tokens.size() < 3) return out;
  out.valid = true;
  out.method = tokens[0];
  out.target = tokens[1];
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) break;
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::to_lower(trim_space(lines[i].substr(0, colon)));
    std::string value = trim_space(lines[i].substr(colon + 1));
    if (name == "content-length") out.content_length = parse_content_length(value);
    out.headers.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace ostrivel::http
