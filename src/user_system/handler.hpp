#pragma once
// The app-user HTTP API, registered under "users": it sees every method below /users and answers
// what no route takes with a plain 404 itself.
//   GET  /api/users, /api/users/search, /api/users/{id}, /api/users/{id}/rooms, /api/settings
//   POST /api/users/login, /api/users/auth            (open: clients sign in here)
//   POST /api/users, PUT and DELETE /api/users/{id}    (acting: behind the guard, but a user's own
//                                                       password change proven by current_password)
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "sdk/http/handler.hpp"
#include "user_system/mod.hpp"

namespace ostrivel::user_system {

boost::asio::awaitable<sdk::http::HttpResponse> handle_user_api(std::shared_ptr<const UserApiContext> ctx,
                                                                sdk::http::HttpRequest request);

std::shared_ptr<sdk::http::PluginHttpHandler> make_user_api_handler(std::shared_ptr<const UserApiContext> ctx);

// GET /api/settings: whether passwords are verified.
sdk::http::HttpResponse get_user_system_public_config(const config::UnifiedConfig& config);

}  // namespace ostrivel::user_system
