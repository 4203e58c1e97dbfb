/*
 * Holds no rule of its own: the guard's refusal, or nothing when the request may pass, is returned
 * unchanged.
 */
#include "api/access.hpp"

namespace ostrivel::api {

std::optional<sdk::http::HttpResponse> check_access(const ApiAccess& access, const sdk::http::HttpRequest& req,
                                                    bool changes_state) {
  return changes_state ? sdk::http::refuse_act(access.guard.get(), req) : sdk::http::refuse_read(access.guard.get(), req);
}

}  // namespace ostrivel::api
