#pragma once
// The road of a run-time configuration change: a plugin's new configuration is stored as the
// versioned item "plugin.<name>" (YAML, secret fields sealed), the snapshot is refreshed and the
// change is handed to the plugin's change handler; without a database it lives in memory only.
// Failures are reported to the caller, and nothing is announced for a change that was not made.
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/change_event.hpp"
#include "config/unified.hpp"
#include "config_store/hot_reload.hpp"
#include "config_store/save_turns.hpp"
#include "config_store/service.hpp"
#include "sdk/config/key_table.hpp"

namespace ostrivel::config_store {

// Everything start-up builds when a database is configured.
struct ConfigStoreServices {
  std::shared_ptr<ConfigRepository> repository;
  std::shared_ptr<ValueEncryptor> encryptor;
  std::shared_ptr<ConfigItemService> items;
  std::shared_ptr<HotReloadManager> hot_reload;
  std::string dsn;
  std::shared_ptr<SaveTurns> turns = std::make_shared<SaveTurns>();
};

// What the plugin's change handler made of a change.
struct ChangeReport {
  enum class Outcome { Applied, PartiallyApplied, RequiresRestart, Failed };
  Outcome outcome = Outcome::Applied;
  std::string error;
};
// Hands a change to the plugin's handler and waits for it; none when the plugin has no handler.
using ChangeApplier = std::function<boost::asio::awaitable<std::optional<ChangeReport>>(config::ConfigChangeEvent)>;

// What a plugin's own section reader makes of a configuration, and which of its top-level fields
// the plugin applies while it runs (every other field takes effect at its next start).
struct PluginConfigReader {
  // The whole effective configuration as the plugin would read it; the error names the field.
  std::function<Result<void, std::string>(const nlohmann::json&)> check;
  std::vector<std::string> runtime_fields;
  // The keys the reader reads its fields under, where it takes more than a field's own name (or
  // reads fields its schema does not show): a save, the start-up warning and the centre judge
  // keys by it.
  sdk::config::KeyTable keys;
  // The start-time refusal of a configuration that reads (a value the plugin's own stack cannot
  // take), in the start's words; none when it starts. Null where the plugin has no such check.
  std::function<std::optional<std::string>(const nlohmann::json&)> start_check;
};
// By lower-case plugin name; a plugin without an entry accepts any object and applies nothing at run time.
using PluginConfigReaders = std::map<std::string, PluginConfigReader, std::less<>>;

struct ConfigRoad {
  std::shared_ptr<config::UnifiedConfig> unified;
  std::shared_ptr<ConfigStoreServices> store;  // null without a database
  ChangeApplier applier;                      // null: events go to the unified configuration's sender
  std::shared_ptr<const PluginConfigReaders> readers;
  // The keys of the sections every plugin's configuration may hold (publish, subscribe).
  sdk::config::KeyTable shared_keys;
  // The fields a change names must lie within the bounds of the plugin's configuration schema;
  // the error names the field. Null: no schema is known, nothing is checked.
  std::function<Result<void, std::string>(const std::string& plugin, const nlohmann::json& fields)> schema_check;
  // Every stored configuration is bounded in size, whatever its shape; the error says by how much.
  std::function<Result<void, std::string>(const std::string& plugin, const nlohmann::json& config)> size_check;
  // Every address the next start opens, with the plugin's configuration `next` in place of
  // `before` (both as the start reads them): the refusal in the start's words, or none. Null:
  // listeners are not judged.
  std::function<std::optional<std::string>(const std::string& plugin, const yaml::Value& next,
                                           const std::optional<yaml::Value>& before)>
      listener_check;
  // What the same change does not stop but the next start will not do (a listener whose failure
  // the start survives, on an address another program holds): warnings for the reply. Null: none.
  std::function<std::vector<std::string>(const std::string& plugin, const yaml::Value& next,
                                         const std::optional<yaml::Value>& before)>
      listener_warnings;
  // Whether a plugin runs is decided by the start before the plugin is given its configuration
  // (the file's `enable`, <NAME>_ENABLE, `disable_all`): the refusal of stored fields that would
  // claim to switch it, naming the way that works; none when they do not. Null: not judged.
  std::function<std::optional<std::string>(const std::string& plugin, const nlohmann::json& fields)> switch_check;
  // The fields of each plugin (dotted paths, "http.listen_addr") that a configuration may hold and
  // the schema shows, but that nothing in this server reads: a change of one is stored and never
  // said to take effect.
  std::map<std::string, std::vector<std::string>, std::less<>> unread_fields;
  std::string operator_name = "admin";
};

struct UpdateResult {
  std::vector<std::string> applied;           // changed fields the plugin applied at run time
  std::vector<std::string> requires_restart;  // changed fields that take effect only after a restart
  std::vector<std::string> not_read;          // changed fields (dotted paths) stored but read by nothing
  std::vector<std::string> warnings;          // what the next start will not do, though the change is made
  std::optional<std::string> message;
  nlohmann::json config;  // the fields that changed (secrets masked)
  bool persisted = false;
};

struct UpdateError {
  bool invalid = false;  // refused before anything was stored (the caller's 400)
  std::string message;
};

// Plugin names are matched without regard to case: the road works on the lower-case name.
std::string canonical_plugin_name(std::string_view name);

// `config` holds the fields to change (an object; fields not named keep their values). Only the
// fields that differ from the effective configuration are kept; the result must pass the plugin's
// own reader, else nothing is stored. persist: write to the store when one is attached (the
// configuration centre always does; the configuration API only when asked). The stored item holds
// only the changed fields, laid over the defaults and the file section when it is read. A map of
// user-named entries (UnifiedConfig::whole_maps) that the change states is taken whole, in the
// item as in force: an entry it no longer holds is removed.
// A save that reaches the store is judged by what the next start reads from it (the item laid
// over the file section and the defaults, with the environment's overrides), by the plugin's
// reader and its start-time checks. `what`: the configuration centre stores what differs from the
// configuration in force; a persistent API request stores every field it names, as sent, even
// those equal to what is in force. The name "global" and a name no item key can hold are refused.
enum class StoreWhat { Changes, AsSent };
boost::asio::awaitable<Result<UpdateResult, UpdateError>> apply_config_update(const ConfigRoad& road, std::string plugin,
                                                                              nlohmann::json config, bool persist,
                                                                              std::string client_ip,
                                                                              StoreWhat what = StoreWhat::Changes);

// The same checks as apply_config_update (a save to the store, as the configuration centre makes
// it), without changing anything: the save's warnings when it would be made.
Result<std::vector<std::string>, UpdateError> check_config_update(const ConfigRoad& road, const std::string& plugin,
                                                                  const nlohmann::json& config);

// The keys the plugin's reader and the shared sections' readers take.
sdk::config::KeyTable plugin_keys(const ConfigRoad& road, const std::string& plugin);

// Why a save of "global" is refused: nothing reads a stored global item, the file holds it.
std::string global_section_refusal(const config::UnifiedConfig& unified);

// Drops every change stored or made at run time for the plugin, so its built-in defaults and the
// file section apply again; the stored item keeps its history (a new version holding no field).
boost::asio::awaitable<Result<UpdateResult, UpdateError>> reset_config(const ConfigRoad& road, std::string plugin,
                                                                       std::string client_ip);

// The leaves of `incoming` that differ from `current` (lists count as leaves); empty objects dropped.
nlohmann::json changed_fields(const nlohmann::json& incoming, const nlohmann::json& current);

// Re-reads the store; the plugins whose stored configuration was reloaded and handed on (an item
// whose key nothing reads, or whose configuration the plugin's reader refuses, is not). Fails
// without a database, or for one plugin that has no stored configuration.
boost::asio::awaitable<Result<std::vector<std::string>, std::string>> reload_from_database(
    const ConfigRoad& road, std::optional<std::string> plugin);

// Copies the file sections that have no item yet into the store (as YAML, secrets sealed);
// the number of items created. Start-up does not call it.
boost::asio::awaitable<int> import_config_into_db(const ConfigRoad& road);

// The stored item key of a plugin.
inline std::string plugin_item_key(std::string_view plugin) { return "plugin." + std::string(plugin); }

}  // namespace ostrivel::config_store
