/*
 * Takes the loader's plugin table through its life: each pass walks a copy of the names and looks
 * the entry up afresh. Initialisation runs first and records on the entry, through mark_disabled,
 * why a plugin is off; the report, start and route passes then leave such entries out. An
 * initialisation failure costs one plugin, while a start failure ends the pass and goes back to
 * the caller. Routes that share a path are merged into one handler that chooses by HTTP method. At
 * shutdown the loader's token is cancelled before the running plugins are stopped one after
 * another.
 */
#include "main/plugin_passes.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "codec/media_error.hpp"
#include "config/env.hpp"
#include "config/unified.hpp"
#include "manager/plugin/loader.hpp"
#include "main/sql_database.hpp"
#include "main/local_ip.hpp"
#include "sdk/engine_context.hpp"
#include "sdk/services/live_pull.hpp"
#include "sdk/services/secret_sealer.hpp"
#include "sdk/services/public_address.hpp"
#include "util/network/public_ip.hpp"
#include "sdk/http/handler.hpp"
#include "sdk/http/registrar.hpp"
#include "sdk/plugin/plugin.hpp"
#include "sdk/plugin/task_failure.hpp"

namespace ostrivel::main_app {
namespace {

// The engine's public-address lookup as plugins see it: asked only when a plugin needs it, and
// then once per process (the services named by OSTRIVEL_PUBLIC_IP_URLS; empty: no lookup).
class HostPublicAddress final : public sdk::PublicAddressService {
 public:
  // detect_local_ip goes in as a callable, so the lookup decides when to run it; of the addresses
  // that come back, the public one alone is returned.
  boost::asio::awaitable<std::string> public_ip() override {
    auto op = util::network::resolve_addresses([] { return detect_local_ip(); }, util::network::public_ip_urls_from_env());
    auto a = co_await std::move(op);
    co_return a.public_ip;
  }
};


const Logger log{"ostrivel"};
const Logger plugin_log{"ostrivel::manager::plugin"};

// Error types differ in how they give their text: a to_string() member is preferred, otherwise a
// free to_string found through the argument's namespace is called.
template <typename E>
std::string error_text(const E& e) {
  if constexpr (requires { e.to_string(); }) return e.to_string();
  else return to_string(e);
}

// A copy of the keys, so a pass can suspend in co_await or call mark_disabled without holding an
// iterator into the table.
std::vector<std::string> names_of(const manager::plugin::PluginLoader& loader) {
  std::vector<std::string> names;
  names.reserve(loader.plugins.size());
  for (const auto& [name, entry] : loader.plugins) names.push_back(name);
  return names;
}

// Both sides must agree: no reason recorded by the loader, and the plugin itself saying it is
// enabled. An entry without a plugin instance does not run.
bool runs(const manager::plugin::PluginEntry& e) { return !e.disabled_reason && e.plugin && e.plugin->is_enabled(); }

// Holds one handler per method of a single path. The map is filled at construction and not changed
// afterwards, so lookups need no lock.
class MethodRouter final : public sdk::http::PluginHttpHandler {
 public:
  explicit MethodRouter(std::map<sdk::http::HttpMethod, std::shared_ptr<sdk::http::PluginHttpHandler>> routes)
      : routes_(std::move(routes)) {}

  boost::asio::awaitable<sdk::http::HttpResponse> handle(sdk::http::HttpRequest request) override {
    // A method name that does not parse is treated like one without a route, so both get the 405.
    auto method = sdk::http::parse_http_method(request.method);
    auto it = method ? routes_.find(*method) : routes_.end();
    if (it == routes_.end()) {
      // The 405 names what the path does accept, in the map's key order: with Get and Post
      // registered, the header lists the two upper-case names joined by ", ".
      std::string allow;
      for (const auto& [m, h] : routes_) {
        if (!allow.empty()) allow += ", ";
        allow += base::to_upper(sdk::http::to_string(m));
      }
      co_return sdk::http::HttpResponse::method_not_allowed().with_header("Allow", allow).with_text(
          "Method Not Allowed");
    }
    // This reference lives in the coroutine frame and keeps the handler alive until its answer is
    // complete, even if the router is released meanwhile.
    std::shared_ptr<sdk::http::PluginHttpHandler> keep = it->second;
    auto op = keep->handle(std::move(request));
    co_return co_await std::move(op);
  }
  bool answers_preflight() const override { return routes_.count(sdk::http::HttpMethod::Options) > 0; }
  // The head checks of the route of the request's method.
  sdk::http::HeadCheck head_check(std::string_view method, std::string_view sub_path) const override {
    // Without a route there is nothing to check on the head; the request goes on to handle, which
    // answers 405. The two methods below follow the same rule.
    const auto* h = route_of(method);
    return h ? h->head_check(method, sub_path) : sdk::http::HeadCheck::None;
  }
  std::optional<sdk::http::HttpResponse> refuse_head(const sdk::http::HttpRequest& head) const override {
    const auto* h = route_of(head.method);
    return h ? h->refuse_head(head) : std::nullopt;
  }
  std::size_t head_proof_bytes(std::string_view method, std::string_view sub_path) const override {
    const auto* h = route_of(method);
    return h ? h->head_proof_bytes(method, sub_path) : 0;
  }

 private:
  // The pointer is borrowed from routes_ and is valid as long as the router; null means the method
  // is unknown or has no route here.
  const sdk::http::PluginHttpHandler* route_of(std::string_view method) const {
    auto m = sdk::http::parse_http_method(method);
    auto it = m ? routes_.find(*m) : routes_.end();
    return it == routes_.end() ? nullptr : it->second.get();
  }

  std::map<sdk::http::HttpMethod, std::shared_ptr<sdk::http::PluginHttpHandler>> routes_;
};

}  // namespace

// The variable's name is filled in whatever the result, and the caller uses it in its log line.
// For "rtmp" it is RTMP_ENABLE: "False" and "0" switch the plugin off, while "no", an unset
// variable or invalid UTF-8 leave it on.
bool disabled_by_env(const config::EnvSource& env, const std::string& plugin, std::string& variable) {
  variable = base::to_upper(plugin) + "_ENABLE";
  auto v = env.get(variable);
  if (!v || !config::is_valid_utf8(*v)) return false;
  return base::ascii_iequals(*v, "false") || *v == "0";
}

boost::asio::awaitable<std::optional<std::string>> init_plugins(manager::plugin::PluginLoader& loader,
                                                                PluginPassServices services) {
  // Every plugin's init is handed these two, so their absence fails the whole pass before any
  // entry is touched.
  if (!loader.stream_manager) co_return std::string("PluginLoad(\"StreamManager not set\")");
  if (!loader.unified_config) co_return std::string("PluginLoad(\"ConfigLoader not set\")");
  std::shared_ptr<const config::EnvSource> env = services.env ? services.env : config::process_env();
  for (const auto& name : names_of(loader)) {
    // The cheap refusals come first: configuration, then environment, then an unusable section.
    // The first that applies gives the recorded reason, and init is not called.
    if (!loader.unified_config->is_plugin_enabled(name)) {
      log.info("Plugin '{}' is disabled in configuration", name);
      loader.mark_disabled(name, "disabled in configuration");
      continue;
    }
    std::string variable;
    if (disabled_by_env(*env, name, variable)) {
      log.info("Plugin '{}' is disabled by environment variable {}", name, variable);
      loader.mark_disabled(name, "disabled by " + variable);
      continue;
    }
    // A section whose listen address (or secret) does not read keeps its plugin off: the plugin's
    // own fallback to its defaults would open a listener on an address the file does not name.
    if (auto why = loader.unified_config->unusable_section(name)) {
      log.error("Failed to initialize plugin '{}': {}", name, *why);
      if (auto* entry = loader.find(name)) entry->error = *why;
      loader.mark_disabled(name, "init failed: " + *why);
      continue;
    }
    log.info("Initializing plugin: {}", name);
    // Each plugin gets a context of its own. A service the host does not have is left out instead
    // of being inserted as a null pointer.
    sdk::EngineContext ctx(services.stream_service ? services.stream_service() : nullptr);
    if (loader.recording_service) ctx.insert<sdk::RecordingDb>(loader.recording_service);
    if (loader.playback_service) ctx.insert<sdk::PlaybackService>(loader.playback_service);
    if (loader.service_registry) ctx.insert<sdk::ServiceRegistry>(loader.service_registry);
    if (loader.room_api) ctx.insert<sdk::RoomApi>(loader.room_api);
    if (services.db_pool) ctx.insert<db::DbPool>(services.db_pool);
    if (services.db_pool) ctx.insert<sdk::SqlDatabase>(make_sql_database(services.db_pool));
    if (services.access_guard) ctx.set_access_guard(services.access_guard);
    if (services.live_pull) ctx.insert<sdk::LiveAuxService>(services.live_pull);
    if (services.sealer) ctx.insert<sdk::SecretSealer>(services.sealer);
    ctx.insert<sdk::PublicAddressService>(std::make_shared<HostPublicAddress>());
    auto* entry = loader.find(name);
    if (!entry || !entry->plugin) continue;
    // Has to come before init, so that the plugin can already reach the host's services while it
    // initialises.
    entry->plugin->set_engine_context(std::move(ctx));
    std::shared_ptr<config::ConfigLoader> cfg = loader.unified_config;
    auto op = entry->plugin->init(loader.stream_manager, cfg);
    auto r = co_await std::move(op);
    if (r) {
      log.debug("Plugin '{}' initialized successfully", name);
      // A plugin its own section keeps off is off everywhere: not listed among the enabled, not
      // shown running, no routes.
      if (entry->plugin->state() == sdk::PluginState::Disabled) {
        log.info("Plugin '{}' is disabled in configuration", name);
        loader.mark_disabled(name, "disabled in configuration");
      }
    } else {
      // Taken before config_fault is asked, because that callback compares against the start's own
      // text and may replace it.
      std::string text = error_text(r.error());
      // A value of the configuration the plugin refuses is named with the layer it came from.
      if (services.config_fault)
        if (auto fault = services.config_fault(name, text)) text = std::move(*fault);
      log.error("Failed to initialize plugin '{}': {}", name, text);
      // Looked up again because init may have suspended since the pointer was taken.
      entry = loader.find(name);
      if (entry) entry->error = text;
      // plugins_off_for_errors recognises a failure by the prefix "init failed: " and cuts off its
      // 13 characters; a change of wording here must be made there too.
      loader.mark_disabled(name, "init failed: " + text);
    }
  }
  co_return std::nullopt;
}

// Names are quoted and comma-separated, so two running plugins give ["flv", "rtmp"] and none gives
// [].
void report_enabled_plugins(const manager::plugin::PluginLoader& loader) {
  std::string list = "[";
  bool first = true;
  for (const auto& name : names_of(loader)) {
    const auto* e = loader.find(name);
    if (!e || !runs(*e)) continue;
    if (!first) list += ", ";
    first = false;
    list += "\"" + name + "\"";
  }
  list += "]";
  log.info("Enabled plugins: {}", list);
  for (const auto& [name, reason] : loader.disabled_plugins) log.warn("Plugin '{}' disabled: {}", name, reason);
}

boost::asio::awaitable<std::optional<StartFailure>> start_plugins(manager::plugin::PluginLoader& loader,
                                                                  PluginPassServices services) {
  for (const auto& name : names_of(loader)) {
    auto* e = loader.find(name);
    if (!e) continue;
    if (!runs(*e)) {
      log.debug("Skipping disabled plugin: {}", name);
      continue;
    }
    log.info("Starting plugin: {}", name);
    // The work node is optional: without the factory, or when it gives null, the plugin is started
    // with a null handle.
    std::shared_ptr<sdk::WorkHandle> work = services.new_work ? services.new_work(name) : nullptr;
    auto op = loader.start_plugin(name, work);
    auto r = co_await std::move(op);
    std::shared_ptr<sdk::Plugin> plugin = loader.find(name) ? loader.find(name)->plugin : nullptr;
    // Only a start that answers an error fails the pass. A plugin whose own task fails after its
    // start (a GB28181 SIP server whose socket cannot be opened) runs on and shows itself failed
    // in the status: reading its state here would race that task.
    if (r) {
      log.info("Plugin '{}' started successfully", name);
      continue;
    }
    std::string text = error_text(r.error());
    // A configuration the operator cannot see in the file (a stored one) is named, with the way out.
    if (services.config_fault)
      if (auto fault = services.config_fault(name, text)) text = std::move(*fault);
    plugin_log.error("Failed to start plugin '{}': {}", name, text);
    if (auto* again = loader.find(name)) again->error = text;
    // Returning here leaves the plugins started earlier running; ending them is up to the caller.
    co_return StartFailure{name, std::move(text)};
  }
  co_return std::nullopt;
}

// All leading slashes are dropped and one is put back, so "flv" with "//api/list" still gives
// "flv/api/list". Slashes further on, a trailing one included, stay as they are.
std::string plugin_route_path(const std::string& prefix, const std::string& route_path) {
  std::size_t i = 0;
  while (i < route_path.size() && route_path[i] == '/') ++i;
  if (i == route_path.size()) return prefix;
  return prefix + "/" + route_path.substr(i);
}

std::shared_ptr<sdk::http::PluginHttpHandler> make_method_router(
    std::vector<std::pair<sdk::http::HttpMethod, std::shared_ptr<sdk::http::PluginHttpHandler>>> routes) {
  std::map<sdk::http::HttpMethod, std::shared_ptr<sdk::http::PluginHttpHandler>> by_method;
  for (auto& [m, h] : routes) by_method[m] = std::move(h);  // a later route of the same method wins
  return std::make_shared<MethodRouter>(std::move(by_method));
}

// Works in two steps per plugin: gather its routes by full path, then give the sink one handler
// for each path. A plugin that is off contributes none.
void register_plugin_routes(manager::plugin::PluginLoader& loader, const RouteSink& sink,
                            const std::shared_ptr<sdk::http::HttpRegistrar>& registrar) {
  for (const auto& name : names_of(loader)) {
    auto* e = loader.find(name);
    if (!e || !runs(*e)) continue;
    // The prefix is the name in the plugin's metadata, not the key it has in the loader's table.
    std::string prefix(e->plugin->metadata().name);
    // Routes of one path are collected first, so that every method of the path is kept.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::pair<sdk::http::HttpMethod, std::shared_ptr<sdk::http::PluginHttpHandler>>>>
        by_path;
    std::map<std::string, std::shared_ptr<sdk::http::PluginHttpHandler>> any_method;
    for (auto& route : e->plugin->routes()) {
      std::string full = plugin_route_path(prefix, route.path);
      log.info("Registered HTTP route from plugin '{}': {} {}", prefix, sdk::http::to_string(route.method), full);
      // Has to be checked before the route is stored below, otherwise the path would count as seen
      // and never enter the order. Paths thus reach the sink in the order the plugin first named
      // them, each once.
      if (!by_path.count(full) && !any_method.count(full)) order.push_back(full);
      if (route.any_method) any_method[full] = std::move(route.handler);
      else by_path[full].emplace_back(route.method, std::move(route.handler));
    }
    for (const auto& full : order) {
      // Without a sink the routes are logged but go nowhere; the registrar call below still takes
      // place.
      if (!sink) continue;
      // A handler of every method answers for itself; specific methods of the same path yield to it.
      if (auto it = any_method.find(full); it != any_method.end()) sink(full, it->second);
      else sink(full, make_method_router(std::move(by_path[full])));
    }
    e->plugin->register_http_handlers(registrar);
  }
}

// Gathers two kinds of failure: an initialisation that was refused, known by its recorded reason,
// and a plugin not marked disabled whose own task reports a failure.
std::optional<std::string> plugins_off_for_errors(const manager::plugin::PluginLoader& loader) {
  std::string list;
  for (const auto& name : names_of(loader)) {
    const auto* e = loader.find(name);
    if (!e) continue;
    std::optional<std::string> why;
    // Off by the operator's word (the section's enable, <NAME>_ENABLE) is no error.
    if (e->disabled_reason && e->disabled_reason->starts_with("init failed: ")) why = e->disabled_reason->substr(13);
    else if (!e->disabled_reason && e->plugin)
      if (const auto* source = dynamic_cast<const sdk::TaskFailureSource*>(e->plugin.get())) why = source->task_failure();
    if (!why) continue;
    // One phrase: what follows the first "; " is the way out or a repetition.
    if (const auto cut = why->find("; "); cut != std::string::npos) why->resize(cut);
    // For "rtmp" with the reason "init failed: port in use; choose another", the prefix and the
    // tail are gone by now and the entry reads 'rtmp' (port in use).
    list += fmt::format("{}'{}' ({})", list.empty() ? "" : ", ", name, *why);
  }
  if (list.empty()) return std::nullopt;
  return "Plugins off for an error: " + list;
}

// The total counts table entries, including those without an instance or in another state, so
// running and disabled need not add up to it.
void log_plugin_status(const manager::plugin::PluginLoader& loader) {
  std::size_t running = 0, disabled = 0;
  for (const auto& [name, e] : loader.plugins) {
    if (!e.plugin) continue;
    auto s = e.plugin->state();
    if (s == sdk::PluginState::Running) ++running;
    else if (s == sdk::PluginState::Disabled) ++disabled;
  }
  log.info("Plugin status: {} total, {} running, {} disabled", loader.plugins.size(), running, disabled);
}

boost::asio::awaitable<void> stop_all_plugins(manager::plugin::PluginLoader& loader) {
  // Comes before the first stop, so work watching the token can wind down while the plugins are
  // stopped in turn.
  loader.cancel.cancel();
  for (const auto& name : names_of(loader)) {
    auto* e = loader.find(name);
    if (!e || !e->plugin || e->plugin->state() != sdk::PluginState::Running) continue;
    plugin_log.info("Stopping plugin: {}", name);
    // Keeps the plugin alive while its stop is suspended, whatever happens to the table entry.
    std::shared_ptr<sdk::Plugin> keep = e->plugin;
    auto op = keep->stop();
    auto r = co_await std::move(op);
    if (!r) plugin_log.error("Failed to stop plugin '{}': {}", name, error_text(r.error()));
  }
}

}  // namespace ostrivel::main_app
