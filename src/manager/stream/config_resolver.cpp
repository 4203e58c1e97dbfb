#include "config/common.hpp"
#include "config/global.hpp"
#include "config/publish.hpp"
#include "config/unified.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"

#include <map>
#include <shared_mutex>

namespace ostrivel::manager::stream {

namespace {

AuthSettings auth_from(const config::CommonConfig& c) {
  AuthSettings a;
  a.enable_auth = c.enable_auth;
  a.publish_key = c.publish.key;
  a.subscribe_key = c.subscribe.key;
  a.secret_arg_name = c.publish.secret_arg_name;
  a.expire_arg_name = c.publish.expire_arg_name;
  return a;
}

class UnifiedResolver final : public ConfigResolver {
 public:
  explicit UnifiedResolver(std::shared_ptr<config::UnifiedConfig> u) : u_(std::move(u)) {}
  std::optional<AuthSettings> plugin_auth(std::string_view plugin) override {
    const auto global = global_auth();
    if (plugin == "global") return global;
    auto r = u_->get_plugin_config<config::CommonConfig>(plugin);
    if (!r.ok()) return std::nullopt;
    auto a = auth_from(r.value());
    // The global switch and the global publish and subscribe keys apply where the plugin sets
    // none of its own: a plugin section that is silent on them does not open what the global
    // configuration closes.
    a.enable_auth = a.enable_auth || global.enable_auth;
    if (a.publish_key.empty()) a.publish_key = global.publish_key;
    if (a.subscribe_key.empty()) a.subscribe_key = global.subscribe_key;
    return a;
  }
  AuthSettings global_auth() override { return auth_from(u_->snapshot_global_config().common); }

  // Resolving the layers and reading the global section costs far more than a request should:
  // each plugin's settings are resolved once per configuration change and shared until the next.
  std::shared_ptr<const AuthSettings> auth_for(std::string_view plugin) override {
    const std::uint64_t generation = u_->generation();
    {
      std::shared_lock lk(mu_);
      auto it = cache_.find(plugin);
      if (it != cache_.end() && it->second.generation == generation) return it->second.settings;
    }
    auto made = ConfigResolver::auth_for(plugin);
    std::unique_lock lk(mu_);
    auto& slot = cache_[std::string(plugin)];
    // Resolved from the layers as they were at `generation` or later: never older than the slot.
    if (!slot.settings || slot.generation <= generation) slot = Cached{generation, made};
    return made;
  }

 private:
  struct Cached {
    std::uint64_t generation = 0;
    std::shared_ptr<const AuthSettings> settings;
  };
  std::shared_ptr<config::UnifiedConfig> u_;
  std::shared_mutex mu_;
  std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace

std::shared_ptr<ConfigResolver> make_config_resolver(std::shared_ptr<config::UnifiedConfig> unified) {
  if (!unified) return nullptr;
  return std::make_shared<UnifiedResolver>(std::move(unified));
}

void StreamManager::set_config_resolver(std::shared_ptr<config::UnifiedConfig> unified) {
  set_config_resolver(make_config_resolver(std::move(unified)));
}

PublishSettings publish_settings_from(const config::PublishConfig& cfg) {
  return publish_settings_from(cfg.buffer_time, cfg.max_buffer_time, cfg.wait_close_timeout, cfg.publish_timeout,
                               cfg.ring_size, cfg.audio_buffer_capacity, cfg.max_fps);
}

StreamManagerConfig stream_manager_config_from(const config::PublishConfig& cfg) {
  StreamManagerConfig m;
  m.dispatcher_workers = 0;
  m.publish_defaults = publish_settings_from(cfg);
  m.subscriber_wait_timeout = std::chrono::seconds(30);
  m.idle_timeout = std::chrono::seconds(cfg.idle_timeout == 0 ? 60 : static_cast<std::int64_t>(cfg.idle_timeout));
  m.delay_close_time = std::chrono::seconds(static_cast<std::int64_t>(cfg.delay_close_time));
  m.maintenance_interval = std::chrono::seconds(10);
  return m;
}

}  // namespace ostrivel::manager::stream
