#pragma once
// The head of an HTTP/1.1 request as a client sent it: request line and header fields, read
// leniently (lossy UTF-8, lines ending in CRLF or LF, fields without a colon skipped).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/http/request.hpp"

namespace ostrivel::http {

struct ParsedHead {
  bool valid = false;
  std::string method;
  std::string target;
  std::string path;
  std::optional<std::string> query;
  sdk::http::HeaderMap headers;
  std::uint64_t content_length = 0;
};

// head: the bytes before the blank line ending the head.
ParsedHead parse_head(std::string_view head);

// A Content-Length value; 0 when it is not a plain decimal number.
std::uint64_t parse_content_length(std::string_view v);

// Without the surrounding white space.
std::string trim_space(std::string_view s);

}  // namespace ostrivel::http
