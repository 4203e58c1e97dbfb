#pragma once
// The HTTP API under /meeting/api: meeting rooms and their controls, totals, features, templates
// and reservations. Every method reaches the one router; requests that change state ask the
// server's access guard first.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "meeting/extension.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace plugin_meeting {

boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> meeting_api_router(
    std::shared_ptr<MeetingExtension> ext, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard,
    ostrivel::sdk::http::HttpRequest request);

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_meeting_api(
    std::shared_ptr<MeetingExtension> ext, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard);

}  // namespace plugin_meeting
