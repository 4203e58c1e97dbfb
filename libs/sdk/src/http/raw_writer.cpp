/*
 * Builds the HTTP/1.1 head of a response as text: status line, a length line where needed, the
 * response's headers, then its fixed lines. build_raw_head reserves the space and adds the blank
 * line that append_raw_head_lines leaves to its caller.
 */
#include "sdk/http/raw_writer.hpp"

#include <charconv>

#include "base/strings.hpp"

namespace ostrivel::sdk::http {

namespace {
void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}
}  // namespace

void append_raw_head_lines(std::string& out, const HttpResponse& response) {
  out += "HTTP/1.1 ";
  append_number(out, response.status);
  out += ' ';
  out += response.reason;
  out += "\r\n";
  const bool bodiless_status = (response.status >= 100 && response.status < 200) || response.status == 204 ||
                               response.status == 304;
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    if (base::ascii_iequals(name, "Content-Length") || base::ascii_iequals(name, "Transfer-Encoding")) {
      has_length = true;
      break;
    }
  }
  // A second length, or one beside Transfer-Encoding, would make the framing ambiguous; 1xx, 204
  // and 304 responses have no body to measure.
  if (!bodiless_status && !has_length) {
    out += "Content-Length: ";
    append_number(out, response.body_length());
    out += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (response.fixed_lines) out += *response.fixed_lines;
}

std::string build_raw_head(const HttpResponse& response) {
  // Sized once: status line, the length line and every header with its separators.
  std::size_t size = 64 + response.reason.size();
  // The 4 is the colon, space, CR and LF around each header.
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  if (response.fixed_lines) size += response.fixed_lines->size();
  std::string head;
  head.reserve(size);
  append_raw_head_lines(head, response);
  head += "\r\n";
  return head;
}

}  // namespace ostrivel::sdk::http
