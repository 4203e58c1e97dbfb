#pragma once
// /customer-service: GET sessions, sessions/<id>, stats, stats/trend?days=N; POST sessions,
// sessions/<id>/assign; DELETE sessions/<id>. Every method reaches the handler; what it does not
// serve is 404 "Not Found". Create, assign and close ask the server's access guard.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "customer_service/session.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"

namespace plugin_customer_service {

// The session record as replies write it, members in the record's order.
nlohmann::ordered_json session_json(const CsSession& s);

// The trend's day count from the raw query: 7 unless a "days=" item holds an unsigned 32-bit
// number (optional "+"), 0 becomes 1, more than 90 becomes 90.
std::uint32_t trend_days(const std::optional<std::string>& query);

boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> cs_api(std::shared_ptr<CsSessionManager> manager,
                                                                 const ostrivel::sdk::http::AccessGuard* guard,
                                                                 ostrivel::sdk::http::HttpRequest req);

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_cs_handler(
    std::shared_ptr<CsSessionManager> manager, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard);

}  // namespace plugin_customer_service
