/*
 * Turns JSON values into HTTP replies with a common envelope of code, message and, on success,
 * data. The json_* helpers wrap their payload in an envelope and pass it to json_response(), which
 * serializes it and fills in the body. Success envelopes carry code 0 whatever the HTTP status,
 * while error envelopes repeat the status as their code.
 */
#include "sdk/http/envelope.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace ostrivel::sdk::http {
namespace {
const Logger log{"sdk::http"};
}

std::string json_text(const nlohmann::json& value) {
  // Indent -1 gives compact text on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Members keep their insertion order here, unlike in the overload above.
std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool serialize_json(const nlohmann::json& value, std::string& out, std::string* error) {
  try {
    // nlohmann::json keeps object members in a std::map: ascending byte order of the keys.
    out = json_text(value);
    return true;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

HttpResponse json_response(HttpResponse response, const nlohmann::json& value) {
  std::string text;
  std::string error;
  if (!serialize_json(value, text, &error)) {
    log.error("JSON response serialization failed: {}", error);
    // The caller's response is dropped whole, so its status and headers do not reach the client.
    // The body is plain text, which needs no second serialization that could fail as well.
    HttpResponse failed = HttpResponse::internal_server_error();
    failed.body = Bytes(std::string("JSON serialization failed"));
    return failed;
  }
  response.headers.insert_or_assign("Content-Type", "application/json");
  response.body = Bytes(std::move(text));
  return response;
}

nlohmann::json success_envelope(nlohmann::json data) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; one
  // element of another form would turn the whole into an array.
  return nlohmann::json{{"code", 0}, {"message", "success"}, {"data", std::move(data)}};
}

// total is passed separately and not derived from items, so a page of 20 items can report a total
// of 135.
nlohmann::json list_envelope(nlohmann::json items, std::uint64_t total) {
  return nlohmann::json{{"code", 0}, {"message", "success"}, {"data", std::move(items)}, {"total", total}};
}

nlohmann::json error_envelope(std::uint16_t code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", std::string(message)}};
}

HttpResponse json_success(nlohmann::json data) {
  return json_response(HttpResponse::ok(), success_envelope(std::move(data)));
}

HttpResponse json_created(nlohmann::json data) {
  return json_response(HttpResponse::created(), success_envelope(std::move(data)));
}

HttpResponse json_list(nlohmann::json items, std::uint64_t total) {
  return json_response(HttpResponse::ok(), list_envelope(std::move(items), total));
}

// json_error(404, "no such device") gives status 404 with reason "Not Found" and the body
// {"code":404,"message":"no such device"}.
HttpResponse json_error(std::uint16_t status, std::string_view message) {
  return json_response(HttpResponse(status, std::string(reason_phrase(status))), error_envelope(status, message));
}

// The views point at string literals and stay valid for the whole run. A status without a case,
// such as 418, gives "Unknown".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

}  // namespace ostrivel::sdk::http
