/*
 * Builds the configuration store's services on an already opened pool, attaches their hot reload
 * to the unified configuration and registers the HTTP handlers for configuration. A change given
 * to the applier from make_change_applier goes to the dispatcher, which holds one handler for each
 * plugin that can take changes while running, and the plugin's answer comes back as a
 * ChangeReport. Updates written elsewhere take another path: a polling coroutine compares update
 * times and asks the hot-reload manager for a refresh.
 */
#include "main/config_stage.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "base/log.hpp"
#include "yaml/json.hpp"
#include "db/dsn.hpp"
#include "http/config_centre/handler.hpp"
#include "http/handlers/config_api.hpp"
#include "http/server/http_server.hpp"
#include "sdk/http/guard.hpp"
#include "manager/plugin/config_lookup.hpp"
#include "manager/plugin/loader.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/http/head_rules.hpp"

namespace ostrivel::main_app {
namespace {

const Logger log{"ostrivel"};

// Adapts a plugin to the dispatcher's handler interface. It shares ownership, so the plugin stays
// alive for as long as the handler is registered.
class PluginRuntimeHandler final : public manager::plugin::PluginConfigHandler {
 public:
  explicit PluginRuntimeHandler(std::shared_ptr<sdk::Plugin> plugin) : plugin_(std::move(plugin)) {}
  Result<manager::plugin::ConfigApplyStatus, std::string> apply(const yaml::Value& config) override {
    auto j = yaml::to_json(config);
    if (!j) return Err(std::string("the configuration cannot be read as JSON"));
    // The plugin answers only success or error, so a success is reported as Applied; this handler
    // never yields PartiallyApplied or RequiresRestart.
    auto r = plugin_->on_config_update(*j);
    if (!r) return Err(r.error().to_string());
    return manager::plugin::ConfigApplyStatus::Applied;
  }

 private:
  std::shared_ptr<sdk::Plugin> plugin_;
};

// The hot reload's polling: a change written to the store by anything but this process (another
// node, a hand edit) is picked up within one interval. Saves made here refresh at once and are
// not read twice: only an update newer than the last refresh asks for another.
boost::asio::awaitable<void> poll_config_store(std::shared_ptr<config_store::HotReloadManager> hot,
                                               std::shared_ptr<config_store::ConfigRepository> repo,
                                               std::chrono::seconds interval) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (hot->is_running()) {
    timer.expires_after(interval);
    boost::system::error_code ec;
    // A cancelled wait lands in `ec` instead of throwing out of the detached coroutine. The
    // manager may also have been stopped during the wait, so is_running() is asked again before
    // the repository is touched.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || !hot->is_running()) break;
    auto op = repo->get_last_update_time();
    auto last = co_await std::move(op);
    // A failed query costs one round only: the loop waits another interval and asks again.
    if (!last) {
      log.debug("Hot reload poll failed: {}", last.error().to_string());
      continue;
    }
    // The outer result has been checked; the inner value is empty when there is no update time to
    // compare. Equal times count as already read: with a last refresh at 12:00:05, an update at
    // 12:00:05 is skipped and one at 12:00:06 causes a refresh.
    if (!*last || **last <= hot->last_refresh()) continue;
    auto refresh = hot->force_refresh();
    if (auto r = co_await std::move(refresh); !r) log.warn("Hot reload refresh failed: {}", r.error().to_string());
  }
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<config_store::ConfigStoreServices>> attach_config_store(
    std::shared_ptr<config::UnifiedConfig> unified, std::shared_ptr<db::DbPool> pool, std::string dsn) {
  using namespace config_store;
  // A null pool is not an error here: the result is null and nothing is logged.
  if (!pool) co_return nullptr;
  KeySource keys;
  // A variable that is set but empty counts as unset, so it cannot become an empty key.
  if (const char* k = std::getenv(std::string(kEncryptionKeyVariable).c_str()); k && *k) keys.setting = std::string(k);
  // Only a SQLite database kept in a file gives a path to derive a key file from. For an in-memory
  // database or another kind of DSN, key_file stays unset.
  if (auto parsed = db::parse_sqlite_dsn(dsn); parsed && !parsed->in_memory) keys.key_file = key_file_for_database(parsed->path);
  auto enc = load_encryptor(keys);
  // This check comes before attach_store, so a key that cannot be used leaves the unified
  // configuration as it was.
  if (!enc) {
    log.warn("Failed to initialize config database: Invalid encryption key: {}", enc.error().to_string());
    co_return nullptr;
  }
  auto store = std::make_shared<ConfigStoreServices>();
  store->repository = std::make_shared<SqlConfigRepository>(pool);
  store->encryptor = std::move(enc).value();
  store->items = std::make_shared<ConfigItemService>(store->repository, store->encryptor);
  store->hot_reload = std::make_shared<HotReloadManager>(store->repository, store->encryptor);
  store->dsn = dsn;
  unified->attach_store(store->hot_reload);
  auto hot = store->hot_reload;
  constexpr std::chrono::seconds kPollInterval{5};
  auto op1 = hot->start(kPollInterval);
  auto started = co_await std::move(op1);
  const auto executor = co_await boost::asio::this_coro::executor;
  // A failed start does not discard the store: it stays attached and is still returned, but no
  // polling coroutine runs. When polling does run, the coroutine holds its own references to the
  // manager and repository, so both live until it sees is_running() turn false, which can take one
  // interval.
  if (!started)
    log.warn("Failed to start hot reload: {}", started.error().to_string());
  else
    boost::asio::co_spawn(executor, poll_config_store(hot, store->repository, kPollInterval), boost::asio::detached);
  log.info("Database configuration initialized: {}", db::mask_dsn(dsn));
  log.info("Unified configuration database initialized");
  co_return store;
}

config_store::ChangeApplier make_change_applier(std::shared_ptr<manager::plugin::ConfigChangeDispatcher> dispatcher,
                                                boost::asio::strand<boost::asio::any_io_executor> strand) {
  // The applier holds the dispatcher weakly, so keeping the applier does not prolong the
  // dispatcher's life. Once the dispatcher is gone, a change gets no report.
  std::weak_ptr<manager::plugin::ConfigChangeDispatcher> weak = dispatcher;
  return [weak, strand](config::ConfigChangeEvent ev) -> boost::asio::awaitable<std::optional<config_store::ChangeReport>> {
    // Changes are applied one at a time on the dispatcher's strand, in the order they were made.
    co_await boost::asio::post(boost::asio::bind_executor(strand, boost::asio::use_awaitable));
    // Locked only after the hop to the strand, because the dispatcher may have gone while the
    // change was queued. The local pointer then keeps it alive through the call.
    auto d = weak.lock();
    if (!d) co_return std::nullopt;
    auto r = d->apply_change_report(ev);
    // Two layers are unpacked: an empty outer value means there is nothing to report, while the
    // inner result carries either the handler's error or its status.
    if (!r) co_return std::nullopt;
    config_store::ChangeReport report;
    if (!*r) {
      report.outcome = config_store::ChangeReport::Outcome::Failed;
      report.error = r->error();
    } else {
      switch (r->value()) {
        case manager::plugin::ConfigApplyStatus::Applied: report.outcome = config_store::ChangeReport::Outcome::Applied; break;
        case manager::plugin::ConfigApplyStatus::PartiallyApplied:
          report.outcome = config_store::ChangeReport::Outcome::PartiallyApplied;
          break;
        case manager::plugin::ConfigApplyStatus::RequiresRestart:
          report.outcome = config_store::ChangeReport::Outcome::RequiresRestart;
          break;
      }
    }
    co_return report;
  };
}

void register_runtime_config_handlers(manager::plugin::PluginLoader& loader,
                                      manager::plugin::ConfigChangeDispatcher& dispatcher) {
  for (auto& [name, entry] : loader.plugins) {
    // Entries without a plugin object are skipped. The handler is registered under the loader's
    // own key for the plugin, so changes must be dispatched by that name.
    if (entry.plugin && entry.plugin->applies_config_at_runtime())
      dispatcher.register_handler(name, std::make_shared<PluginRuntimeHandler>(entry.plugin));
  }
}

void register_config_api(http::HttpServer& server, config_store::ConfigRoad road,
                         std::shared_ptr<const sdk::http::AccessGuard> guard) {
  server.register_handler("api/config", std::make_shared<http::ConfigApiHandler>(std::move(road), guard));
  log.info("Configuration API handler registered at /api/config");
}

std::shared_ptr<http::ConfigCenterState> make_config_center(config_store::ConfigRoad road,
                                                            std::shared_ptr<manager::plugin::StructDefaults> defaults) {
  // The callback shares the defaults table and looks a name up when it is called, not when the
  // state is made. Without a table, every name has no defaults.
  return std::make_shared<http::ConfigCenterState>(std::move(road), [defaults](const std::string& name) {
    return defaults ? defaults->get(name) : std::nullopt;
  });
}

void register_config_center(http::HttpServer& server, std::shared_ptr<http::ConfigCenterState> state,
                            std::shared_ptr<const sdk::http::AccessGuard> guard) {
  // The pages and views are reads; saves, resets and the shape check (which runs a save's
  // preparation) act.
  using sdk::http::HeadCheck;
  // The last row catches what the first two leave: a GET on any path is a read, a POST to "page"
  // is a read as well, and a POST to another path is checked as an action.
  server.register_handler("config", sdk::http::with_head_rules(
                                        std::make_shared<http::ConfigCenterHandler>(std::move(state), guard),
                                        {{"GET HEAD", "**", HeadCheck::Read},
                                         {"POST", "page", HeadCheck::Read},
                                         {"*", "**", HeadCheck::Act}}));
  log.info("Config framework handler registered at /config");
}

}  // namespace ostrivel::main_app
