#include "sdk/http/raw_writer.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/strings.hpp"

namespace ostrivel::sdk::http {

std::string build_raw_head(const HttpResponse& response) {
  // Sized once: status line, the length line and every header with its separators.
  std::size_t size = 64 + response.reason.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", response.status, response.reason);
  const bool bodiless_status = (response.status >= 100 && response.status < 200) || response.status == 204 ||
                               response.status == 304;
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    if (base::ascii_iequals(name, "Content-Length") || base::ascii_iequals(name, "Transfer-Encoding")) {
      has_length = true;
    }
  }
  if (!bodiless_status && !has_length)
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", response.body_length());
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace ostrivel::sdk::http
