#pragma once
// The registration interface of the HTTP server as plugins see it.
#include <memory>
#include <string>

namespace ostrivel::sdk::http {

class PluginHttpHandler;
class WebSocketHandler;

class HttpRegistrar {
 public:
  virtual ~HttpRegistrar() = default;
  // Requests whose path is "/" + prefix (or below it) reach the handler; replaces an earlier handler
  // of the same prefix. Logs "Registering HTTP handler for /{}".
  virtual void register_handler(std::string prefix, std::shared_ptr<PluginHttpHandler> handler) = 0;
  // Logs "Unregistering HTTP handler for /{}".
  virtual void unregister_handler(std::string prefix) = 0;
  // WebSocket upgrades whose first path segment equals `path`. Logs "Registering WebSocket handler for /{}".
  virtual void register_websocket_handler(std::string path, std::shared_ptr<WebSocketHandler> handler) = 0;
};

}  // namespace ostrivel::sdk::http
