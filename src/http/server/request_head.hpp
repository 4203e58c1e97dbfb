#pragma once
// The head of an HTTP/1.1 request as a client sent it: request line and header fields, read
// leniently where no two readers can disagree (lossy UTF-8, lines ending in CRLF or LF, fields
// without a colon skipped), strictly where they can (folded lines, a name and its colon apart,
// the version).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/http/request.hpp"

namespace ostrivel::http {

// A head whose body cannot be delimited, which names no single host, or whose lines a proxy in
// front of the server may read otherwise, as RFC 9112 has it (sections 2.2, 2.3, 3.2, 5.1, 6.1
// and 6.3): the server could not tell where this request ends and the next begins, or would read
// other fields or another length than that proxy, so it is answered 400 (505 for a later major
// version) and the connection closed, before any route or upgrade sees it.
enum class FramingError : std::uint8_t {
  None,
  // A transfer coding other than one "chunked" (the only coding the server knows, and it must
  // come last and once).
  TransferCoding,
  // Transfer-Encoding together with Content-Length.
  CodingWithLength,
  // A Content-Length that is not one decimal number (a sign, a list, other characters, past 2^64)
  // or two Content-Length fields that differ.
  InvalidLength,
  // HTTP/1.1 or later without a Host field (HTTP/1.0 may leave it out).
  MissingHost,
  RepeatedHost,
  // A field that holds one value (Origin, Sec-Fetch-Site, Authorization, Sec-WebSocket-Key or
  // -Version) given on two lines: one reader takes the first, another the last, and the guard and
  // the handshake must see the one the handler sees.
  RepeatedSingleField,
  // A field line that starts with white space (obs-fold): a continuation of the line before to
  // one reader, a field of its own to another.
  FoldedField,
  // White space between a field name and its colon ("Content-Length : 2").
  SpaceBeforeColon,
  // A version other than exactly "HTTP/1.0" or "HTTP/1.1" ("HTTP/1.10", "XTTP/1.1", "JUNK").
  InvalidVersion,
  // HTTP/2 or a later major version on an HTTP/1 connection.
  UnsupportedVersion,
  // A request line of other than three words, or with a NUL or a CR inside it.
  InvalidRequestLine,
  // A field line that is not a name (a token) and a colon, or a value with a NUL or a CR inside
  // it: what one reader takes as a line end or the end of a string, another reads past.
  InvalidField,
};

// The status and text of the answer.
std::string_view framing_error_text(FramingError e);
std::uint16_t framing_error_status(FramingError e);

struct ParsedHead {
  bool valid = false;
  std::string method;
  std::string target;
  std::string path;
  std::optional<std::string> query;
  sdk::http::HeaderMap headers;
  std::uint64_t content_length = 0;
  // HTTP/1.1 on the request line (any other version is a framing error).
  bool version_1_1_or_later = false;
  // A Transfer-Encoding field: the body is in the chunked coding when the head has no framing
  // error (any other coding is one).
  bool chunked = false;
  FramingError framing_error = FramingError::None;
};

// Whether the client asks to send further requests on the connection: HTTP/1.1 unless it says
// "Connection: close", HTTP/1.0 only when it says "Connection: keep-alive".
bool wants_keep_alive(const ParsedHead& head);

// Whether a comma-separated header value lists `token` (compared without case).
bool lists_token(std::string_view value, std::string_view token);

// head: the bytes before the blank line ending the head.
ParsedHead parse_head(std::string_view head);
// The same into `out`, whose header map (emptied) keeps the room it has, so a connection that
// hands the map back from request to request does not allocate one for each.
void parse_head_into(std::string_view head, ParsedHead& out);

// A Content-Length value; 0 when it is not a plain decimal number.
std::uint64_t parse_content_length(std::string_view v);

// Without the surrounding white space.
std::string trim_space(std::string_view s);

}  // namespace ostrivel::http
