/*
 * Takes an upload apart in two steps: multipart_boundary reads the delimiter from the
 * Content-Type, and parse_multipart_file uses it to cut the client's file name and the content out
 * of the body. The name helpers then turn that client name into an extension or a name for
 * storage. All of these are pure functions without shared state, and their results are owned
 * copies, so the body may be freed afterwards.
 */
#include "live/multipart.hpp"

#include <cctype>

#include "sdk/http/request.hpp"

namespace plugin_live {
namespace {
std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> multipart_boundary(std::string_view ct) {
  if (ct.find("multipart/form-data") == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kKey = "boundary=";
  auto at = ct.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = ct.substr(at + kKey.size());
  // A value that repeats the key is cut at the repeat: "boundary=X boundary=Y" gives "X" once
  // trimmed.
  if (auto next = rest.find(kKey); next != std::string_view::npos) rest = rest.substr(0, next);
  return std::string(trim_ascii(rest));
}

// With boundary "X", a part whose header holds filename="a.txt", followed by a blank line, "hi",
// CRLF and "--X--", yields ("a.txt", "hi"). The second delimiter must be present, so a truncated
// body gives none.
std::optional<std::pair<std::string, std::string>> parse_multipart_file(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  auto first = body.find(delim);
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t start = first + delim.size();
  if (body.substr(start, 2) == "\r\n") start += 2;
  else if (body.substr(start, 1) == "\n") start += 1;
  auto next = body.find(delim, start);
  if (next == std::string_view::npos) return std::nullopt;
  std::string_view part = body.substr(start, next - start);
  std::size_t sep = part.find("\r\n\r\n"), sep_len = 4;
  if (sep == std::string_view::npos) {
    sep = part.find("\n\n");
    sep_len = 2;
  }
  if (sep == std::string_view::npos) return std::nullopt;
  // `name` below is a view into this string, so it has to live until the return copies the name
  // out.
  const std::string headers = ostrivel::sdk::http::utf8_lossy(part.substr(0, sep));
  std::string_view data = part.substr(sep + sep_len);
  constexpr std::string_view kName = "filename=";
  auto fn = headers.find(kName);
  if (fn == std::string::npos) return std::nullopt;
  std::string_view name = std::string_view(headers).substr(fn + kName.size());
  if (!name.empty() && name.front() == '"') {
    // A quoted name ends at its closing quote, so an empty one ("") stays empty instead of
    // running on through the part's next header lines.
    name.remove_prefix(1);
    name = name.substr(0, name.find('"'));
  } else {
    std::size_t end = std::min(name.find('"'), name.find(kName));
    if (end != std::string_view::npos) name = name.substr(0, end);
  }
  // Exactly one line break goes, the one that belongs to the next delimiter; a file that itself
  // ends in a newline keeps it.
  if (data.size() >= 2 && data.substr(data.size() - 2) == "\r\n") data.remove_suffix(2);
  else if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  return std::pair{std::string(name), std::string(data)};
}

std::string upload_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::optional<std::string> stored_upload_name(std::string_view id, std::string_view client_name) {
  for (unsigned char c : client_name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  const auto dot = client_name.rfind('.');
  if (dot == std::string_view::npos) return std::string(id);
  const std::string_view ext = client_name.substr(dot + 1);
  bool plain = !ext.empty() && ext.size() <= kMaxUploadExtension;
  // isalnum needs an unsigned value and follows the C locale, so the 0x80 test keeps the result to
  // ASCII. With id "7", "a.tar.gz" is stored as "7.gz", while "a.p-g" and "a." give "7".
  for (unsigned char c : ext) plain = plain && std::isalnum(c) && c < 0x80;
  if (!plain) return std::string(id);
  std::string out(id);
  out += '.';
  out += ext;
  return out;
}

bool safe_extension(std::string_view ext) {
  for (unsigned char c : ext)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace plugin_live
