#pragma once
// The one access rule of the management API, kept in one function so that it can be replaced
// by a shared login check without touching the routes.
#include <optional>

#include "http/server/api_context.hpp"

namespace ostrivel::http::api {

// The refusal for a request that may not pass, or nothing. With the login on, every request
// needs matching HTTP Basic credentials (401). With it off, a request that changes state is
// accepted only from a loopback peer (403).
std::optional<sdk::http::HttpResponse> check_access(const ApiAccess& access, const sdk::http::HttpRequest& request,
                                                    bool changes_state);

}  // namespace ostrivel::http::api
