#include "sdk/http/raw_writer.hpp"

#include <fmt/core.h>

#include "base/strings.hpp"

namespace ostrivel::sdk::http {

std::string build_raw_head(const HttpResponse& response) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
  const bool bodiless_status = (response.status >= 100 && response.status < 200) || response.status == 204 ||
                               response.status == 304;
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    if (base::ascii_iequals(name, "Content-Length") || base::ascii_iequals(name, "Transfer-Encoding")) {
      has_length = true;
    }
  }
  if (!bodiless_status && !has_length) head += fmt::format("Content-Length: {}\r\n", response.body_length());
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
