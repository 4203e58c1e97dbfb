#pragma once
// The management API's use of the server's one guard.
#include <optional>

#include "api/context.hpp"

namespace ostrivel::api {

// The refusal for a request that may not pass, or nothing: the guard's act rule for a request
// that changes state, its read rule otherwise.
std::optional<sdk::http::HttpResponse> check_access(const ApiAccess& access, const sdk::http::HttpRequest& request,
                                                    bool changes_state);

}  // namespace ostrivel::api
