#pragma once
// The HTTP-FLV pull client: one GET of a remote FLV stream per run, republished locally.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "flv/error.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv {

using ostrivel::Err;
using ostrivel::Result;

struct FlvUrl {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 80;
  std::string target;       // path and query: "/live/a.flv?a=1"
  std::string host_header;  // the host, with the port when it is not the scheme's default
};
// http:// and https:// URLs; anything else is refused ("Invalid URL: ...", "Missing host").
Result<FlvUrl, FlvError> parse_flv_url(const std::string& url);

// A remote peer may not make the client hold more than these in memory.
struct FlvPullLimits {
  std::size_t max_header_line = 8192;
  std::size_t max_header_lines = 100;
  std::size_t max_chunk = 16 * 1024 * 1024;
};

// The configuration record of one HTTP-FLV puller.
struct FlvPuller {
  std::string url;
  std::string user_agent = "Ostrivel FLV Client";
  std::chrono::milliseconds timeout{10000};  // connect (with name resolution and TLS) and response header
  // Kept for the callers that reconnect; a run makes exactly one connection.
  std::chrono::milliseconds reconnect_delay{5000};
  std::uint32_t max_reconnect_attempts = 0;
  std::string stream_path;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  ostrivel::async::CancellationToken cancel;
  FlvPullLimits limits;
};

std::string build_flv_request(const FlvUrl& url, const std::string& user_agent);

// One run: connect, request, read the response header, publish, republish the body's tags until
// the body ends, the connection closes or the token fires (all successes), then unpublish.
boost::asio::awaitable<Result<void, FlvError>> flv_pull_loop(const FlvPuller& puller);

}  // namespace plugin_flv
