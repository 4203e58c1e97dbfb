#pragma once
// The management REST API under "/api": a fixed table of routes tested in order, the first match
// answering; paths the table does not serve go to the gRPC bridge, else 404 "API endpoint not found".
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/context.hpp"
#include "sdk/http/handler.hpp"

namespace ostrivel::core::publisher_tracks {
struct StreamListRecord;
}

namespace ostrivel::api {

std::shared_ptr<sdk::http::PluginHttpHandler> make_api_handler(std::shared_ptr<const ApiContext> ctx);

// One request, path below "/api".
boost::asio::awaitable<sdk::http::HttpResponse> handle_api_request(std::shared_ptr<const ApiContext> ctx,
                                                                   sdk::http::HttpRequest request);

// The JSON description of one stream.
nlohmann::json stream_to_json(const core::publisher_tracks::StreamListRecord& rec);

// The routes of the table, in order, as a caller sees them (for the guard's table test).
struct RouteEntry {
  std::string_view method;  // empty: any method
  std::string_view path;
  bool prefix;
  bool changes_state;
};
std::vector<RouteEntry> route_table();

// Percent escapes decoded when the result is UTF-8; otherwise the text unchanged.
std::string decode_stream_path(std::string_view raw);

}  // namespace ostrivel::api
