#pragma once
// JSON envelope replies of the core HTTP API and the CORS pre-flight reply.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "sdk/http/response.hpp"

namespace ostrivel::http {

using sdk::http::HttpResponse;

// 200 {"code":0,"data":data,"message":"success"}
HttpResponse api_success(nlohmann::json data);
// 200 {"code":0,"data":data,"message":message}
HttpResponse api_success_with_message(std::string_view message, nlohmann::json data);
// 201 {"code":0,"data":data,"message":"success"}
HttpResponse api_created(nlohmann::json data);
// 204 with the five pre-flight headers and no body.
HttpResponse cors_preflight_response(std::string_view origin);

// The built-in page for "/" (empty body for HEAD in any letter case).
HttpResponse landing_page_response(std::string_view method);
// The page itself.
std::string_view landing_page_html();

}  // namespace ostrivel::http
