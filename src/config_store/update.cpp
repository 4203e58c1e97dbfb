#include "config_store/update.hpp"
#include "yaml/merge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "base/strings.hpp"
#include "yaml/json.hpp"
#include "config_store/secrets.hpp"
#include "config_store/service.hpp"
#include "sdk/util/mask.hpp"

namespace ostrivel::config_store {
namespace {

const Logger log{"ostrivel::config::unified::update"};
const Logger db_log{"ostrivel::config::unified::db"};

using yaml::Value;

config::ConfigChangeEvent make_event(const std::string& plugin, const Value& v, std::uint8_t origin) {
  config::ConfigChangeEvent ev;
  ev.plugin = plugin;
  ev.key = "*";
  // The event travels to handlers and log lines: secrets stay masked in it.
  ev.new_value = yaml::emit(mask_secrets(v));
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

void fill_outcome(UpdateResult& out, const std::vector<std::string>& changed, const std::optional<ChangeReport>& report,
                  bool has_applier, const PluginConfigReader* reader) {
  out.applied.clear();
  out.requires_restart.clear();
  if (changed.empty()) return;
  if (!report) {
    out.requires_restart = changed;
    if (has_applier) out.message = "No run-time handler for this plugin; the change takes effect after a restart";
    return;
  }
  if (report->outcome == ChangeReport::Outcome::Failed) {
    out.requires_restart = changed;
    out.message = "The plugin could not apply the change at run time: " + report->error;
    return;
  }
  // Only the fields the plugin applies while running took effect; the rest wait for a restart.
  for (const auto& name : changed) {
    const bool live = report->outcome != ChangeReport::Outcome::RequiresRestart && reader &&
                      std::find(reader->runtime_fields.begin(), reader->runtime_fields.end(), name) !=
                          reader->runtime_fields.end();
    (live ? out.applied : out.requires_restart).push_back(name);
  }
  if (!out.requires_restart.empty()) out.message = "Some fields take effect after the plugin restarts";
}

void leaf_paths(const nlohmann::json& j, const std::string& at, std::vector<std::string>& out) {
  if (!j.is_object() || j.empty()) {
    out.push_back(at);
    return;
  }
  for (const auto& [k, v] : j.items()) leaf_paths(v, at.empty() ? k : at + "." + k, out);
}

// A top-level field whose changed leaves are all read by nothing takes effect neither now nor
// after a restart: it moves from `requires_restart` to `not_read` (by its leaves).
void mark_unread(UpdateResult& out, const ConfigRoad& road, const std::string& name, const nlohmann::json& delta) {
  auto table = road.unread_fields.find(name);
  if (table == road.unread_fields.end() || !delta.is_object()) return;
  auto unread = [&](const std::string& path) {
    return std::find(table->second.begin(), table->second.end(), path) != table->second.end();
  };
  std::vector<std::string> waiting;
  for (const auto& field : out.requires_restart) {
    std::vector<std::string> leaves;
    if (auto it = delta.find(field); it != delta.end()) leaf_paths(*it, field, leaves);
    if (leaves.empty() || !std::all_of(leaves.begin(), leaves.end(), unread)) {
      waiting.push_back(field);
      continue;
    }
    out.not_read.insert(out.not_read.end(), leaves.begin(), leaves.end());
  }
  if (out.not_read.empty()) return;
  out.requires_restart = std::move(waiting);
  std::string named;
  for (const auto& f : out.not_read) named += (named.empty() ? "`" : ", `") + f + "`";
  out.message = "stored; not read by this server: " + named +
                (out.requires_restart.empty() ? std::string() : "; some fields take effect after the plugin restarts");
}

const PluginConfigReader* reader_for(const ConfigRoad& road, const std::string& name) {
  if (!road.readers) return nullptr;
  auto it = road.readers->find(name);
  return it == road.readers->end() ? nullptr : &it->second;
}

Result<void, std::string> check_with_reader(const ConfigRoad& road, const std::string& name, const Value& candidate) {
  const PluginConfigReader* reader = reader_for(road, name);
  auto j = yaml::to_json(candidate);
  if (!j) return Err(std::string("the configuration cannot be read as JSON"));
  if (!j->is_object()) return Err(std::string("the configuration must be an object"));
  if (!reader || !reader->check) return Result<void, std::string>{};
  return reader->check(*j);
}

nlohmann::json json_or_empty(const std::optional<Value>& v) {
  if (!v) return nlohmann::json::object();
  auto j = yaml::to_json(*v);
  return j && j->is_object() ? *j : nlohmann::json::object();
}

// Writes the plugin's item: created at the first save, updated under the version just read.
// (Arguments by value: the coroutine starts when it is awaited, after a temporary argument is gone.)
boost::asio::awaitable<Result<void, std::string>> write_item(const ConfigStoreServices& store, std::string plugin,
                                                             Value sealed, std::string operator_name,
                                                             std::string client_ip, const char* reason) {
  const std::string key = plugin_item_key(plugin);
  const std::string text = yaml::emit(sealed);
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
  req.change_reason = reason;
  // An item imported as JSON keeps its type: the new value is written in that type.
  if (item.value_type == ValueType::Json) {
    auto j = yaml::to_json(sealed);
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

std::string canonical_plugin_name(std::string_view name) { return base::to_lower(name); }

nlohmann::json changed_fields(const nlohmann::json& incoming, const nlohmann::json& current) {
  if (!incoming.is_object()) return incoming == current ? nlohmann::json() : incoming;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : incoming.items()) {
    const nlohmann::json* cur = current.is_object() && current.contains(k) ? &current.at(k) : nullptr;
    if (v.is_object()) {
      nlohmann::json inner = changed_fields(v, cur ? *cur : nlohmann::json::object());
      if (inner.is_object() && !inner.empty()) out[k] = std::move(inner);
      // A new, empty object is a change of its own.
      else if (v.empty() && (!cur || !cur->is_object())) out[k] = v;
    } else if (!cur || *cur != v) {
      out[k] = v;
    }
  }
  return out;
}

namespace {

// What a change amounts to: the fields that differ from the effective configuration, and the
// configuration that would be in force with them, already checked by the plugin's reader.
struct PreparedUpdate {
  // Not a mapping of fields (a list, a text), or a mapping of one key written like a YAML tag
  // ("!x"): stored as given, over nothing (a list or text replaces what was stored), and judged
  // only by the size every stored configuration is held to.
  bool verbatim = false;
  std::string name;
  std::optional<Value> current;
  nlohmann::json delta;
  // What goes into the item: the delta, or for a save of the fields as sent, all of them.
  nlohmann::json stored;
  Value candidate;
  std::vector<yaml::KeyPath> whole;  // the plugin's maps of user-named entries
  std::vector<std::string> warnings;
};

// How a change is to be made: into the store (judged by what the next start reads), and whether
// the fields are stored as sent.
struct SaveMode {
  bool to_store = false;
  bool as_sent = false;
};

const nlohmann::json* json_at(const nlohmann::json& v, const yaml::KeyPath& path) {
  const nlohmann::json* cur = &v;
  for (const auto& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A map of user-named entries that a save states is the map it holds: stated with an entry fewer
// (or none) than the configuration has, it differs as a whole, and the change carries all of it.
void take_whole_maps(nlohmann::json& delta, const nlohmann::json& incoming, const nlohmann::json& current,
                     const std::vector<yaml::KeyPath>& whole) {
  for (const auto& path : whole) {
    const nlohmann::json* sent = json_at(incoming, path);
    if (!sent || !sent->is_object()) continue;
    const nlohmann::json* now = json_at(current, path);
    if (now && *now == *sent) continue;
    nlohmann::json* at = &delta;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (!at->contains(path[i]) || !(*at)[path[i]].is_object()) (*at)[path[i]] = nlohmann::json::object();
      at = &(*at)[path[i]];
    }
    (*at)[path.back()] = *sent;
  }
}

// A configuration no reader reads as its fields is stored as the caller gave it; the log says so
// once per plugin (the caller's input: a flood of such saves writes one line).
void note_verbatim(const std::string& plugin, const nlohmann::json& config) {
  static RepeatLog::Keyed lines(256, std::chrono::seconds(600));
  if (!lines.first(plugin, "verbatim")) return;
  if (!config.is_object())
    log.warn("The configuration of '{}' is not a mapping of fields: stored as given, the plugin reads its defaults",
             plugin);
  else
    log.warn("The configuration of '{}' holds the key '{}', which no reader takes: stored as an ordinary mapping",
             plugin, config.begin().key());
}

// A refusal's text may quote the value it refused: a URL in it shows no credentials.
UpdateError refused(const std::string& why) { return UpdateError{true, sdk::mask_text_secrets(why)}; }

// The name of a configuration the store can hold, and not the global section's.
std::optional<UpdateError> refused_name(const ConfigRoad& road, const std::string& name) {
  if (name.empty()) return UpdateError{true, "a plugin name is required"};
  if (name == "global") return UpdateError{true, global_section_refusal(*road.unified)};
  if (config_key_refusal(plugin_item_key(name)))
    return UpdateError{true, "a configuration name may hold only letters, digits, dots, underscores and hyphens, "
                             "at most 121 bytes"};
  return std::nullopt;
}

Result<PreparedUpdate, UpdateError> prepare_update(const ConfigRoad& road, const std::string& plugin,
                                                   const nlohmann::json& config, SaveMode mode) {
  PreparedUpdate p;
  p.name = canonical_plugin_name(plugin);
  if (auto bad = refused_name(road, p.name)) return Err(std::move(*bad));
  p.current = road.unified->get_plugin_config(p.name);
  if (!config.is_object() || (config.size() == 1 && config.begin().key().starts_with('!'))) {
    p.verbatim = true;
    p.delta = config;
    if (road.size_check)
      if (auto ok = road.size_check(p.name, config); !ok) return Err(refused(ok.error()));
    p.candidate = config.is_object() && p.current && p.current->is_mapping()
                      ? yaml::deep_merge(*p.current, yaml::from_json(config), {})
                      : yaml::from_json(config);
    // What is stored as given is still what the plugin is given: one its start would keep off (a
    // listener whose address would then come from the defaults) is refused in the start's words.
    Value given = p.candidate;
    if (mode.to_store) {
      const std::optional<Value> item = road.unified->load_plugin_config_from_store(p.name);
      const Value sent = yaml::from_json(config);
      given = road.unified->read_at_start(
          p.name, item && item->is_mapping() && sent.is_mapping() ? road.unified->layered(p.name, *item, sent) : sent);
    }
    if (auto why = road.unified->unusable_value(p.name, given)) return Err(refused(*why));
    if (road.switch_check && mode.to_store)
      if (auto why = road.switch_check(p.name, config)) return Err(refused(*why));
    return p;
  }
  const sdk::config::KeyTable keys = plugin_keys(road, p.name);
  // A field in force under another of its keys ("ChunkSize") is the field a page sends under its
  // own name: compared under one spelling, it is unchanged.
  const nlohmann::json current_json = sdk::config::under_own_names(json_or_empty(p.current), keys);
  const PluginConfigReader* reader = reader_for(road, p.name);
  // One field named twice in one save is refused, naming both keys; a field named under another
  // key than the one in force replaces it (UnifiedConfig::layered), so that one key is stored.
  for (const sdk::config::KeyTable* table : {reader ? &reader->keys : nullptr, &road.shared_keys}) {
    if (!table) continue;
    if (auto twice = sdk::config::two_spellings(config, *table)) return Err(refused(*twice));
  }
  // A secret sent back as the mask keeps the value it has now.
  auto kept = keep_masked_secrets(yaml::from_json(config), p.current);
  if (!kept) return Err(refused(kept.error()));
  auto incoming_json = yaml::to_json(kept.value());
  if (!incoming_json) return Err(UpdateError{true, "the configuration cannot be read as JSON"});
  p.delta = changed_fields(*incoming_json, current_json);
  p.whole = road.unified->whole_maps(p.name);
  take_whole_maps(p.delta, *incoming_json, current_json, p.whole);
  p.stored = mode.as_sent && mode.to_store ? *incoming_json : p.delta;
  if (p.stored.empty()) return p;
  // Judged on what changes: a form sent back whole, its `enable` as shown, changes nothing.
  if (road.switch_check && mode.to_store)
    if (auto why = road.switch_check(p.name, p.delta)) return Err(refused(*why));
  // Whatever the save path (the centre's page or the API), a value outside the schema's bounds is
  // refused before anything is stored; when the next start's own checks refuse it too, in the
  // start's words (below).
  std::optional<std::string> out_of_bounds;
  if (road.schema_check) {
    if (auto ok = road.schema_check(p.name, p.stored); !ok) out_of_bounds = ok.error();
  }
  const Value stored_yaml = yaml::from_json(p.stored);
  // A plugin with no configuration in force yet reads a stored change over its registered
  // defaults: one changed field is judged with the others at their defaults.
  std::optional<Value> in_force = p.current;
  if (mode.to_store) {
    // The next start reads the item (earlier changes kept) over the file and the defaults, with
    // the environment's overrides; a change made in memory alone is gone by then.
    const std::optional<Value> item = road.unified->load_plugin_config_from_store(p.name);
    const Value overlay = item && item->is_mapping() && stored_yaml.is_mapping()
                              ? road.unified->layered(p.name, *item, stored_yaml)
                              : stored_yaml;
    p.candidate = road.unified->read_at_start(p.name, overlay);
    in_force = item ? std::optional<Value>(road.unified->read_at_start(p.name, *item))
                    : road.unified->read_at_start_without_store(p.name);
  }
  if (!in_force) {
    if (auto registered = road.unified->registered_default(p.name)) in_force = std::move(*registered);
  }
  if (!mode.to_store) {
    p.candidate = p.current ? road.unified->layered(p.name, *p.current, stored_yaml)
                            : road.unified->over_registered_default(p.name, stored_yaml);
  }
  // The plugin reads what is stored only at its next start and falls back to its defaults when it
  // refuses it: a change it would refuse is not made at all. A fault the configuration already has
  // (the plugin then runs on its default for that field) does not block a change of other fields;
  // a change that brings a fault of its own does.
  if (out_of_bounds) {
    // The bounds name the field more closely than a reader's type error; the start's own refusal
    // of a value that reads is what the operator would meet at the next start.
    const PluginConfigReader* r = reader_for(road, p.name);
    auto candidate_json = r && r->start_check ? yaml::to_json(p.candidate) : std::nullopt;
    if (candidate_json && candidate_json->is_object())
      if (auto why = r->start_check(*candidate_json)) return Err(refused(*why));
    return Err(refused(*out_of_bounds));
  }
  if (auto ok = check_with_reader(road, p.name, p.candidate); !ok) {
    auto before = in_force ? check_with_reader(road, p.name, *in_force) : Result<void, std::string>{};
    if (before || before.error() != ok.error()) return Err(refused(ok.error()));
  }
  // A section that reads may still move a listener onto an address another listener of the next
  // start takes, or that another program holds: judged with every other section.
  if (road.listener_check)
    if (auto why = road.listener_check(p.name, p.candidate, in_force)) return Err(refused(*why));
  if (road.listener_warnings) p.warnings = road.listener_warnings(p.name, p.candidate, in_force);
  return p;
}

}  // namespace

sdk::config::KeyTable plugin_keys(const ConfigRoad& road, const std::string& plugin) {
  sdk::config::KeyTable out;
  if (const PluginConfigReader* reader = reader_for(road, canonical_plugin_name(plugin))) out = reader->keys;
  out.insert(out.end(), road.shared_keys.begin(), road.shared_keys.end());
  return out;
}

std::string global_section_refusal(const config::UnifiedConfig& unified) {
  const std::string path = unified.config_manager()->config_path();
  return fmt::format("the global section is read from the configuration file{} at start-up; change it there",
                     path.empty() ? std::string() : " " + path);
}

Result<std::vector<std::string>, UpdateError> check_config_update(const ConfigRoad& road, const std::string& plugin,
                                                                  const nlohmann::json& config) {
  auto p = prepare_update(road, plugin, config, SaveMode{static_cast<bool>(road.store), false});
  if (!p) return Err(std::move(p).error());
  return std::move(p->warnings);
}

boost::asio::awaitable<Result<UpdateResult, UpdateError>> apply_config_update(const ConfigRoad& road, std::string plugin,
                                                                              nlohmann::json config, bool persist,
                                                                              std::string client_ip, StoreWhat what) {
  const std::shared_ptr<ConfigStoreServices> store = road.store;
  const SaveMode mode{persist && store, what == StoreWhat::AsSent};
  // The change is judged and laid over the item as it is once the saves before it are written.
  std::optional<SaveTurns::Turn> turn;
  if (mode.to_store) {
    auto op = store->turns->take();
    auto taken = co_await std::move(op);
    if (!taken) co_return Err(UpdateError{false, "the server is stopping; nothing was stored"});
    turn.emplace(std::move(*taken));
  }
  auto prepared = prepare_update(road, plugin, config, mode);
  if (!prepared) co_return Err(std::move(prepared).error());
  const std::string& name = prepared->name;
  const nlohmann::json& delta = prepared->delta;
  const Value& candidate = prepared->candidate;
  UpdateResult out;
  out.config = mask_secrets(delta);
  out.warnings = prepared->warnings;
  const bool to_write = mode.to_store && !(prepared->verbatim ? delta : prepared->stored).empty();
  if (delta.empty() && !to_write) {
    out.message = "Nothing changed";
    co_return out;
  }
  std::vector<std::string> changed;
  if (delta.is_object())
    for (const auto& [k, v] : delta.items()) changed.push_back(k);
  if (prepared->verbatim) note_verbatim(name, delta);
  std::optional<ChangeReport> report;
  if (mode.to_store) {
    // The item holds only what was changed here (earlier changes kept), so later edits of the file's
    // other fields still apply; a request that asks for its fields as sent has them all stored.
    const Value stored_yaml = yaml::from_json(prepared->verbatim ? delta : prepared->stored);
    const std::optional<Value> stored = road.unified->load_plugin_config_from_store(name);
    const Value overlay = stored && stored->is_mapping() && stored_yaml.is_mapping()
                              ? road.unified->layered(name, *stored, stored_yaml)
                              : stored_yaml;
    // A request that sends back what is stored and in force changes nothing: no new version.
    if (delta.empty() && stored && *stored == overlay) {
      out.message = "Nothing changed";
      co_return out;
    }
    auto sealed = seal_secrets(overlay, *store->encryptor);
    if (!sealed) co_return Err(UpdateError{false, "Serialization error: " + sealed.error().to_string()});
    auto op4 = write_item(*store, name, sealed.value(), road.operator_name, client_ip, "Runtime update");
    auto w = co_await std::move(op4);
    if (!w) co_return Err(UpdateError{false, std::move(w).error()});
    road.unified->remove_runtime_config(name);
    auto hot = store->hot_reload;
    auto op5 = hot->force_refresh();
    auto refreshed = co_await std::move(op5);
    if (!refreshed) {
      // The change is stored; until a refresh succeeds it is served from memory.
      log.warn("Failed to refresh hot-reload cache after save: {}", refreshed.error().to_string());
      road.unified->put_runtime_config(name, candidate);
    }
    auto op6 = notify(road, make_event(name, candidate, 1));
    report = co_await std::move(op6);
    log.info("Configuration updated for {}", name);
    out.persisted = true;
  } else {
    road.unified->put_runtime_config(name, candidate);
    log.info("Runtime configuration modified for {}", name);
    auto op7 = notify(road, make_event(name, candidate, 0));
    report = co_await std::move(op7);
  }
  fill_outcome(out, changed, report, static_cast<bool>(road.applier), reader_for(road, name));
  mark_unread(out, road, name, delta);
  co_return out;
}

boost::asio::awaitable<Result<UpdateResult, UpdateError>> reset_config(const ConfigRoad& road, std::string plugin,
                                                                       std::string client_ip) {
  const std::string name = canonical_plugin_name(plugin);
  if (name.empty()) co_return Err(UpdateError{true, "a plugin name is required"});
  UpdateResult out;
  std::vector<std::string> changed;
  auto collect = [&changed](const std::optional<Value>& v) {
    if (!v || !v->is_mapping()) return;
    for (const auto& e : v->entries())
      if (e.key.is_string() && std::find(changed.begin(), changed.end(), e.key.as_string()) == changed.end())
        changed.push_back(e.key.as_string());
  };
  const std::shared_ptr<ConfigStoreServices> store = road.store;
  std::optional<SaveTurns::Turn> turn;
  if (store) {
    auto op = store->turns->take();
    auto taken = co_await std::move(op);
    if (!taken) co_return Err(UpdateError{false, "the server is stopping; nothing was stored"});
    turn.emplace(std::move(*taken));
  }
  collect(road.unified->runtime_config(name));
  const std::optional<Value> stored = store ? road.unified->load_plugin_config_from_store(name) : std::nullopt;
  collect(stored);
  std::sort(changed.begin(), changed.end());
  // Reset is a change like a save: the next start reads the file and the defaults again for this
  // plugin, and that must still open beside every other listener it opens.
  if (stored && road.listener_check) {
    std::optional<Value> next = road.unified->read_at_start_without_store(name);
    const std::optional<Value> before = road.unified->read_at_start(name, *stored);
    if (auto why = road.listener_check(name, next.value_or(Value::mapping()), before)) co_return Err(refused(*why));
    if (road.listener_warnings) out.warnings = road.listener_warnings(name, next.value_or(Value::mapping()), before);
  }
  const bool had_runtime = road.unified->remove_runtime_config(name);
  std::optional<ChangeReport> report;
  if (stored && !(stored->is_mapping() && stored->entries().empty())) {
    auto op1 = write_item(*store, name, Value::mapping(), road.operator_name, client_ip, "Reset to defaults");
    auto w = co_await std::move(op1);
    if (!w) co_return Err(UpdateError{false, std::move(w).error()});
    auto hot = store->hot_reload;
    auto op2 = hot->force_refresh();
    auto refreshed = co_await std::move(op2);
    if (!refreshed) log.warn("Failed to refresh hot-reload cache after save: {}", refreshed.error().to_string());
    out.persisted = true;
  }
  const std::optional<Value> now = road.unified->get_plugin_config(name);
  out.config = mask_secrets(json_or_empty(now));
  if (!changed.empty() || had_runtime) {
    auto op3 = notify(road, make_event(name, now.value_or(Value::mapping()), out.persisted ? 1 : 0));
    report = co_await std::move(op3);
    log.info("Configuration of {} reset to defaults", name);
  }
  fill_outcome(out, changed, report, static_cast<bool>(road.applier), reader_for(road, name));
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
    const std::string name = canonical_plugin_name(*plugin);
    if (!snap->values.count(plugin_item_key(name)))
      co_return Err(fmt::format("no stored configuration for plugin '{}'", name));
    names.push_back(name);
  } else {
    for (const auto& [key, value] : snap->values) {
      if (!base::starts_with(key, "plugin.")) continue;
      const std::string name = key.substr(7);
      // Items are read under the lower-case name only; one stored under another spelling is read by nothing.
      if (name.empty() || name != canonical_plugin_name(name)) {
        db_log.warn("Stored item {} is not read by any plugin (plugin names are lower case)", key);
        continue;
      }
      names.push_back(name);
    }
  }
  std::vector<std::string> reloaded;
  for (const auto& name : names) {
    road.unified->remove_runtime_config(name);
    auto v = road.unified->get_plugin_config(name);
    if (!v) continue;
    if (auto ok = check_with_reader(road, name, *v); !ok) {
      db_log.warn("Stored configuration of {} is refused by the plugin and was not reloaded: {}", name, ok.error());
      continue;
    }
    auto op9 = notify(road, make_event(name, *v, 1));
    (void)co_await std::move(op9);
    reloaded.push_back(name);
  }
  co_return reloaded;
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
    req.config_value = yaml::emit(sealed.value());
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
