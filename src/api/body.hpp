#pragma once
// The strict reader of management request bodies: one JSON value read into a fixed record.
// Undeclared members are skipped, keys match exactly, a member given twice, a missing required
// member or a value of the wrong type is an error, null counts as absent where allowed, and the
// record may also come as an array of its values in declared order.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::api {

enum class FieldKind { String, Bool, U16, U32, U64, F32, Object, Any };

struct FieldShape {
  std::string_view name;
  FieldKind kind;
  bool required = false;
  bool nullable = true;  // null means absent
};

struct BodyShape {
  std::string_view record;  // "AdminPullProxyBody", for the error texts
  std::vector<FieldShape> fields;
};

// The members that were given (nulls dropped), or the reader's error text with its position.
std::variant<nlohmann::json, std::string> read_body(std::string_view text, const BodyShape& shape);

// The two plain-text refusals of every body-taking endpoint, or the record:
// 400 "Missing request body" (absent, empty or not UTF-8), 400 "Invalid JSON: {}".
std::variant<nlohmann::json, sdk::http::HttpResponse> read_request_body(const sdk::http::HttpRequest& req,
                                                                        const BodyShape& shape);

}  // namespace ostrivel::api
