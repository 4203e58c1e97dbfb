#pragma once
// The one HTTP server object: listen address, CORS settings, the stream services, the summary cache
// and the two handler registries (HTTP handlers by path prefix, WebSocket handlers by first segment).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log_repeats.hpp"
#include "http/config.hpp"
#include "http/server/body_budget.hpp"
#include "http/server/event_streams.hpp"
#include "http/prepared_reply.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/http/registrar.hpp"
#include "sdk/http/websocket.hpp"

namespace ostrivel::http {

class HttpStreamServices;
class SummaryCache;
class ServeLoops;

using HttpHandler = sdk::http::PluginHttpHandler;
using WebSocketHandler = sdk::http::WebSocketHandler;

struct HandlerMatch {
  std::string prefix;
  std::shared_ptr<HttpHandler> handler;
  std::string sub_path;
  // The handler's fixed replies, when it has any (valid while `handler` is held).
  const PreparedReplies* prepared = nullptr;
};

// A route as the server's routes hold it, valid until the calling thread's next look-up (the
// request path of a connection, routed without copying the match).
struct RouteHit {
  const std::shared_ptr<sdk::http::PluginHttpHandler>* handler = nullptr;
  std::string_view prefix;
  // A view of the looked-up path, or "/".
  std::string_view sub_path;
  const PreparedReplies* prepared = nullptr;
  explicit operator bool() const { return handler != nullptr; }
};

struct WebSocketMatch {
  std::shared_ptr<WebSocketHandler> handler;
  std::string sub_path;
};

class HttpServer final : public sdk::http::HttpRegistrar, public std::enable_shared_from_this<HttpServer> {
 public:
  // Never fails: an address that cannot be used is reported when the accept loop binds it.
  static std::shared_ptr<HttpServer> create(HttpServerSettings settings, std::shared_ptr<HttpStreamServices> streams);
  ~HttpServer() override;

  // The resolved listen address, or the reason it cannot be used.
  const Result<boost::asio::ip::tcp::endpoint, std::string>& addr() const { return addr_; }
  // The address as configured (":port" completed), for log lines.
  std::string addr_text() const;
  bool cors() const { return settings_.cors; }
  const std::vector<std::string>& cors_origins() const { return settings_.cors_origins; }
  // First configured origin, "*" when none is configured.
  std::string cors_origin() const;
  // The CORS headers of `cors_origin()` as header lines ("Name: value\r\n" each), made once;
  // with a configured origin, `Vary: Origin` among them.
  const std::string& cors_header_lines() const { return cors_lines_; }
  const HttpServerSettings& settings() const { return settings_; }
  const std::shared_ptr<HttpStreamServices>& streams() const { return streams_; }
  const std::shared_ptr<SummaryCache>& summary_cache() const { return summary_cache_; }
  const std::shared_ptr<EventStreamSlots>& event_streams() const { return event_streams_; }
  const std::shared_ptr<BodyBudget>& body_budget() const { return body_budget_; }
  // Unique among the servers of the process (never reused), for caches kept across servers.
  std::uint64_t serial() const { return serial_; }

  // Core registration; logs "Registering HTTP handler for /{}".
  void register_handler(std::string prefix, std::shared_ptr<HttpHandler> handler) override;
  void register_plugin_handler(std::string prefix, std::shared_ptr<HttpHandler> handler);
  void unregister_handler(std::string prefix) override;
  void register_websocket_handler(std::string path, std::shared_ptr<WebSocketHandler> handler) override;

  // The handler of a request path (and method: a handler may pass a request on).
  std::optional<HandlerMatch> find_handler(std::string_view path, std::string_view method = {}) const;
  // The same without copies: see RouteHit.
  RouteHit match_route(std::string_view path, std::string_view method = {}) const;
  std::optional<WebSocketMatch> find_websocket_handler(std::string_view path) const;
  // The handler registered under exactly this prefix.
  std::shared_ptr<HttpHandler> handler_for_prefix(std::string_view prefix) const;
  std::vector<std::string> prefixes() const;

  // A place among the long-lived replies (upgraded WebSockets and event streams, see
  // `websocket_cap`), held while the connection lives: the connection's place at the door (`at`)
  // is counted among them, and past the bound it comes from the address holding the most of
  // them (see ConnectionGate::FirstMessage::hold_long); none when none gives way (that refusal is
  // logged once, then counted). `upgrade`: a WebSocket (counted in `open_websockets`), otherwise
  // an event stream.
  class WebSocketPlace {
   public:
    explicit WebSocketPlace(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
      if (open_) open_->fetch_add(1, std::memory_order_relaxed);
    }
    WebSocketPlace(WebSocketPlace&& o) noexcept = default;
    WebSocketPlace& operator=(WebSocketPlace&&) = delete;
    ~WebSocketPlace() {
      if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
  };
  std::optional<WebSocketPlace> take_long_lived_place(std::string_view peer,
                                                     const sdk::network::ConnectionGate::FirstMessage& at,
                                                     bool upgrade = true);
  std::size_t open_websockets() const { return websockets_->load(std::memory_order_relaxed); }

  // The event loops that serve this server's connections, made on first use with
  // `settings().threads` loops and kept for the server's life.
  std::shared_ptr<ServeLoops> serve_loops();
  // Those loops once made; nullptr while none are (connections served elsewhere).
  std::shared_ptr<ServeLoops> made_serve_loops();

 private:
  HttpServer(HttpServerSettings settings, std::shared_ptr<HttpStreamServices> streams);
  void insert_handler(std::string prefix, std::shared_ptr<HttpHandler> handler);

  // Looks up a std::string key by a std::string_view.
  struct SegmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::string prefix;
    std::shared_ptr<HttpHandler> handler;
    const PreparedReplies* prepared = nullptr;
  };
  // Both registries as one immutable value. A change builds a new one under `write_mu_` and
  // publishes it; readers keep a per-thread copy of the current one and take the lock only when
  // the generation moved, so the request path reads the routes without a lock.
  struct Routes {
    std::uint64_t generation = 0;
    std::vector<Entry> handlers;
    // The places in `handlers` (longest prefix first) of the prefixes that begin with each first
    // path segment: only those can match a path that begins with it.
    std::unordered_map<std::string, std::vector<std::size_t>, SegmentHash, std::equal_to<>> by_segment;
    std::unordered_map<std::string, std::shared_ptr<WebSocketHandler>> websocket_handlers;
  };
  // The calling thread's copy of the current routes, valid until its next call.
  const Routes& routes() const;
  // Copies the current routes, lets `change` edit the copy and publishes it.
  template <typename F>
  void update_routes(F&& change);

  HttpServerSettings settings_;
  std::uint64_t serial_;
  std::string cors_lines_;
  Result<boost::asio::ip::tcp::endpoint, std::string> addr_;
  std::shared_ptr<HttpStreamServices> streams_;
  std::shared_ptr<SummaryCache> summary_cache_;
  std::shared_ptr<EventStreamSlots> event_streams_ = EventStreamSlots::create();
  std::shared_ptr<BodyBudget> body_budget_ = BodyBudget::for_largest_body(settings_.max_body_bytes);
  mutable std::mutex write_mu_;
  std::shared_ptr<const Routes> routes_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex loops_mu_;
  std::shared_ptr<ServeLoops> loops_;
  std::shared_ptr<std::atomic<std::size_t>> websockets_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex refusal_mu_;
  RepeatLog websocket_refusals_;
};

}  // namespace ostrivel::http
