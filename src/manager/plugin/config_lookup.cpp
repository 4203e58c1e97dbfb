/*
 * Finds a plugin's listen address in its effective configuration, stores default values by name,
 * and passes configuration changes to the handler registered for the plugin. The defaults and the
 * handlers each sit in a map behind a shared mutex, so lookups can run side by side while a
 * registration has the map to itself. Lookups return copies, so callers use the results without
 * holding a lock.
 */
#include "manager/plugin/config_lookup.hpp"

#include <mutex>

#include "base/log.hpp"
#include "config/unified.hpp"

namespace ostrivel::manager::plugin {
namespace {

const Logger log{"ostrivel::manager::plugin"};

// A missing key, a value that is not a string and an empty string all give none, which lets the
// caller go on to its next candidate.
std::optional<std::string> non_empty_text(const yaml::Value& map, std::string_view key) {
  const yaml::Value* v = map.find(key);
  if (!v) return std::nullopt;
  const auto& u = v->untagged();
  if (!u.is_string() || u.as_string().empty()) return std::nullopt;
  return u.as_string();
}

}  // namespace

std::optional<std::string> listen_addr_of(const yaml::Value& effective) {
  const auto& root = effective.untagged();
  if (!root.is_mapping()) return std::nullopt;
  // A tcp entry that is no mapping, or holds no usable address, does not end the search: with an
  // empty tcp.listenaddr and a root listenaddr of ":1935", the result is ":1935".
  if (const auto* tcp = root.find("tcp")) {
    const auto& t = tcp->untagged();
    if (t.is_mapping()) {
      if (auto a = non_empty_text(t, "listenaddr")) return a;
    }
  }
  if (auto a = non_empty_text(root, "listenaddr")) return a;
  return non_empty_text(root, "listen_addr");
}

std::optional<std::string> plugin_listen_addr(const config::UnifiedConfig& config, std::string_view name) {
  auto effective = config.get_plugin_config(name);
  if (!effective) return std::nullopt;
  return listen_addr_of(*effective);
}

void StructDefaults::register_struct_default(std::string name, yaml::Value value) {
  yaml::Value previous;  // released after the lock
  std::unique_lock lock(mu_);
  // A new name gets an empty slot here, so the exchange below works the same for a first value and
  // a replacement.
  auto& slot = map_[std::move(name)];
  previous = std::exchange(slot, std::move(value));
}

std::optional<yaml::Value> StructDefaults::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> StructDefaults::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(map_.size());
  // The map is unordered, so callers must not rely on the order of the names.
  for (const auto& [k, v] : map_) out.push_back(k);
  return out;
}

ConfigChangeDispatcher::ConfigChangeDispatcher(std::shared_ptr<config::UnifiedConfig> config)
    : config_(std::move(config)) {}

void ConfigChangeDispatcher::register_handler(std::string plugin, std::shared_ptr<PluginConfigHandler> handler) {
  std::unique_lock lock(mu_);
  // A later registration for the same plugin replaces the earlier handler. A null handler is
  // stored too, and is then treated like none.
  handlers_.insert_or_assign(std::move(plugin), std::move(handler));
}

std::shared_ptr<PluginConfigHandler> ConfigChangeDispatcher::handler(std::string_view plugin) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(std::string(plugin));
  return it == handlers_.end() ? nullptr : it->second;
}

void ConfigChangeDispatcher::apply_change(const config::ConfigChangeEvent& event) const { (void)apply_change_report(event); }

std::optional<Result<ConfigApplyStatus, std::string>> ConfigChangeDispatcher::apply_change_report(
    const config::ConfigChangeEvent& event) const {
  // The lock is released when this returns, and h keeps the handler alive even if it is replaced
  // meanwhile. Nothing here serialises the apply call, so a handler can be entered by several
  // threads at once.
  auto h = handler(event.plugin);
  if (!h) return std::nullopt;
  // The configuration is read now, not taken from the event, so the handler gets the state at this
  // moment. A null config_ ends in the same error as a failed lookup.
  std::optional<yaml::Value> effective = config_ ? config_->get_plugin_config(event.plugin) : std::nullopt;
  if (!effective) {
    log.error("Failed to get config for plugin: {}", event.plugin);
    return Result<ConfigApplyStatus, std::string>(Err(std::string("the plugin's configuration could not be read")));
  }
  auto r = h->apply(*effective);
  // The event's fields follow its text as name=value pairs.
  if (!r) {
    log.error("Failed to apply config change plugin={} error=\"Apply error: {}\"", event.plugin, r.error());
    return r;
  }
  // All three statuses are successes to the caller and are returned unchanged; they differ only in
  // what is logged, with a needed restart raised to a warning.
  switch (*r) {
    case ConfigApplyStatus::Applied:
      log.info("Config change applied successfully plugin={} key={}", event.plugin, event.key);
      break;
    case ConfigApplyStatus::PartiallyApplied:
      log.info("Config change partially applied plugin={} applied=[] requires_restart=[]", event.plugin);
      break;
    case ConfigApplyStatus::RequiresRestart:
      log.warn("Config change requires restart plugin={} fields=[{}]", event.plugin, event.key);
      break;
  }
  return r;
}

}  // namespace ostrivel::manager::plugin
