#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrivel::sdk::http {

// The method a plugin route answers.
enum class HttpMethod : std::uint8_t { Get = 0, Post, Put, Delete, Options, Head, Patch };

// "Get", "Post", ... (the variant name as written above).
std::string_view to_string(HttpMethod m);
// Matches a request-line method ("GET", "post", ...) ignoring letter case.
std::optional<HttpMethod> parse_http_method(std::string_view text);

}  // namespace ostrivel::sdk::http
