#pragma once
// Device requests: checked and acknowledged. No device registry exists behind them yet, so the
// replies say "not implemented" and claim no change.
#include <string>

#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::api {

sdk::http::HttpResponse add_device(const sdk::http::HttpRequest& req);
sdk::http::HttpResponse update_device(const sdk::http::HttpRequest& req);
sdk::http::HttpResponse remove_device(const std::string& id);

}  // namespace ostrivel::api
