#pragma once
// The HTTP-to-gRPC bridge: management API paths that nothing else answers become unary calls of
// "global.api" on the server's own gRPC service, over its in-process channel (no socket, no place
// at the gRPC door), and the replies go back as JSON carrying the reply's own code and message.
//
// Matching runs in three stages: exact GET paths, then path prefixes for any method, then
// POST commands. A request that no stage matches is not handled (std::nullopt), and the caller
// answers it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "sdk/http/guard.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/http/response.hpp"

namespace ostrivel::grpc::http_grpc_bridge {

struct BridgeOptions {
  // The deadline of each call, so that a stuck service cannot hold requests and connections.
  std::chrono::milliseconds call_timeout{10000};
};

// The deadline from OSTRIVEL_GRPC_BRIDGE_TIMEOUT_MS (milliseconds, > 0), else 10 s.
BridgeOptions bridge_options_from_env();

struct BridgeInput {
  std::string grpc_address;  // "host:port" of the gRPC listener
  std::string method;        // as received, case kept
  std::string path;          // below "/api", without the query
  std::optional<std::string> query;
  std::string body;
  // The caller's "Authorization" header, passed on as the call's metadata: with the login on,
  // the service asks it of every caller, the bridge included.
  std::string authorization;
};

// Connects, matches and answers one request; nothing when it is not handled (and when no
// connection could be made, which logs one warning).
boost::asio::awaitable<std::optional<sdk::http::HttpResponse>> bridge_request(BridgeInput in,
                                                                              BridgeOptions options = {});

// Who may use the bridge when it stands alone under "/api" (no management API in front of it):
// the server's one guard, its act rule for anything but GET and HEAD, its read rule otherwise.
struct BridgeAccess {
  std::shared_ptr<const sdk::http::AccessGuard> guard;
};
// The request's "Authorization" header value; empty when absent.
std::string authorization_of(const sdk::http::HttpRequest& request);
// The refusal for a request that may not pass; nothing when it may.
std::optional<sdk::http::HttpResponse> check_bridge_access(const BridgeAccess& access,
                                                           const sdk::http::HttpRequest& request);

// A handler for the "api" prefix: the access rule, then the bridge, answering 404 "API
// endpoint not found" as plain text for what it does not handle.
std::shared_ptr<sdk::http::PluginHttpHandler> make_bridge_handler(std::string grpc_address, BridgeOptions options,
                                                                  BridgeAccess access);

// ---- the shared helpers of the routes --------------------------------------------------

using QueryMap = std::unordered_map<std::string, std::string>;
// Pairs split at "&", each at its first "="; raw bytes, no decoding; the last key wins.
QueryMap parse_query_map(const std::optional<std::string>& query);
// An optional sign and decimal digits in the 32-bit signed range; nothing otherwise.
std::optional<std::int32_t> parse_query_int(const std::string* value);
// Percent escapes decoded when the result is UTF-8; otherwise the text unchanged.
std::string decode_path_param(std::string_view raw);
// An optional "+" and decimal digits fitting 64 bits; 0 for anything else.
std::uint64_t parse_task_id(std::string_view raw);
// The body as one JSON value nested at most 127 levels; null when it does not parse.
nlohmann::json parse_json_body(std::string_view body);

sdk::http::HttpResponse grpc_status_to_json_error(int code, std::string_view message);
sdk::http::HttpResponse json_error_running_proxy();
sdk::http::HttpResponse json_error_not_found(std::string_view message);
sdk::http::HttpResponse json_error_bad_request(std::string_view message);
sdk::http::HttpResponse json_error_internal(std::string_view message);

}  // namespace ostrivel::grpc::http_grpc_bridge
