#include "config_store/update.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/yaml/json.hpp"
#include "config_store/secrets.hpp"

namespace ostrivel::config_store {
namespace {

const Logger log{"ostrivel::config::unified::update"};
const Logger db_log{"ostrivel::config::unified::db"};

using config::yaml::Value;

std::vector<std::string> top_level_names(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (j.is_object())
    for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

config::ConfigChangeEvent make_event(const std::string& plugin, const Value& v, std::uint8_t origin) {
  config::ConfigChangeEvent ev;
  ev.plugin = plugin;
  ev.key = "*";
  // The event travels to handlers and log lines: secrets stay masked in it.
  ev.new_value = config::yaml::emit(mask_secrets(v));
  ev.origin = origin;
  return ev;
}

boost::asio::awaitable<std::optional<ChangeReport>> notify(const ConfigRoad& road, config::ConfigChangeEvent ev) {
  if (road.applier) {
    auto op = road.applier(std::move(ev));
    co_return co_await std::move(op);
  }
  road.unified->broadcast(ev);
  co_return std::optional<ChangeReport>{};
}

void fill_outcome(UpdateResult& out, const std::optional<ChangeReport>& report, bool has_applier) {
  const auto names = top_level_names(out.config);
  if (!report) {
    out.requires_restart = names;
    if (has_applier) out.message = "No run-time handler for this plugin; the change takes effect after a restart";
    return;
  }
  switch (report->outcome) {
    case ChangeReport::Outcome::Applied: out.applied = names; break;
    case ChangeReport::Outcome::PartiallyApplied: out.applied = names; break;
    case ChangeReport::Outcome::RequiresRestart: out.requires_restart = names; break;
    case ChangeReport::Outcome::Failed:
      out.requires_restart = names;
      out.message = "The plugin could not apply the change at run time: " + report->error;
      break;
  }
}

// Writes the plugin's item: created at the first save, updated under the version just read.
boost::asio::awaitable<Result<void, std::string>> write_item(const ConfigStoreServices& store, const std::string& plugin,
                                                             const Value& sealed, const std::string& operator_name,
                                                             const std::string& client_ip) {
  const std::string key = plugin_item_key(plugin);
  const std::string text = config::yaml::emit(sealed);
  auto items = store.items;
  auto op1 = items->get_item(key);
  auto found = co_await std::move(op1);
  if (!found) {
    log.warn("Failed to check {} config: {}", plugin, found.error().to_string());
    co_return Err(found.error().to_string());
  }
  if (!found.value()) {
    CreateConfigRequest req;
    req.config_key = key;
    req.config_name = fmt::format("{} Plugin Configuration", base::to_upper(plugin));
    req.config_value = text;
    req.value_type = ValueType::Yaml;
    req.category = Category::System;
    req.app_module = plugin;
    req.environment = std::string(kDefaultEnvironment);
    req.description = fmt::format("Configuration for {} plugin", plugin);
    req.tags = std::vector<std::string>{"plugin", plugin};
    auto op2 = items->create_config_record(std::move(req), operator_name, client_ip);
    auto c = co_await std::move(op2);
    if (!c) {
      log.warn("Failed to create {} config in database: {}", plugin, c.error().to_string());
      co_return Err(c.error().to_string());
    }
    log.debug("Created {} config in database", plugin);
    co_return Result<void, std::string>{};
  }
  const ConfigItem& item = *found.value();
  UpdateConfigRequest req;
  req.version = item.version;
  req.change_reason = "Runtime update";
  // An item imported as JSON keeps its type: the new value is written in that type.
  if (item.value_type == ValueType::Json) {
    auto j = config::yaml::to_json(sealed);
    if (!j) co_return Err(std::string("the configuration cannot be written as JSON"));
    req.config_value = j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (item.value_type == ValueType::Yaml || item.value_type == ValueType::String) {
    req.config_value = text;
  } else {
    co_return Err(fmt::format("the stored item {} holds a {} value", key, to_text(item.value_type)));
  }
  auto op3 = items->update_config_record(key, std::move(req), operator_name, client_ip);
  auto u = co_await std::move(op3);
  if (!u) {
    log.warn("Failed to update {} config in database: {}", plugin, u.error().to_string());
    co_return Err(u.error().to_string());
  }
  log.debug("Updated {} config in database", plugin);
  co_return Result<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<Result<UpdateResult, std::string>> apply_config_update(const ConfigRoad& road, std::string plugin,
                                                                              nlohmann::json config, bool persist,
                                                                              std::string client_ip) {
  UpdateResult out;
  out.config = mask_secrets(config);
  // A secret sent back as the mask keeps the value it has now.
  const std::optional<Value> current = road.unified->get_plugin_config(plugin);
  const Value incoming = keep_masked_secrets(config::yaml::from_json(config), current);
  const std::shared_ptr<ConfigStoreServices> store = road.store;
  std::optional<ChangeReport> report;
  if (persist && store) {
    auto sealed = seal_secrets(incoming, *store->encryptor);
    if (!sealed) co_return Err("Serialization error: " + sealed.error().to_string());
    auto op4 = write_item(*store, plugin, sealed.value(), road.operator_name, client_ip);
    auto w = co_await std::move(op4);
    if (!w) co_return Err(std::move(w).error());
    road.unified->remove_runtime_config(plugin);
    auto hot = store->hot_reload;
    auto op5 = hot->force_refresh();
    auto refreshed = co_await std::move(op5);
    if (!refreshed) {
      // The change is stored; until a refresh succeeds it is served from memory.
      log.warn("Failed to refresh hot-reload cache after save: {}", refreshed.error().to_string());
      road.unified->put_runtime_config(plugin, incoming);
    }
    auto op6 = notify(road, make_event(plugin, incoming, 1));
    report = co_await std::move(op6);
    log.info("Configuration updated for {}", plugin);
    out.persisted = true;
  } else {
    road.unified->put_runtime_config(plugin, incoming);
    log.info("Runtime configuration modified for {}", plugin);
    auto op7 = notify(road, make_event(plugin, incoming, 0));
    report = co_await std::move(op7);
  }
  fill_outcome(out, report, static_cast<bool>(road.applier));
  co_return out;
}

boost::asio::awaitable<Result<std::vector<std::string>, std::string>> reload_from_database(
    const ConfigRoad& road, std::optional<std::string> plugin) {
  const std::shared_ptr<ConfigStoreServices> store = road.store;
  if (!store) co_return Err(std::string("no configuration database is attached, nothing was reloaded"));
  auto hot = store->hot_reload;
  auto op8 = hot->force_refresh();
  auto r = co_await std::move(op8);
  if (!r) co_return Err("Invalid configuration: Failed to reload: " + r.error().to_string());
  db_log.info("Configuration reloaded from database");
  std::vector<std::string> names;
  auto snap = hot->snapshot();
  if (plugin) {
    if (!snap->values.count(plugin_item_key(*plugin)))
      co_return Err(fmt::format("no stored configuration for plugin '{}'", *plugin));
    names.push_back(*plugin);
  } else {
    for (const auto& [key, value] : snap->values)
      if (base::starts_with(key, "plugin.")) names.push_back(key.substr(7));
  }
  for (const auto& name : names) {
    road.unified->remove_runtime_config(name);
    auto v = road.unified->load_plugin_config_from_store(name);
    auto op9 = notify(road, make_event(name, v.value_or(Value::null()), 1));
    (void)co_await std::move(op9);
  }
  co_return names;
}

boost::asio::awaitable<int> import_config_into_db(const ConfigRoad& road) {
  const std::shared_ptr<ConfigStoreServices> store = road.store;
  if (!store) co_return 0;
  const Logger ilog{"ostrivel::config::unified::db"};
  int created = 0;
  for (const auto& name : road.unified->config_manager()->plugin_names()) {
    auto section = road.unified->config_manager()->file_plugin_section(name);
    if (!section) continue;
    const std::string key = plugin_item_key(name);
    auto items = store->items;
    auto op10 = items->get_item(key);
    auto found = co_await std::move(op10);
    if (!found) {
      ilog.warn("Failed to check {} config: {}", name, found.error().to_string());
      continue;
    }
    if (found.value()) {
      ilog.debug("Config for {} already exists in database, skipping", name);
      continue;
    }
    auto sealed = seal_secrets(*section, *store->encryptor);
    if (!sealed) {
      ilog.warn("Failed to serialize {} config: {}", name, sealed.error().to_string());
      continue;
    }
    CreateConfigRequest req;
    req.config_key = key;
    req.config_name = fmt::format("{} Plugin Configuration", base::to_upper(name));
    req.config_value = config::yaml::emit(sealed.value());
    req.value_type = ValueType::Yaml;
    req.app_module = name;
    req.environment = std::string(kDefaultEnvironment);
    req.description = fmt::format("Configuration for {} plugin", name);
    req.tags = std::vector<std::string>{"plugin", name};
    auto op11 = items->create_config_record(std::move(req), "system", "127.0.0.1");
    auto c = co_await std::move(op11);
    if (!c) {
      ilog.warn("Failed to import {} config: {}", name, c.error().to_string());
      continue;
    }
    ++created;
    ilog.debug("Imported {} plugin config to database", name);
  }
  if (created > 0) ilog.info("Imported {} plugin configurations to database", created);
  co_return created;
}

}  // namespace ostrivel::config_store
