#pragma once
// Internal pieces of the connection handler, shared by the server's own .cpp files only
// (pulls in Boost.Beast).
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/http/request.hpp"
#include "sdk/http/response.hpp"
#include "sdk/http/websocket.hpp"
#include "sdk/network/accept_loop.hpp"

namespace ostrivel::http {

class HttpServer;
class ServeLoops;

using Stream = boost::beast::tcp_stream;

namespace detail {

// Writes every byte, bounded by the server's write time-out; an error text or success.
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream, std::string data,
                                                            std::chrono::seconds timeout);

}  // namespace detail

class ConnSocket;

// The requests of one connection, one after another while the client keeps it (bounded by the
// idle time-out and the request count), until a reply ends it or a stream takes it over.
// `place`: the connection's place at the door, which a live player that takes the connection over
// marks by what its peer takes.
boost::asio::awaitable<Result<void, std::string>> handle_http_connection(
    ConnSocket conn, sdk::http::SocketAddr peer, std::shared_ptr<HttpServer> server,
    sdk::network::ConnectionGate::FirstMessage place = {});

// The upgraded connection: handshake from the bytes already read, the two queues and pumps, the
// handler. A handler that frames its own messages runs on the loop `loops` gives live players
// (where the connection is when there are none). A peer of a queued handler that has said nothing
// for `ping_after` is pinged and closed when still silent as long after (0: never).
boost::asio::awaitable<Result<void, std::string>> serve_websocket(
    Stream stream, std::string request_bytes, std::string sub_path, std::optional<std::string> query,
    sdk::http::HeaderMap headers, std::shared_ptr<sdk::http::WebSocketHandler> handler,
    std::shared_ptr<ServeLoops> loops = nullptr, std::chrono::seconds ping_after = std::chrono::seconds(20),
    sdk::http::SocketAddr peer = {}, sdk::network::ConnectionGate::FirstMessage place = {});

// The response head of an HTTP-FLV session.
std::string flv_response_head(bool cors, std::string_view origin);

// HTTP-FLV playback of one stream; an error text for the debug log.
// `place` is held by what the player's peer takes (see fanout::FanoutMember::behind).
boost::asio::awaitable<Result<void, std::string>> run_flv_session(Stream& stream, std::shared_ptr<HttpServer> server,
                                                                  std::string stream_path,
                                                                  sdk::network::ConnectionGate::FirstMessage place = {});

// The event streams; `std::nullopt` when the path is none of them.
enum class SseRoute { Summary, VideoTrack, AudioTrack, TestCases };
std::optional<SseRoute> match_sse_route(std::string_view path);
// `place`: the connection's place at the door, held by what the stream's client takes at a fair
// rate (see ConnectionGate::Pace), so that a stream of a line now and then may give way.
boost::asio::awaitable<Result<void, std::string>> run_sse(Stream& stream, std::shared_ptr<HttpServer> server,
                                                          SseRoute route, std::string path,
                                                          std::optional<std::string> query,
                                                          sdk::network::ConnectionGate::FirstMessage place = {});

}  // namespace ostrivel::http
