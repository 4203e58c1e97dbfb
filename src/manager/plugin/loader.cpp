/*
 * Keeps plugins in a table keyed by name, records which ones are not run, and starts a plugin with
 * a token derived from the loader's own.
 */
#include "manager/plugin/loader.hpp"

#include <fmt/core.h>

namespace ostrivel::manager::plugin {

PluginLoader::PluginLoader() = default;

Result<void, codec::MediaError> PluginLoader::register_plugin(std::shared_ptr<sdk::Plugin> plugin) {
  // Copied into a string of its own because the plugin is moved into the entry before the name is
  // used as the key.
  std::string name(plugin->name());
  if (plugins.contains(name)) {
    return Err{codec::MediaError::plugin_load(fmt::format("Plugin '{}' already registered", name))};
  }
  PluginEntry entry;
  entry.plugin = std::move(plugin);
  plugins.emplace(std::move(name), std::move(entry));
  return {};
}

void PluginLoader::mark_disabled(const std::string& name, std::string reason) {
  // An unknown name has no entry to update but is still added to the disabled list.
  if (auto* e = find(name)) e->disabled_reason = reason;
  disabled_plugins.emplace_back(name, std::move(reason));
}

PluginEntry* PluginLoader::find(const std::string& name) {
  auto it = plugins.find(name);
  return it == plugins.end() ? nullptr : &it->second;
}

const PluginEntry* PluginLoader::find(const std::string& name) const {
  auto it = plugins.find(name);
  return it == plugins.end() ? nullptr : &it->second;
}

boost::asio::awaitable<Result<void, codec::MediaError>> PluginLoader::start_plugin(
    std::string name, std::shared_ptr<sdk::WorkHandle> work) {
  PluginEntry* entry = find(name);
  if (!entry) co_return Err{codec::MediaError::plugin_not_found(name)};
  async::CancellationToken token = cancel.child();
  entry->cancel = token;
  entry->work = work;
  // This local reference keeps the plugin alive while its start is awaited.
  std::shared_ptr<sdk::Plugin> plugin = entry->plugin;
  plugin->set_work(std::move(work));
  auto op = plugin->start(std::move(token));
  co_return co_await std::move(op);
}

}  // namespace ostrivel::manager::plugin
