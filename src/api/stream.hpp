#pragma once
// Endpoints on one live stream: playback speed and seek (checked, not yet applied), the subscriber
// list and subscriber stop, and the signed stream secret.
#include <string>

#include "api/context.hpp"

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::api {

using manager::stream::StreamManager;

sdk::http::HttpResponse set_stream_speed(StreamManager& sm, const sdk::http::HttpRequest& req, const std::string& path);
sdk::http::HttpResponse seek_stream(StreamManager& sm, const sdk::http::HttpRequest& req, const std::string& path);
sdk::http::HttpResponse list_subscribers(StreamManager& sm, const sdk::http::HttpRequest& req, const std::string& raw_path);
sdk::http::HttpResponse stop_subscriber(StreamManager& sm, const std::string& id);
// `tail` is "{type}/{stream path}".
sdk::http::HttpResponse stream_secret(StreamManager& sm, const ApiAccess& access, const sdk::http::HttpRequest& req,
                                      const std::string& tail);

// RFC 3339 date-time to milliseconds since the epoch (UTC); none when it does not parse.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace ostrivel::api
