#pragma once
// JSON replies. Every JSON body is written with object members in ascending byte order of their
// keys and without whitespace. Most replies use the envelope:
//   success: {"code":0,"data":...,"message":"success"}      (lists add "total")
//   failure: {"code":<http status>,"message":"<error text>"}
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {

// The one text every JSON reply and event is written as: compact, and each invalid UTF-8 sequence of
// a string (a name a device or an older row gave as it came) written as U+FFFD, so that no reply
// fails whole for one value.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// Serialises `value` into the response body with Content-Type "application/json"; status, reason and
// other headers stay. When the value cannot be serialised logs "JSON response serialization failed: {}"
// and answers a bare 500 "JSON serialization failed".
HttpResponse json_response(HttpResponse response, const nlohmann::json& value);

// The compact, key-sorted text json_response writes (json_text); none-throwing variant for other
// writers. Returns false (and leaves `out` unspecified) when the value cannot be serialised.
bool serialize_json(const nlohmann::json& value, std::string& out, std::string* error = nullptr);

// Envelope documents.
nlohmann::json success_envelope(nlohmann::json data);
nlohmann::json list_envelope(nlohmann::json items, std::uint64_t total);
nlohmann::json error_envelope(std::uint16_t code, std::string_view message);

// Complete replies: 200 success, 201 success, 200 list, and failure with the status as code.
HttpResponse json_success(nlohmann::json data);
HttpResponse json_created(nlohmann::json data);
HttpResponse json_list(nlohmann::json items, std::uint64_t total);
HttpResponse json_error(std::uint16_t status, std::string_view message);

// Reason phrase for a status code ("OK", "Not Found", ...; "Unknown" for codes without one).
std::string_view reason_phrase(std::uint16_t status);

}  // namespace ostrivel::sdk::http
