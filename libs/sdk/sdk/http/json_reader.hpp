#pragma once
// The one reader of JSON request bodies, for the server's routes and every plugin's: at most
// 127 levels of objects and arrays (the values are copied and walked recursively afterwards,
// so a deeper document would exhaust the stack), a bounded size, and optionally no member
// given twice. A body beyond the bounds is refused before anything is built from it.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::sdk::http {

inline constexpr std::size_t kMaxJsonDepth = 127;
inline constexpr std::size_t kMaxJsonBodyBytes = 4 * 1024 * 1024;

enum class DuplicateKeys { Allowed, TopLevel, Refused };

struct JsonReadOptions {
  std::size_t max_depth = kMaxJsonDepth;
  std::size_t max_bytes = kMaxJsonBodyBytes;
  DuplicateKeys duplicates = DuplicateKeys::Allowed;
};

struct JsonReadError {
  enum class Kind { Syntax, TooDeep, TooLarge, Duplicate };
  Kind kind = Kind::Syntax;
  std::string text;         // the reason, without a position
  std::size_t offset = 0;   // byte offset where reading stopped (syntax errors); 0 otherwise
};

Result<nlohmann::json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options = {});

// "line L column C" of a byte offset (1-based line, as the usual JSON readers say).
std::string json_position(std::string_view text, std::size_t offset);

// The body of a request read as JSON, or the 400 reply: "Missing request body" (absent or
// empty), "body is not UTF-8", "Invalid JSON: <reason>".
Result<nlohmann::json, HttpResponse> read_json_body(const HttpRequest& request, const JsonReadOptions& options = {});

}  // namespace ostrivel::sdk::http
