#pragma once
// GET "/alarm/list". No alarm source feeds the server yet, so the list is empty.
#include "api/paging.hpp"

namespace ostrivel::api {

inline sdk::http::HttpResponse alarm_list(const sdk::http::HttpRequest& req) { return empty_page(req); }

}  // namespace ostrivel::api
