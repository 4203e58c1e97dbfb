#include "http/server/http_server.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "http/handlers/system.hpp"

namespace ostrivel::http {

namespace {
const Logger log{"ostrivel::http::server"};
}

std::shared_ptr<HttpServer> HttpServer::create(HttpServerSettings settings,
                                               std::shared_ptr<HttpStreamServices> streams) {
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(settings), std::move(streams)));
}

HttpServer::HttpServer(HttpServerSettings settings, std::shared_ptr<HttpStreamServices> streams)
    : settings_(std::move(settings)),
      addr_(resolve_http_listen_addr(settings_.listen_addr)),
      streams_(std::move(streams)),
      summary_cache_(std::make_shared<SummaryCache>()) {}

HttpServer::~HttpServer() = default;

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

void HttpServer::insert_handler(std::string prefix, std::shared_ptr<HttpHandler> handler) {
  std::shared_ptr<HttpHandler> released;  // released after the lock
  {
    std::unique_lock lock(handlers_mu_);
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Entry& e) { return e.prefix == prefix; });
    if (it != handlers_.end()) {
      released = std::move(it->handler);
      handlers_.erase(it);
    }
    handlers_.push_back(Entry{std::move(prefix), std::move(handler)});
    std::stable_sort(handlers_.begin(), handlers_.end(),
                     [](const Entry& a, const Entry& b) { return a.prefix.size() > b.prefix.size(); });
  }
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
  std::vector<Entry> removed;
  std::unique_lock lock(handlers_mu_);
  auto it = std::stable_partition(handlers_.begin(), handlers_.end(),
                                  [&](const Entry& e) { return e.prefix != prefix; });
  std::move(it, handlers_.end(), std::back_inserter(removed));
  handlers_.erase(it, handlers_.end());
}

void HttpServer::register_websocket_handler(std::string path, std::shared_ptr<WebSocketHandler> handler) {
  log.info("Registering WebSocket handler for /{}", path);
  std::shared_ptr<WebSocketHandler> released;
  std::unique_lock lock(ws_mu_);
  auto& slot = websocket_handlers_[path];
  released = std::move(slot);
  slot = std::move(handler);
}

std::optional<HandlerMatch> HttpServer::find_handler(std::string_view path) const {
  std::string_view key = path;
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  HandlerMatch match;
  {
    std::shared_lock lock(handlers_mu_);
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Entry& e) {
      return key.starts_with(e.prefix) && (key.size() == e.prefix.size() || key[e.prefix.size()] == '/');
    });
    if (it == handlers_.end()) return std::nullopt;
    match.prefix = it->prefix;
    match.handler = it->handler;
  }
  std::string sub = "/";
  if (key.size() > match.prefix.size()) sub.append(key.substr(match.prefix.size() + 1));
  while (!sub.empty() && sub.back() == '/') sub.pop_back();
  if (sub.empty()) sub = "/";
  match.sub_path = std::move(sub);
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
  std::shared_lock lock(ws_mu_);
  auto it = websocket_handlers_.find(key);
  if (it == websocket_handlers_.end()) return std::nullopt;
  return WebSocketMatch{it->second, std::move(sub)};
}

std::shared_ptr<HttpHandler> HttpServer::handler_for_prefix(std::string_view prefix) const {
  std::shared_lock lock(handlers_mu_);
  for (const auto& e : handlers_)
    if (e.prefix == prefix) return e.handler;
  return nullptr;
}

std::vector<std::string> HttpServer::prefixes() const {
  std::shared_lock lock(handlers_mu_);
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& e : handlers_) out.push_back(e.prefix);
  return out;
}

}  // namespace ostrivel::http
