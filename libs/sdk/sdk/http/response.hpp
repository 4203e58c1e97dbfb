#pragma once
// The response value a plugin's handler returns; builders fix the status lines used everywhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.hpp"
#include "sdk/http/file_body.hpp"
#include "sdk/http/request.hpp"
#include "sdk/util/bytes.hpp"

namespace ostrivel::sdk::http {

struct HttpResponse {
  std::uint16_t status = 200;
  std::string reason = "OK";
  HeaderMap headers;
  Bytes body;
  // When set, the body is this file region (read from disk while it is written) instead of `body`.
  std::shared_ptr<const FileBody> file;
  // False: the handler decided the reply's CORS headers (possibly none) and the server adds none
  // of its own.
  bool server_cors = true;
  // Header lines a handler makes once and shares among the many replies that carry them, written
  // as they are after `headers`: whole "Name: value\r\n" lines. Only the writer reads them, so
  // none may say anything of the framing or the connection (Content-Length, Transfer-Encoding,
  // Connection), and a handler that puts CORS lines here sets `server_cors` to false.
  std::shared_ptr<const std::string> fixed_lines;

  HttpResponse() = default;
  HttpResponse(std::uint16_t s, std::string r) : status(s), reason(std::move(r)) {}

  // Status builders: empty headers, empty body.
  static HttpResponse ok() { return {200, "OK"}; }
  static HttpResponse created() { return {201, "Created"}; }
  static HttpResponse no_content() { return {204, "No Content"}; }
  static HttpResponse bad_request() { return {400, "Bad Request"}; }
  static HttpResponse unauthorized() { return {401, "Unauthorized"}; }
  static HttpResponse forbidden() { return {403, "Forbidden"}; }
  static HttpResponse not_found() { return {404, "Not Found"}; }
  static HttpResponse method_not_allowed() { return {405, "Method Not Allowed"}; }
  static HttpResponse conflict() { return {409, "Conflict"}; }
  static HttpResponse internal_server_error() { return {500, "Internal Server Error"}; }
  static HttpResponse not_implemented() { return {501, "Not Implemented"}; }
  static HttpResponse service_unavailable() { return {503, "Service Unavailable"}; }

  // Chaining builders: on a temporary they move it along, on a named value they change it in place.
  HttpResponse with_header(std::string_view name, std::string_view value) && {
    set_header(std::string(name), std::string(value));
    return std::move(*this);
  }
  HttpResponse& with_header(std::string_view name, std::string_view value) & {
    set_header(std::string(name), std::string(value));
    return *this;
  }
  HttpResponse with_header_owned(std::pair<std::string, std::string> h) && {
    set_header(std::move(h.first), std::move(h.second));
    return std::move(*this);
  }
  HttpResponse& with_header_owned(std::pair<std::string, std::string> h) & {
    set_header(std::move(h.first), std::move(h.second));
    return *this;
  }
  // Content-Type "text/plain" and the text as body.
  HttpResponse with_text(std::string_view text) && {
    apply_text(text);
    return std::move(*this);
  }
  HttpResponse& with_text(std::string_view text) & {
    apply_text(text);
    return *this;
  }
  // Replaces the body (copies the bytes), leaving headers alone.
  HttpResponse with_body(Bytes b) && {
    body = std::move(b);
    return std::move(*this);
  }
  HttpResponse& with_body(Bytes b) & {
    body = std::move(b);
    return *this;
  }
  // Sends the file region as the body.
  HttpResponse with_file(std::shared_ptr<const FileBody> f) && {
    file = std::move(f);
    body = Bytes();
    return std::move(*this);
  }
  // Adds header lines made once (see `fixed_lines`).
  HttpResponse with_fixed_lines(std::shared_ptr<const std::string> lines) && {
    fixed_lines = std::move(lines);
    return std::move(*this);
  }
  // Length of the body as it goes out.
  std::uint64_t body_length() const { return file ? file->length() : body.size(); }

  // The four CORS headers with the given origin.
  HttpResponse with_cors(std::string_view origin) && {
    apply_cors(origin);
    return std::move(*this);
  }
  HttpResponse& with_cors(std::string_view origin) & {
    apply_cors(origin);
    return *this;
  }
  HttpResponse with_cors_any() && {
    apply_cors("*");
    return std::move(*this);
  }
  HttpResponse& with_cors_any() & {
    apply_cors("*");
    return *this;
  }

  // Exact-name header lookup (of `headers`; the fixed lines are not looked in).
  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
  // The value the reply carries for `name`: from `headers`, else from the fixed lines (name
  // matched without regard to case, as a client reads it).
  std::optional<std::string_view> header_value(std::string_view name) const {
    if (const auto* v = header(name)) return std::string_view(*v);
    if (!fixed_lines) return std::nullopt;
    std::string_view rest(*fixed_lines);
    while (!rest.empty()) {
      const auto eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || !::ostrivel::base::ascii_iequals(line.substr(0, colon), name)) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    return std::nullopt;
  }

 private:
  void set_header(std::string name, std::string value) { headers.insert_or_assign(std::move(name), std::move(value)); }
  void apply_text(std::string_view text) {
    set_header("Content-Type", "text/plain");
    body = Bytes::copy_from(text);
  }
  void apply_cors(std::string_view origin) {
    set_header("Access-Control-Allow-Origin", std::string(origin));
    set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    set_header("Access-Control-Expose-Headers", "Location");
  }
};

}  // namespace ostrivel::sdk::http
