#pragma once
// The configuration store at start-up: the encryptor, the repository, the item service and the
// hot-reload manager attached to the unified configuration; the change applier that hands a change
// to the plugin's handler and reports the outcome; and the configuration API.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>

#include "config/unified.hpp"
#include "config_store/update.hpp"
#include "db/pool.hpp"
#include "sdk/http/guard.hpp"

namespace ostrivel::manager::plugin {
class ConfigChangeDispatcher;
class PluginLoader;
class StructDefaults;
}  // namespace ostrivel::manager::plugin

namespace ostrivel::http {
class HttpServer;
class ConfigCenterState;
}  // namespace ostrivel::http

namespace ostrivel::main_app {

// None when the store cannot be used (logged as "Failed to initialize config database: {}").
boost::asio::awaitable<std::shared_ptr<config_store::ConfigStoreServices>> attach_config_store(
    std::shared_ptr<config::UnifiedConfig> unified, std::shared_ptr<db::DbPool> pool, std::string dsn);

config_store::ChangeApplier make_change_applier(std::shared_ptr<manager::plugin::ConfigChangeDispatcher> dispatcher,
                                                boost::asio::strand<boost::asio::any_io_executor> strand);

// A handler for every plugin that applies configuration changes while it runs.
void register_runtime_config_handlers(manager::plugin::PluginLoader& loader,
                                      manager::plugin::ConfigChangeDispatcher& dispatcher);

// "api/config", with the server's access guard.
void register_config_api(http::HttpServer& server, config_store::ConfigRoad road,
                         std::shared_ptr<const sdk::http::AccessGuard> guard);

// The configuration centre's state, which the schema export fills, and its "config" handler.
std::shared_ptr<http::ConfigCenterState> make_config_center(config_store::ConfigRoad road,
                                                            std::shared_ptr<manager::plugin::StructDefaults> defaults);
void register_config_center(http::HttpServer& server, std::shared_ptr<http::ConfigCenterState> state,
                            std::shared_ptr<const sdk::http::AccessGuard> guard);

}  // namespace ostrivel::main_app
