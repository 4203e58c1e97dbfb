#pragma once
// The run-time owner of every plugin: the plugin table, the plugins that do not run and why, the
// cancellation token every plugin's token derives from, and the shared services handed to plugins.
// Owned and used by the start-up task alone; it needs no lock.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/result.hpp"
#include "codec/media_error.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/plugin/plugin.hpp"

namespace ostrivel::config {
class UnifiedConfig;
}

namespace ostrivel::manager::plugin {

struct PluginEntry {
  // Display text of the last failure start-up met with this plugin (its init error).
  std::optional<std::string> error;
  // Why start-up does not run the plugin: "disabled in configuration", "disabled by <VAR>",
  // "init failed: <error>".
  std::optional<std::string> disabled_reason;
  // Owned by the entry; shared only so a plugin may hand itself to its own sessions.
  std::shared_ptr<sdk::Plugin> plugin;
  // The plugin's own child of the loader's token, made when it is started.
  std::optional<async::CancellationToken> cancel;
  // The plugin's node in the task tree, made when it is started.
  std::shared_ptr<sdk::WorkHandle> work;
};

class PluginLoader {
 public:
  PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Inserts the plugin under its name; a taken name fails with
  // PluginLoad "Plugin '{}' already registered" and leaves the table unchanged.
  Result<void, codec::MediaError> register_plugin(std::shared_ptr<sdk::Plugin> plugin);

  void set_stream_manager(std::shared_ptr<sdk::StreamManager> sm) { stream_manager = std::move(sm); }
  void set_unified_config(std::shared_ptr<config::UnifiedConfig> c) { unified_config = std::move(c); }
  void set_service_registry(std::shared_ptr<sdk::ServiceRegistry> r) { service_registry = std::move(r); }

  // Records that start-up does not run the plugin: the entry's reason and the disabled list.
  void mark_disabled(const std::string& name, std::string reason);

  // Starts one plugin: a child of `cancel` goes into the entry, the given (already started) work is
  // handed to set_work and kept in the entry, then the plugin's start is awaited with the child token.
  // An unknown name fails with PluginNotFound.
  boost::asio::awaitable<Result<void, codec::MediaError>> start_plugin(std::string name,
                                                                      std::shared_ptr<sdk::WorkHandle> work);

  PluginEntry* find(const std::string& name);
  const PluginEntry* find(const std::string& name) const;

  std::vector<std::pair<std::string, std::string>> disabled_plugins;
  std::unordered_map<std::string, PluginEntry> plugins;
  async::CancellationToken cancel;
  std::shared_ptr<sdk::StreamManager> stream_manager;
  std::shared_ptr<config::UnifiedConfig> unified_config;
  std::shared_ptr<sdk::RecordingDb> recording_service;
  std::shared_ptr<sdk::PlaybackService> playback_service;
  std::shared_ptr<sdk::ServiceRegistry> service_registry;
  std::shared_ptr<sdk::RoomApi> room_api;
};

}  // namespace ostrivel::manager::plugin
