#pragma once
// The interface every plugin implements. The core creates plugins through the built-in registry
// and drives them only through these operations:
//   set_engine_context -> init -> (if enabled) set_work -> start -> routes/register_http_handlers
//   ... -> stop (for a plugin whose state is Running).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/http/method.hpp"

namespace ostrivel::codec {
class MediaError;
}
namespace ostrivel::config {
class ConfigLoader;
}
namespace ostrivel::async {
class CancellationToken;
}
namespace ostrivel::sdk::http {
class HttpRegistrar;
}

namespace ostrivel::sdk {

class StreamManager;
class WorkHandle;

using PluginResult = Result<void, codec::MediaError>;

// Constants of a plugin; the texts live as long as the program.
struct PluginMetadata {
  std::string_view name;         // equals Plugin::name(); key of plugin table, config section, HTTP prefix
  std::string_view version;      // "1.0.0"
  std::string_view description;  // one line for the management interfaces
  std::string_view author;
};

enum class PluginState : std::uint32_t {
  Created = 0,      // constructed, not yet initialised
  Initialized = 1,  // init succeeded with the plugin enabled
  Running = 2,      // start succeeded
  Stopped = 3,      // stop completed
  Disabled = 4,     // init found the plugin's own configuration switched off
  Failed = 5,
};
std::string_view to_string(PluginState s);

// One HTTP route of a plugin, registered under the plugin's prefix.
struct PluginRoute {
  std::string path;  // below the plugin's prefix, no leading "/": "metrics", "metrics/{room_id}"
  std::shared_ptr<http::PluginHttpHandler> handler;
  http::HttpMethod method = http::HttpMethod::Get;
  // The handler takes every method of its path and answers what it does not serve itself
  // (`method` is then only what the start-up log shows); otherwise others get 405.
  bool any_method = false;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual PluginMetadata metadata() const = 0;
  virtual std::string_view name() const = 0;
  virtual PluginState state() const = 0;
  // Whether the plugin itself considers itself enabled (apart from the configuration switches).
  virtual bool is_enabled() const { return true; }
  // May explain a false is_enabled().
  virtual std::optional<std::string> disabled_reason() const { return std::nullopt; }

  // Keeps the stream manager; reads the plugin's configuration through `config` by its name
  // (get_plugin_config_json), falling back to built-in defaults. State becomes Initialized (or Disabled).
  virtual boost::asio::awaitable<PluginResult> init(std::shared_ptr<StreamManager> stream_manager,
                                                    std::shared_ptr<::ostrivel::config::ConfigLoader> config) = 0;
  // The token is the plugin's own child of the loader's token; listeners and loops end when it fires.
  virtual boost::asio::awaitable<PluginResult> start(async::CancellationToken token) = 0;
  virtual boost::asio::awaitable<PluginResult> stop() = 0;

  // A changed configuration (a JSON object) for a running plugin. Default: success, nothing changes.
  virtual PluginResult on_config_update(const nlohmann::json& config);
  // Whether on_config_update really applies changes while the plugin runs. Default: no.
  virtual bool applies_config_at_runtime() const { return false; }
  // The plugin's node in the task tree, before start. Default: dropped.
  virtual void set_work(std::shared_ptr<WorkHandle> work);
  // Shared services, before init. Default: dropped.
  virtual void set_engine_context(EngineContext context);
  // Routes registered under the plugin's prefix. Default: none.
  virtual std::vector<PluginRoute> routes() { return {}; }
  // Called for every enabled plugin after its routes were registered. Default: nothing registered.
  virtual void register_http_handlers(std::shared_ptr<http::HttpRegistrar> server);

 protected:
  Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
};

// Reaching a concrete plugin type from the interface (the core's down-cast).
template <typename T>
T* plugin_cast(Plugin* p) {
  return dynamic_cast<T*>(p);
}
template <typename T>
const T* plugin_cast(const Plugin* p) {
  return dynamic_cast<const T*>(p);
}

}  // namespace ostrivel::sdk
