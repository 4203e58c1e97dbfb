#pragma once
// The passes start-up runs over the plugin table: initialisation, the enabled report, start,
// HTTP routes, the status line, and the stop-all of the shutdown.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/http/guard.hpp"
#include "sdk/http/method.hpp"
#include "sdk/services/live_pull.hpp"
#include "sdk/services/secret_sealer.hpp"

namespace ostrivel::config {
class EnvSource;
}
namespace ostrivel::db {
class DbPool;
}
namespace ostrivel::sdk {
class StreamPublishService;
class WorkHandle;
class EngineContext;
struct PluginRoute;
namespace http {
class HttpRegistrar;
class PluginHttpHandler;
}  // namespace http
}  // namespace ostrivel::sdk
namespace ostrivel::manager::plugin {
class PluginLoader;
}

namespace ostrivel::main_app {

struct PluginPassServices {
  // Where <NAME>_ENABLE is read; the process environment when null.
  std::shared_ptr<const config::EnvSource> env;
  // The stream service of each plugin's engine context.
  std::function<std::shared_ptr<sdk::StreamPublishService>()> stream_service;
  // A started task-tree node named after the plugin (may give null).
  std::function<std::shared_ptr<sdk::WorkHandle>(const std::string& name)> new_work;
  std::shared_ptr<db::DbPool> db_pool;
  // The guard of every acting route; the loopback rule when null.
  std::shared_ptr<const sdk::http::AccessGuard> access_guard;
  // The pull proxies of the live plugin's robots.
  std::shared_ptr<sdk::LiveAuxService> live_pull;
  // Seals the secrets plugins keep in their own rows; none without the configuration store's key.
  std::shared_ptr<sdk::SecretSealer> sealer;
  // When a failed start (its own text given) is the refusal of the plugin's configuration in
  // force: the refusal with the layer that holds it and the way out, for the failed start's line.
  // None: the start's own text stands.
  std::function<std::optional<std::string>(const std::string& plugin, const std::string& start_text)> config_fault;
};

// "<NAME>_ENABLE" with the name in upper case; true when it holds "false" (any case) or "0".
bool disabled_by_env(const config::EnvSource& env, const std::string& plugin, std::string& variable);

// Fails with the debug form of the failure ("PluginLoad(\"StreamManager not set\")") when the
// loader lacks its stream manager or configuration; single plugin failures only disable that plugin.
boost::asio::awaitable<std::optional<std::string>> init_plugins(manager::plugin::PluginLoader& loader,
                                                                PluginPassServices services);

// "Enabled plugins: [...]" and one "Plugin '{}' disabled: {}" per disabled plugin.
void report_enabled_plugins(const manager::plugin::PluginLoader& loader);

struct StartFailure {
  std::string plugin;
  std::string error;
};
// Starts the enabled plugins one by one. The first that fails (a listener that cannot bind
// included) is logged as an ERROR naming it and its cause, and the pass stops there: no later
// plugin is started and none is stopped. The caller ends the process on it.
boost::asio::awaitable<std::optional<StartFailure>> start_plugins(manager::plugin::PluginLoader& loader,
                                                                  PluginPassServices services);

// Where the route pass puts a route handler (the HTTP server's register_plugin_handler).
using RouteSink = std::function<void(const std::string& full_path, std::shared_ptr<sdk::http::PluginHttpHandler>)>;

// "flv" + "/api/list" -> "flv/api/list"; "/" or "" -> the prefix alone.
std::string plugin_route_path(const std::string& prefix, const std::string& route_path);

// One handler for every route of a path: it answers each registered method with that route's
// handler and every other method with 405.
std::shared_ptr<sdk::http::PluginHttpHandler> make_method_router(
    std::vector<std::pair<sdk::http::HttpMethod, std::shared_ptr<sdk::http::PluginHttpHandler>>> routes);

void register_plugin_routes(manager::plugin::PluginLoader& loader, const RouteSink& sink,
                            const std::shared_ptr<sdk::http::HttpRegistrar>& registrar);

// "Plugins off for an error: 'rtmp' (<why>), ...": every plugin its initialisation kept off or
// whose task has failed, each with the first phrase of its reason; none when there is none.
std::optional<std::string> plugins_off_for_errors(const manager::plugin::PluginLoader& loader);

// "Plugin status: {} total, {} running, {} disabled".
void log_plugin_status(const manager::plugin::PluginLoader& loader);

// Cancels the loader's token, then stops each running plugin in turn ("Stopping plugin: {}";
// a failure is logged and the next one is stopped).
boost::asio::awaitable<void> stop_all_plugins(manager::plugin::PluginLoader& loader);

}  // namespace ostrivel::main_app
