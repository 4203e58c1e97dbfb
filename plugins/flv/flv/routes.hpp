#pragma once
// The "/flv" routes: the endpoint list, stream-path requests that did not become an HTTP-FLV
// session, and the recording API.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "flv/recording.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/guard.hpp"
#include "sdk/http/response.hpp"
#include "sdk/services/stream_manager.hpp"

namespace plugin_flv {

struct FlvHttpState {
  std::vector<std::string> cors_origins{"*"};
  std::shared_ptr<Recordings> recordings;
  std::shared_ptr<ostrivel::sdk::StreamManager> stream_manager;
  bool enable_cors = true;
  // How long a stop waits for the file to be closed.
  std::chrono::milliseconds stop_wait{10000};
  // The server's guard, asked by the recording routes that act.
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard;
};

// `request.path` is the path below "/flv" as the HTTP server hands it ("/", "/record/list").
boost::asio::awaitable<ostrivel::sdk::http::HttpResponse> flv_routes(std::shared_ptr<FlvHttpState> state,
                                                                     ostrivel::sdk::http::HttpRequest request);

}  // namespace plugin_flv
