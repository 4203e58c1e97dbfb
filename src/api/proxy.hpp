#pragma once
// The pull and push proxy routes: the snake_case family ("/pull-proxy/...") and the camelCase
// administration family ("/proxy/pull/..."), both over the stream manager's proxy tables. Starting
// a pull proxy runs a real puller through the manager's runner.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/rfc3339.hpp"
#include "manager/stream/manager_proxy.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::api {

using manager::stream::StreamManager;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
template <typename T>
using Task = boost::asio::awaitable<T>;

// An optional "+" then decimal digits, at most 2^64-1.
std::optional<std::uint64_t> parse_proxy_id(std::string_view text);
// The protocol a URL names, when it names one.
std::optional<manager::stream::ProxyProtocol> detect_stream_protocol(std::string_view url);
// RFC 3339 in UTC with "+00:00" and a fraction of 3, 6 or 9 digits (none when zero).
inline std::string rfc3339_utc(std::chrono::system_clock::time_point t) { return base::rfc3339_utc_offset(t); }

HttpResponse proxy_pull_list(StreamManager& sm);
HttpResponse proxy_push_list(StreamManager& sm);
Task<HttpResponse> proxy_pull_add(StreamManager& sm, const HttpRequest& req);
Task<HttpResponse> proxy_push_add(StreamManager& sm, const HttpRequest& req);
HttpResponse proxy_pull_update(StreamManager& sm, const HttpRequest& req);
HttpResponse proxy_push_update(StreamManager& sm, const HttpRequest& req);
Task<HttpResponse> proxy_pull_remove(StreamManager& sm, std::string tail);
Task<HttpResponse> proxy_push_remove(StreamManager& sm, std::string tail);

Task<HttpResponse> pull_proxy_add(StreamManager& sm, const HttpRequest& req);
Task<HttpResponse> push_proxy_add(StreamManager& sm, const HttpRequest& req);
HttpResponse pull_proxy_update(StreamManager& sm, const HttpRequest& req, std::string tail);
HttpResponse push_proxy_update(StreamManager& sm, const HttpRequest& req, std::string tail);
Task<HttpResponse> pull_proxy_delete(StreamManager& sm, std::string tail);
Task<HttpResponse> push_proxy_delete(StreamManager& sm, std::string tail);
Task<HttpResponse> pull_proxy_start(StreamManager& sm, std::string tail);
Task<HttpResponse> pull_proxy_stop(StreamManager& sm, std::string tail);
Task<HttpResponse> push_proxy_start(StreamManager& sm, std::string tail);
Task<HttpResponse> push_proxy_stop(StreamManager& sm, std::string tail);

}  // namespace ostrivel::api
