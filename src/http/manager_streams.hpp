#pragma once
// The HTTP server's view of the stream manager: stream look-ups, play authentication (the signed-URL
// check every playback protocol runs), "http-flv" subscriptions and ring-buffer listings.
#include <memory>

namespace ostrivel::manager::stream {
class StreamManager;
}

namespace ostrivel::http {

class HttpStreamServices;

std::shared_ptr<HttpStreamServices> make_manager_stream_services(
    std::shared_ptr<manager::stream::StreamManager> manager);

}  // namespace ostrivel::http
