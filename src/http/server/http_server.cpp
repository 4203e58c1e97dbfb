#include "http/server/http_server.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "http/handlers/system.hpp"
#include "http/server/serve_loops.hpp"
#include "sdk/http/ws_stream.hpp"

namespace ostrivel::http {

namespace {
const Logger log{"ostrivel::http::server"};
}

std::shared_ptr<HttpServer> HttpServer::create(HttpServerSettings settings,
                                               std::shared_ptr<HttpStreamServices> streams) {
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(settings), std::move(streams)));
}

namespace {
std::atomic<std::uint64_t> g_serial{0};
}  // namespace

HttpServer::HttpServer(HttpServerSettings settings, std::shared_ptr<HttpStreamServices> streams)
    : settings_(std::move(settings)),
      serial_(g_serial.fetch_add(1, std::memory_order_relaxed) + 1),
      addr_(resolve_http_listen_addr(settings_.listen_addr)),
      streams_(std::move(streams)),
      summary_cache_(std::make_shared<SummaryCache>()),
      routes_(std::make_shared<const Routes>()) {
  sdk::http::HttpResponse with;
  with.with_cors(cors_origin());
  for (const auto& [name, value] : with.headers) cors_lines_ += name + ": " + value + "\r\n";
  // A configured origin is named to one origin and not another (the guarded routes answer it
  // only to those listed): a cache keeps a reply per Origin, so that no page is served another's.
  if (cors_origin() != "*") cors_lines_ += "Vary: Origin\r\n";
}

HttpServer::~HttpServer() = default;

std::optional<HttpServer::WebSocketPlace> HttpServer::take_long_lived_place(
    std::string_view peer, const sdk::network::ConnectionGate::FirstMessage& at, bool upgrade) {
  const std::size_t cap = websocket_cap(settings_);
  if (at.hold_long(cap)) {
    if (upgrade) return WebSocketPlace(websockets_);
    return WebSocketPlace(nullptr);
  }
  std::lock_guard lock(refusal_mu_);
  if (upgrade) websocket_refusals_.warn(log, "WebSocket limit of {} reached, refusing the upgrade from {}", cap, peer);
  else websocket_refusals_.warn(log, "Long-lived reply limit of {} reached, refusing the event stream from {}", cap, peer);
  return std::nullopt;
}

std::string HttpServer::addr_text() const {
  if (addr_) {
    const auto& ep = *addr_;
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  std::string text = settings_.listen_addr;
  if (!text.empty() && text.front() == ':') text = "0.0.0.0" + text;
  return text;
}

std::string HttpServer::cors_origin() const {
  return settings_.cors_origins.empty() ? std::string("*") : settings_.cors_origins.front();
}

namespace {

// Generations are unique across every server of the process, so a per-thread copy of one
// server's routes can never pass for another's.
std::atomic<std::uint64_t> g_generation{0};

struct RoutesCache {
  std::uint64_t generation = 0;
  std::shared_ptr<const void> routes;
};
thread_local RoutesCache t_routes;

}  // namespace

const HttpServer::Routes& HttpServer::routes() const {
  const auto current = generation_.load(std::memory_order_acquire);
  auto& cache = t_routes;
  if (!cache.routes || cache.generation != current) {
    std::shared_ptr<const Routes> fresh;
    {
      std::lock_guard lock(write_mu_);
      fresh = routes_;
    }
    // A thread's copy is replaced at its next look-up; a replaced handler lives until then, and
    // callers copy out the handler they use before anything else can look up.
    cache.generation = fresh->generation;
    cache.routes = std::move(fresh);
  }
  return *static_cast<const Routes*>(cache.routes.get());
}

namespace {
// A path's first segment (all of it when it has no slash), the key `by_segment` lists it under.
std::string_view first_segment(std::string_view key) { return key.substr(0, key.find('/')); }
}  // namespace

template <typename F>
void HttpServer::update_routes(F&& change) {
  std::shared_ptr<const Routes> released;  // the old value is released after the lock
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Routes>(*routes_);
  change(*next);
  // A prefix matches a path only when the path goes on after it with a slash or ends there, so
  // the path begins with the prefix's first segment and nothing more before its first slash.
  next->by_segment.clear();
  for (std::size_t i = 0; i < next->handlers.size(); ++i)
    next->by_segment[std::string(first_segment(next->handlers[i].prefix))].push_back(i);
  next->generation = g_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  released = std::exchange(routes_, std::move(next));
  generation_.store(routes_->generation, std::memory_order_release);
}

void HttpServer::insert_handler(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  update_routes([&](Routes& r) {
    auto& list = r.handlers;
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.prefix == prefix; });
    if (it != list.end()) list.erase(it);
    const auto* prepared = dynamic_cast<const PreparedReplies*>(handler.get());
    list.push_back(Entry{std::move(prefix), std::move(handler), prepared});
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.prefix.size() > b.prefix.size(); });
  });
}

void HttpServer::register_handler(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  log.info("Registering HTTP handler for /{}", prefix);
  insert_handler(std::move(prefix), std::move(handler));
}

void HttpServer::register_plugin_handler(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  log.info("Registering HTTP handler for /{}", prefix);
  insert_handler(std::move(prefix), std::move(handler));
}

void HttpServer::unregister_handler(std::string prefix) {
  log.info("Unregistering HTTP handler for /{}", prefix);
  update_routes([&](Routes& r) {
    std::erase_if(r.handlers, [&](const Entry& e) { return e.prefix == prefix; });
  });
}

void HttpServer::register_websocket_handler(std::string path, std::shared_ptr<WebSocketHandler> handler) {
  log.info("Registering WebSocket handler for /{}", path);
  if (auto* own = dynamic_cast<sdk::http::WebSocketStreamHandler*>(handler.get()))
    own->keep_quiet_bound(settings_.websocket_ping_after);
  update_routes([&](Routes& r) { r.websocket_handlers[path] = std::move(handler); });
}

RouteHit HttpServer::match_route(std::string_view path, std::string_view method) const {
  std::string_view key = path;
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  // Longest prefix first; a handler that does not serve the request passes it on.
  const auto& r = routes();
  const auto candidates = r.by_segment.find(first_segment(key));
  if (candidates == r.by_segment.end()) return {};
  for (const std::size_t i : candidates->second) {
    const auto& e = r.handlers[i];
    if (!key.starts_with(e.prefix) || (key.size() != e.prefix.size() && key[e.prefix.size()] != '/')) continue;
    // "/" and the rest after the prefix without its trailing slashes: the slash before the rest
    // is the path's own, so the sub-path is a view of the path.
    std::string_view sub = "/";
    if (key.size() > e.prefix.size()) {
      std::string_view rest = key.substr(e.prefix.size() + 1);
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (!rest.empty()) sub = key.substr(e.prefix.size(), rest.size() + 1);
    }
    if (!e.handler->serves(method, sub)) continue;
    return RouteHit{&e.handler, e.prefix, sub, e.prepared};
  }
  return {};
}

std::optional<HandlerMatch> HttpServer::find_handler(std::string_view path, std::string_view method) const {
  const RouteHit hit = match_route(path, method);
  if (!hit) return std::nullopt;
  HandlerMatch match;
  match.prefix = std::string(hit.prefix);
  match.handler = *hit.handler;
  match.sub_path = std::string(hit.sub_path);
  match.prepared = hit.prepared;
  return match;
}

std::optional<WebSocketMatch> HttpServer::find_websocket_handler(std::string_view path) const {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string key;
  std::string sub = "/";
  auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    key = std::string(rest.substr(0, slash));
    sub.append(rest.substr(slash + 1));
  } else {
    key = std::string(rest);
  }
  const auto& r = routes();
  auto it = r.websocket_handlers.find(key);
  if (it == r.websocket_handlers.end()) return std::nullopt;
  return WebSocketMatch{it->second, std::move(sub)};
}

std::shared_ptr<HttpHandler> HttpServer::handler_for_prefix(std::string_view prefix) const {
  for (const auto& e : routes().handlers)
    if (e.prefix == prefix) return e.handler;
  return nullptr;
}

std::vector<std::string> HttpServer::prefixes() const {
  const auto& r = routes();
  std::vector<std::string> out;
  out.reserve(r.handlers.size());
  for (const auto& e : r.handlers) out.push_back(e.prefix);
  return out;
}

std::shared_ptr<ServeLoops> HttpServer::serve_loops() {
  std::lock_guard lock(loops_mu_);
  if (!loops_) loops_ = std::make_shared<ServeLoops>(serve_loop_count(settings_.threads));
  return loops_;
}

std::shared_ptr<ServeLoops> HttpServer::made_serve_loops() {
  std::lock_guard lock(loops_mu_);
  return loops_;
}

}  // namespace ostrivel::http
