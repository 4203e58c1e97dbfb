#pragma once
// The road of a run-time configuration change: a plugin's new configuration is stored as the
// versioned item "plugin.<name>" (YAML, secret fields sealed), the snapshot is refreshed and the
// change is handed to the plugin's change handler; without a database it lives in memory only.
// Failures are reported to the caller, and nothing is announced for a change that was not made.
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/change_event.hpp"
#include "config/unified.hpp"
#include "config_store/hot_reload.hpp"
#include "config_store/service.hpp"

namespace ostrivel::config_store {

// Everything start-up builds when a database is configured.
struct ConfigStoreServices {
  std::shared_ptr<ConfigRepository> repository;
  std::shared_ptr<ValueEncryptor> encryptor;
  std::shared_ptr<ConfigItemService> items;
  std::shared_ptr<HotReloadManager> hot_reload;
  std::string dsn;
};

// What the plugin's change handler made of a change.
struct ChangeReport {
  enum class Outcome { Applied, PartiallyApplied, RequiresRestart, Failed };
  Outcome outcome = Outcome::Applied;
  std::string error;
};
// Hands a change to the plugin's handler and waits for it; none when the plugin has no handler.
using ChangeApplier = std::function<boost::asio::awaitable<std::optional<ChangeReport>>(config::ConfigChangeEvent)>;

struct ConfigRoad {
  std::shared_ptr<config::UnifiedConfig> unified;
  std::shared_ptr<ConfigStoreServices> store;  // null without a database
  ChangeApplier applier;                      // null: events go to the unified configuration's sender
  std::string operator_name = "admin";
};

struct UpdateResult {
  std::vector<std::string> applied;           // fields a handler applied at run time
  std::vector<std::string> requires_restart;  // fields that take effect only after a restart
  std::optional<std::string> message;
  nlohmann::json config;
  bool persisted = false;
};

// persist: write to the store when one is attached (the configuration centre always does; the
// configuration API only when asked). Errors are texts for the caller's reply.
boost::asio::awaitable<Result<UpdateResult, std::string>> apply_config_update(const ConfigRoad& road, std::string plugin,
                                                                              nlohmann::json config, bool persist,
                                                                              std::string client_ip);

// Re-reads the store; the plugins whose stored configuration was reloaded (and handed to their
// handlers). Fails without a database, or for one plugin that has no stored configuration.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> reload_from_database(
    const ConfigRoad& road, std::optional<std::string> plugin);

// Copies the file sections that have no item yet into the store (as YAML, secrets sealed);
// the number of items created. Start-up does not call it.
boost::asio::awaitable<int> import_config_into_db(const ConfigRoad& road);

// The stored item key of a plugin.
inline std::string plugin_item_key(std::string_view plugin) { return "plugin." + std::string(plugin); }

}  // namespace ostrivel::config_store
