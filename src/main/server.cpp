#include "main/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "codec/media_error.hpp"
#include "config/change_event.hpp"
#include "config/manager.hpp"
#include "config/unified.hpp"
#include "core/task/task.hpp"
#include "core/task/work.hpp"
#include "db/database.hpp"
#include "db/recording_db.hpp"
#include "db/seed.hpp"
#include "grpc/http_grpc_bridge/bridge.hpp"
#include "grpc/server/grpc_server.hpp"
#include "http/blocking_pool.hpp"
#include "http/config.hpp"
#include "http/config_centre/state.hpp"
#include "http/manager_streams.hpp"
#include "http/server/accept_loop.hpp"
#include "http/server/http_server.hpp"
#include "http/static_ui.hpp"
#include <nlohmann/json.hpp>

#include "main/access_guard.hpp"
#include "main/api_stage.hpp"
#include "main/config_file.hpp"
#include "main/config_readers.hpp"
#include "main/config_stage.hpp"
#include "main/db_stage.hpp"
#include "main/listen_addr.hpp"
#include "main/listeners.hpp"
#include "main/local_ip.hpp"
#include "main/logging.hpp"
#include "main/panic.hpp"
#include "main/plugin_passes.hpp"
#include "main/shutdown.hpp"
#include "main/version.hpp"
#include "manager/plugin/config_lookup.hpp"
#include "manager/plugin/loader.hpp"
#include "sdk/plugin/task_failure.hpp"
#include "manager/service_registry.hpp"
#include "manager/stream/playback_adapter.hpp"
#include "manager/stream/recording_adapter.hpp"
#include "manager/stream/publish_service.hpp"
#include "manager/stream/settings.hpp"
#include "manager/stream/stream_manager.hpp"
#include "plugin/builtin.hpp"
#include "main/live_pull.hpp"
#include "main/secret_sealer.hpp"
#include "room/api.hpp"
#include "room/connection.hpp"
#include "room/reporting/api.hpp"
#include "room/reporting/api_session.hpp"
#include "room/moderation_api.hpp"
#include "room/service.hpp"
#include "user_system/auth.hpp"
#include "user_system/handler.hpp"
#include "user_system/mod.hpp"
#include "util/network/public_ip.hpp"
#include "sdk/network/accept_loop.hpp"
#include "sdk/network/descriptor_share.hpp"
// Last: the schema records live in a namespace (sdk::config) that the plugin headers must not see first.
#include "main/schema_bounds.hpp"
#include "main/schema_fields.hpp"
#include "yaml/json.hpp"
#include "yaml/merge.hpp"
#include "main/schemas.hpp"
#include "sdk/http/head_rules.hpp"

namespace ostrivel::main_app {
namespace {

const Logger log{"ostrivel"};

// Everything start-up builds, held for the life of the process.
struct Startup {
  std::size_t descriptor_limit = 0;  // RLIMIT_NOFILE in force, 0 when unknown
  boost::asio::any_io_executor ex;
  std::shared_ptr<config::ConfigManager> config_manager;
  std::shared_ptr<config::UnifiedConfig> config;
  config::GlobalConfig global;
  std::shared_ptr<manager::stream::StreamManager> stream_manager;
  std::shared_ptr<http::HttpServer> http;
  std::shared_ptr<http::ShutdownSignal> http_shutdown = std::make_shared<http::ShutdownSignal>();
  std::shared_ptr<manager::plugin::PluginLoader> loader;
  std::shared_ptr<manager::ServiceRegistry> registry;
  std::shared_ptr<manager::plugin::ConfigChangeDispatcher> dispatcher;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> dispatcher_strand;
  std::shared_ptr<config_store::ConfigStoreServices> config_store;
  DatabaseStage database;
  bool grpc_enabled = false;
  std::shared_ptr<ConfigSchemaStore> schemas = std::make_shared<ConfigSchemaStore>();
  std::shared_ptr<manager::plugin::StructDefaults> struct_defaults = std::make_shared<manager::plugin::StructDefaults>();
  core::task::Work::Ptr http_work;
  core::task::Work::Ptr grpc_work;
  // Ready when the HTTP accept loop has ended.
  std::shared_ptr<std::promise<void>> http_stopped = std::make_shared<std::promise<void>>();
  std::shared_future<void> http_stopped_future = http_stopped->get_future().share();
  // Ready when the gRPC server task has ended; not valid when none was started.
  std::shared_future<void> grpc_stopped_future;
  // Ready when the start-up's seeding of scoped roles has ended; not valid when none was started.
  std::shared_future<void> seeding_done;
  // The service through which plugins publish, one for all of them.
  std::shared_ptr<sdk::StreamPublishService> stream_service;
  // The address this machine reaches the outside network by, found once at start-up.
  std::string local_ip;
  // Who may act, for every door.
  std::shared_ptr<const sdk::http::AccessGuard> guard;
  // The rooms of meetings, live shows and chats; none when the "room" section disables them.
  std::shared_ptr<room::RoomService> rooms;
  // The "room" section as read at start-up: the record, and whether it came from the section.
  config::RoomConfig room_config;
  bool room_config_loaded = false;
  std::optional<std::string> room_config_invalid;
  // The addresses this process opened at its start (its plugins that run, HTTP and gRPC): a save
  // does not try to bind them, they are free again at the next start.
  std::shared_ptr<std::vector<Listener>> held_listeners = std::make_shared<std::vector<Listener>>();
  // The start's last line, the plugins that are off for an error: written once "Server started"
  // and the seeding's lines are out.
  struct LastWord {
    std::atomic<int> pending{1};
    std::function<void()> say;
    void done() {
      if (pending.fetch_sub(1) == 1 && say) say();
    }
  };
  std::shared_ptr<LastWord> last_word = std::make_shared<LastWord>();
};

// --- the steps of start-up, in order -------------------------------------------------------

void create_stream_manager(Startup& s) {
  auto cfg = manager::stream::stream_manager_config_from(s.global.common.publish);
  s.stream_manager = manager::stream::StreamManager::create(cfg, s.ex);
  s.stream_manager->set_config_resolver(s.config);
  s.stream_manager->start();
}

std::optional<unsigned long> positive_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n == 0) {
    log.warn("Ignoring {}={}: not a positive number", name, v);
    return std::nullopt;
  }
  return n;
}

void configure_http_server(Startup& s) {
  const auto& h = s.global.common.http;
  http::HttpServerSettings settings;
  if (!h.listen_addr.empty()) settings.listen_addr = h.listen_addr;
  settings.cors = h.cors;
  settings.cors_origins = h.cors_origins;
  settings.guard = s.guard;
  settings.read_timeout = std::chrono::seconds(h.read_timeout);
  settings.write_timeout = std::chrono::seconds(h.write_timeout);
  // The section's idle connection time-out bounds how long a persistent connection waits for
  // its next request.
  settings.idle_timeout = std::chrono::seconds(h.idle_timeout);
  // Serving loops and the bound on open connections are process settings, not configuration
  // keys: the section's keys are fixed by the configuration model.
  if (auto n = positive_env("OSTRIVEL_HTTP_THREADS")) settings.threads = static_cast<unsigned>(*n);
  if (auto n = positive_env("OSTRIVEL_HTTP_MAX_CONNECTIONS")) settings.max_connections = static_cast<std::size_t>(*n);
  if (auto n = positive_env("OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS"))
    settings.max_connections_per_address = static_cast<std::size_t>(*n);
  if (auto n = positive_env("OSTRIVEL_HTTP_MAX_WEBSOCKETS")) settings.max_websockets = static_cast<std::size_t>(*n);
  // The HTTP door joins the descriptor share first: the plugins' doors are fitted around it.
  settings.connection_gate = sdk::network::ConnectionGate::create(
      {"HTTP", Logger{"ostrivel::http::server"}, {}, {}},
      {settings.max_connections, settings.max_connections_per_address});
  sdk::network::share_descriptors(settings.connection_gate);
  if (auto n = positive_env("OSTRIVEL_HTTP_WEBSOCKET_PING_SECONDS"))
    settings.websocket_ping_after = std::chrono::seconds(std::min<long long>(static_cast<long long>(*n), 3600));
  s.http = http::HttpServer::create(settings, http::make_manager_stream_services(s.stream_manager));
  log.info("HTTP server configured on {}", s.http->addr_text());
}

void create_plugin_loader(Startup& s) {
  s.loader = std::make_shared<manager::plugin::PluginLoader>();
  s.loader->set_stream_manager(s.stream_manager);
  s.loader->set_unified_config(s.config);
}

void create_service_registry(Startup& s) {
  s.registry = std::make_shared<manager::ServiceRegistry>();
  plugin::register_builtin_puller_factories(*s.registry);
  s.loader->set_service_registry(s.registry);
}

void find_local_ip(Startup& s) {
  s.local_ip = detect_local_ip();
  log.debug("Local address: {}", s.local_ip);
}

void start_config_dispatcher(Startup& s) {
  s.dispatcher = std::make_shared<manager::plugin::ConfigChangeDispatcher>(s.config);
  // Changes are applied one at a time, in the order they were made, off the caller's thread.
  auto strand = boost::asio::make_strand(s.ex);
  s.dispatcher_strand = strand;
  std::weak_ptr<manager::plugin::ConfigChangeDispatcher> weak = s.dispatcher;
  s.config->set_change_sender([weak, strand](const config::ConfigChangeEvent& event) {
    boost::asio::post(strand, [weak, event] {
      if (auto d = weak.lock()) d->apply_change(event);
    });
  });
  log.info("ConfigChangeDispatcher started for hot-reload support");
}

std::optional<std::string> register_plugins(Startup& s) {
  auto r = plugin::register_builtin_plugins(*s.loader);
  if (!r) return r.error().debug_string();
  log.info("Registered {} static plugins", s.loader->plugins.size());
  return std::nullopt;
}

// An address that does not read or resolve ends the start, as HTTP's does: gRPC never falls back
// to every interface.
std::optional<std::string> decide_grpc(Startup& s) {
  s.grpc_enabled = !s.global.common.tcp.listen_addr.empty();
  if (!s.grpc_enabled) return std::nullopt;
  auto ep = grpc_listen_addr(s.global);
  if (ep) return std::nullopt;
  const std::string path = s.config->config_manager()->config_path();
  std::string why = fmt::format("{} ({}); correct it there", ep.error(), path.empty() ? std::string("config.yaml") : path);
  log.error("{}", why);
  return why;
}

// gRPC's address as the start reads it (decide_grpc has read it).
SocketAddress grpc_address(const Startup& s) {
  auto ep = grpc_listen_addr(s.global);
  if (!ep) return SocketAddress{"127.0.0.1", 50051, false};
  return SocketAddress{ep->address().to_string(), ep->port(), ep->address().is_v6()};
}

void open_database(Startup& s) {
  db::DbSettings d;
  d.dsn = s.global.db.dsn;
  d.max_open_conns = s.global.db.max_open_conns;
  d.max_idle_conns = s.global.db.max_idle_conns;
  d.conn_max_lifetime = s.global.db.conn_max_lifetime;
  s.database = run_database_stage(d, db::seed_settings_from_env());
}

void fill_service_slots(Startup& s) {
  s.loader->playback_service = std::make_shared<manager::stream::PlaybackAdapter>();
  s.stream_service = std::make_shared<manager::stream::StreamPublishServiceImpl>(s.stream_manager);
  if (s.database.pool) {
    s.loader->recording_service =
        std::make_shared<manager::stream::RecordingDbAdapter>(std::make_shared<db::SqlRecordingDb>(s.database.pool));
  }
}

// What the server registers as a plugin's defaults (its stored defaults and those its plugin gives
// at init), as one object.
nlohmann::json registered_defaults(const manager::plugin::StructDefaults& stored, const config::UnifiedConfig& config,
                                   const std::string& plugin) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& layer : {stored.get(plugin), config.config_manager()->plugin_default(plugin)}) {
    if (!layer) continue;
    auto j = yaml::to_json(*layer);
    if (j && j->is_object()) out.update(*j, true);
  }
  return out;
}

std::vector<Listener> held_now(const manager::plugin::PluginLoader& loader, const std::vector<Listener>& held);

config_store::ConfigRoad config_road(const Startup& s) {
  config_store::ConfigRoad road;
  road.unified = s.config;
  road.store = s.config_store;
  if (s.dispatcher_strand) road.applier = make_change_applier(s.dispatcher, *s.dispatcher_strand);
  auto readers = plugin_config_readers();
  road.readers = readers;
  road.shared_keys = shared_section_keys();
  // The schemas are filled later in start-up, before the first request can reach a save.
  // The names no plugin has that the store holds configurations under, as its last snapshot shows.
  auto stray_check = [schemas = s.schemas, readers, store = s.config_store](const std::string& plugin) {
    auto known = [&](const std::string& name) { return schemas->get(name) || readers->count(name) != 0; };
    if (known(plugin) || !store || !store->hot_reload) return Result<void, std::string>{};
    std::set<std::string> stray;
    const auto snapshot = store->hot_reload->snapshot();
    if (!snapshot) return Result<void, std::string>{};
    for (const auto& [key, value] : snapshot->values) {
      if (!key.starts_with("plugin.")) continue;
      std::string name = key.substr(7);
      if (!known(name)) stray.insert(std::move(name));
    }
    return refuse_stray_config(plugin, stray);
  };
  road.schema_check = [schemas = s.schemas, defaults = s.struct_defaults, config = s.config, readers, stray_check](
                          const std::string& plugin, const nlohmann::json& fields) -> Result<void, std::string> {
    if (auto room = stray_check(plugin); !room) return room;
    auto record = schemas->get(plugin);
    // A plugin is judged by the keys its reader takes, with a schema or without one; a name that
    // is no plugin here is stored as given (the next start names it).
    if (record || readers->count(plugin)) {
      if (auto known = refuse_unknown_fields(record ? *record : sdk::config::PluginSchemaRecord{}, fields,
                                             registered_defaults(*defaults, *config, plugin),
                                             reader_keys(*readers, plugin));
          !known)
        return known;
    }
    if (record)
      if (auto bounded = check_schema_bounds(*record, fields); !bounded) return bounded;
    // The stored changes grow by what each save adds under its maps: the whole is bounded, for
    // every name a configuration is stored under.
    const yaml::Value change = yaml::from_json(fields);
    const auto stored = config->load_plugin_config_from_store(plugin);
    const yaml::Value after =
        stored && stored->is_mapping() && change.is_mapping() ? yaml::deep_merge(*stored, change, config->whole_maps(plugin))
                                                              : change;
    auto after_json = yaml::to_json(after);
    return refuse_oversized_config(after_json ? *after_json : fields);
  };
  road.listener_check = [config = s.config, held = s.held_listeners, loader = s.loader](
                            const std::string& plugin, const yaml::Value& next,
                            const std::optional<yaml::Value>& before) -> std::optional<std::string> {
    const auto& listening = listening_plugins();
    if (std::find(listening.begin(), listening.end(), plugin) == listening.end()) return std::nullopt;
    const auto after = gather_listeners(next_start_reading(*config, plugin, next));
    const auto was = gather_listeners(next_start_reading(*config, plugin, before));
    return judge_listeners(after, was, held_now(*loader, *held), plugin, try_bind);
  };
  road.listener_warnings = [config = s.config, held = s.held_listeners, loader = s.loader](
                               const std::string& plugin, const yaml::Value& next,
                               const std::optional<yaml::Value>& before) -> std::vector<std::string> {
    const auto& listening = listening_plugins();
    if (std::find(listening.begin(), listening.end(), plugin) == listening.end()) return {};
    return listener_warnings(gather_listeners(next_start_reading(*config, plugin, next)),
                             gather_listeners(next_start_reading(*config, plugin, before)), held_now(*loader, *held),
                             try_bind);
  };
  road.unread_fields = plugin_unread_fields();
  road.switch_check = [config = s.config](const std::string& plugin,
                                         const nlohmann::json& fields) -> std::optional<std::string> {
    if (!fields.is_object()) return std::nullopt;
    for (const auto& [key, value] : fields.items()) {
      if (base::to_lower(key) != "enable") continue;
      // The value the start decides anyway (the file's `enable`, then <NAME>_ENABLE) changes
      // nothing; any other would be shown and never read.
      std::string variable;
      const bool runs =
          config->is_plugin_enabled(plugin) && !disabled_by_env(config->config_manager()->env(), plugin, variable);
      if (value.is_boolean() && value.get<bool>() == runs) continue;
      return fmt::format("'{}' is switched by the file's `enable` or {}_ENABLE, which the start reads before the "
                         "plugin; a stored `{}` is not read by this server",
                         plugin, base::to_upper(plugin), key);
    }
    return std::nullopt;
  };
  road.size_check = [config = s.config, stray_check](const std::string& plugin,
                                                    const nlohmann::json& given) -> Result<void, std::string> {
    if (auto room = stray_check(plugin); !room) return room;
    const yaml::Value change = yaml::from_json(given);
    const auto stored = config->load_plugin_config_from_store(plugin);
    const yaml::Value after = stored && stored->is_mapping() && change.is_mapping()
                                  ? yaml::deep_merge(*stored, change, config->whole_maps(plugin))
                                  : change;
    auto after_json = yaml::to_json(after);
    return refuse_oversized_config(after_json ? *after_json : given);
  };
  return road;
}

// The keys of a field named as "tcp.listen_addr", or as the first `...` of a complaint.
std::vector<std::string> field_path(std::string_view field) {
  if (const auto open = field.find('`'); open != std::string_view::npos) {
    const auto close = field.find('`', open + 1);
    field = close == std::string_view::npos ? std::string_view() : field.substr(open + 1, close - open - 1);
  }
  std::vector<std::string> out;
  for (std::size_t at = 0; !field.empty();) {
    const auto dot = field.find('.', at);
    out.emplace_back(field.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

// `why` with the layer of the plugin's configuration that holds the value at `path` (the
// environment variable by name when one sets it; `stored`: the database's item brings it) and a
// way out that can be followed while the server is down.
std::string with_way_out(const Startup& s, const std::string& plugin, const std::vector<std::string>& path, bool stored,
                         const std::string& why) {
  const std::string upper = base::to_upper(plugin);
  const bool address = !path.empty() && (path.back() == "listen_addr" || path.back() == "port");
  if (!path.empty()) {
    const auto layer = s.config->layer_of(plugin, path);
    if (layer.layer == "environment" && layer.variable)
      return fmt::format("the configuration of '{}' (environment variable {}): {}; start without {}, or with {} in it",
                         plugin, *layer.variable, why, *layer.variable, address ? "a free address" : "a value that reads");
  }
  if (stored)
    return fmt::format("the stored configuration of '{}' (database): {}; start once with {}_ENABLE=false, then Reset the "
                       "{} page or save {}, then start without it",
                       plugin, why, upper, upper, address ? "a free address" : "a value that reads");
  const std::string path_text = s.config->config_manager()->config_path();
  return fmt::format("the configuration of '{}' ({}): {}; correct the section '{}' there, or start with {}_ENABLE=false",
                     plugin, path_text.empty() ? std::string("environment") : path_text, why, plugin, upper);
}

// The field of a listener without its section: "tcp.listen_addr" of "rtmp.tcp.listen_addr".
std::string own_field(const Listener& l) { return l.field.substr(l.owner.size() + 1); }

// The listeners of `plugin` alone, as a start reads them from `value` (none: without a store).
std::vector<Listener> listeners_of(const Startup& s, const std::string& plugin, bool with_store) {
  std::optional<yaml::Value> below;
  if (!with_store) {
    below = s.config->read_at_start_without_store(plugin);
    if (!below) below = yaml::Value::mapping();
  }
  StartReading r = next_start_reading(*s.config, plugin, below);
  auto section = r.section;
  r.section = [section, plugin](const std::string& name) -> std::optional<nlohmann::json> {
    if (name != plugin) return std::nullopt;
    return section(name);
  };
  std::vector<Listener> out;
  for (auto& l : gather_listeners(r).listeners)
    if (l.owner == plugin) out.push_back(std::move(l));
  return out;
}

// Whether the stored item moves the listener at `field` of the plugin: its address comes from the
// database then.
bool address_from_store(const Startup& s, const std::string& plugin, const std::string& field) {
  if (!s.config->load_plugin_config_from_store(plugin)) return false;
  const auto with = listeners_of(s, plugin, true);
  const auto without = listeners_of(s, plugin, false);
  auto find = [&field](const std::vector<Listener>& v) -> const Listener* {
    for (const auto& l : v)
      if (l.field == field) return &l;
    return nullptr;
  };
  const Listener* a = find(with);
  const Listener* b = find(without);
  if (!a) return false;
  return !b || a->ip != b->ip || a->first != b->first || a->last != b->last;
}

// Why the plugin's configuration in force cannot start it, with the layer that brings the fault
// and the way out; none when its reader and start-time checks take it and no listener address
// the start failed on comes from the database (a port another program holds in the file's
// address is not the configuration's fault).
std::optional<std::string> configuration_fault(const Startup& s, const std::string& plugin, const std::string& start_text) {
  const auto readers = plugin_config_readers();
  auto reader = readers->find(plugin);
  auto in_force = s.config->get_plugin_config_json(plugin);
  if (reader != readers->end() && reader->second.check && in_force && in_force->is_object()) {
    if (auto refused = reader->second.check(*in_force); !refused && start_text.find(refused.error()) != std::string::npos) {
      if (s.config->load_plugin_config_from_store(plugin)) {
        // The stored item is at fault when what lies below it starts.
        auto below = s.config->read_at_start_without_store(plugin);
        auto below_json = below ? yaml::to_json(*below) : std::nullopt;
        if (!below_json || !below_json->is_object() || reader->second.check(*below_json))
          return with_way_out(s, plugin, field_path(refused.error()), true, refused.error());
      }
      return with_way_out(s, plugin, field_path(refused.error()), false, refused.error());
    }
  }
  // A listener that cannot be bound: the layer of its address, and the other listener of this
  // start that takes the same address, when one does.
  for (const auto& l : listeners_of(s, plugin, true)) {
    if (start_text.find(l.address_text()) == std::string::npos) continue;
    std::string why = start_text;
    for (const auto& other : gather_listeners(next_start_reading(*s.config)).listeners) {
      if (other.owner == plugin || other.range || !listeners_meet(other, l)) continue;
      const auto layer = s.config->layer_of(other.owner, field_path(own_field(other)));
      const bool other_stored = other.owner != "global" && address_from_store(s, other.owner, other.field);
      why = fmt::format("{}; `{}` ({}) and `{}` ({} {}) take one address", start_text, l.field, l.address_text(),
                        other.field,
                        other_stored                        ? std::string("database")
                        : layer.layer == "environment" && layer.variable ? "environment variable " + *layer.variable
                                                                         : std::string("file"),
                        other.address_text());
      break;
    }
    return with_way_out(s, plugin, field_path(own_field(l)), address_from_store(s, plugin, l.field), why);
  }
  return std::nullopt;
}

// When a plugin that started holds the address of HTTP's or gRPC's listener (`field`): the
// plugin, the field and the layer that put it there, with the way out.
std::optional<std::string> address_taken_by(const Startup& s, const std::string& field) {
  const Listener* mine = nullptr;
  for (const auto& l : *s.held_listeners)
    if (l.field == field) mine = &l;
  if (!mine) return std::nullopt;
  for (const auto& l : *s.held_listeners) {
    if (l.owner == "global" || l.range || !listeners_meet(l, *mine)) continue;
    return fmt::format("the plugin '{}' listens there: {}", l.owner,
                       with_way_out(s, l.owner, field_path(own_field(l)), address_from_store(s, l.owner, l.field),
                                    fmt::format("`{}` is {}", own_field(l), l.address_text())));
  }
  return std::nullopt;
}

// What this start reads: its plugins that run, as they read their sections, with HTTP and gRPC.
StartReading reading_of_start(const Startup& s) {
  StartReading r;
  r.global = s.global;
  r.section = [&s](const std::string& name) -> std::optional<nlohmann::json> {
    const auto* e = s.loader->find(name);
    if (!e || e->disabled_reason || !e->plugin || !e->plugin->is_enabled()) return std::nullopt;
    auto j = s.config->get_plugin_config_json(name);
    return j ? *j : nlohmann::json::object();
  };
  return r;
}

// The addresses the start opened.
void record_held_listeners(Startup& s) { *s.held_listeners = gather_listeners(reading_of_start(s)).listeners; }

// What of them this server still holds: a listener whose plugin's server task failed (WebTransport
// on an address another program took first) holds nothing, and a change onto its address is
// judged as onto anyone else's.
std::vector<Listener> held_now(const manager::plugin::PluginLoader& loader, const std::vector<Listener>& held) {
  std::vector<Listener> out;
  for (const auto& l : held) {
    const auto* e = loader.find(l.owner);
    const auto* source = e && e->plugin ? dynamic_cast<const sdk::TaskFailureSource*>(e->plugin.get()) : nullptr;
    if (source && source->task_failure()) continue;
    out.push_back(l);
  }
  return out;
}

// The layer that brings a listener's address: the database, the environment variable by name, or
// the file.
std::string listener_layer(const Startup& s, const Listener& l) {
  if (l.owner != "global" && address_from_store(s, l.owner, l.field)) return "database";
  const auto layer = s.config->layer_of(l.owner, field_path(own_field(l)));
  if (layer.layer == "environment" && layer.variable) return "environment variable " + *layer.variable;
  return "file";
}

// Two listeners of this start on one address, judged as the saves judge them before anything
// binds: the plugin named (one whose address the database or the environment brings before one
// the file does), both fields with their layers, and the way out. Port ranges, taken one by one
// as sessions come, and listeners whose failure the start survives are left to their binds, as
// before.
std::optional<std::pair<std::string, std::string>> start_listener_clash(const Startup& s) {
  auto read = gather_listeners(reading_of_start(s));
  std::erase_if(read.listeners, [](const Listener& l) { return l.range || l.start_survives; });
  const auto clash = first_new_clash(read, {});
  if (!clash) return std::nullopt;
  const auto& [a, b] = *clash;
  auto layer = [&s](const Listener& l) { return listener_layer(s, l); };
  auto rank = [&](const Listener& l) {
    if (l.owner == "global") return 0;
    const auto where = layer(l);
    return where == "database" ? 3 : where == "file" ? 1 : 2;
  };
  const Listener& named = rank(a) > rank(b) ? a : b;
  const std::string why = clash_words(a, b, layer) + ": this start cannot open both";
  if (named.owner == "global") return std::pair{std::string(), why};  // HTTP and gRPC alone
  return std::pair{named.owner, with_way_out(s, named.owner, field_path(own_field(named)),
                                             address_from_store(s, named.owner, named.field), why)};
}

// The listeners the next start opens on a configuration file: the file read as a start reads it,
// over the store and the plugins' defaults; the start's words when it cannot load the file.
Result<GatheredListeners, std::string> file_listeners(const Startup& s, const yaml::Value& document) {
  auto manager = std::make_shared<config::ConfigManager>(s.config_manager->env_source());
  for (const auto& name : listening_plugins())
    if (auto d = s.config_manager->plugin_default(name)) manager->set_plugin_default(name, std::move(*d));
  const std::string path = s.config_manager->config_path();
  if (auto loaded = manager->load_document(document); !loaded)
    return Err(fmt::format("Failed to load {}: {}", path.empty() ? std::string("config.yaml") : path,
                           loaded.error().to_string()));
  config::UnifiedConfig next(manager);
  next.set_whole_maps(plugin_whole_maps());
  next.set_registered_defaults(plugin_registered_defaults());
  next.set_key_tables(plugin_key_tables());
  next.set_section_readers(plugin_section_readers());
  if (auto store = s.config->store()) next.attach_store(std::move(store));
  return gather_listeners(next_start_reading(next));
}

// What the next start would refuse of a configuration file: every listener of the file judged
// with the others, against what is in force.
std::optional<std::string> refuse_file(const Startup& s, const yaml::Value& document) {
  auto after = file_listeners(s, document);
  if (!after) return std::move(after).error();
  return judge_listeners(*after, gather_listeners(next_start_reading(*s.config)), held_now(*s.loader, *s.held_listeners), {},
                         try_bind);
}

// What the next start on a configuration file it does not refuse will not do, as a save warns of it.
std::vector<std::string> file_warnings(const Startup& s, const yaml::Value& document) {
  auto after = file_listeners(s, document);
  if (!after) return {};
  return listener_warnings(*after, gather_listeners(next_start_reading(*s.config)), held_now(*s.loader, *s.held_listeners),
                           try_bind);
}

PluginPassServices plugin_services(const Startup& s) {
  PluginPassServices p;
  p.config_fault = [&s](const std::string& plugin, const std::string& start_text) {
    return configuration_fault(s, plugin, start_text);
  };
  p.db_pool = s.database.pool;
  p.access_guard = s.guard;
  if (s.stream_manager) p.live_pull = make_live_pull_service(s.stream_manager, s.registry);
  if (s.config_store) p.sealer = make_secret_sealer(s.config_store->encryptor);
  p.stream_service = [service = s.stream_service] { return service; };
  p.new_work = [](const std::string& name) -> std::shared_ptr<sdk::WorkHandle> {
    auto work = core::task::Work::create(name);  // a node of the task tree under the root
    core::task::Work::start(work);
    return work;
  };
  return p;
}

void register_plugin_route_pass(Startup& s) {
  auto server = s.http;
  register_plugin_routes(
      *s.loader, [server](const std::string& path, auto handler) { server->register_plugin_handler(path, handler); },
      server);
}

// The sections the server reads: the global one, every schema's and every registered plugin's.
std::set<std::string> known_sections(const ConfigSchemaStore& schemas, const manager::plugin::PluginLoader& loader) {
  std::set<std::string> known{"global"};
  for (const auto& name : schemas.names()) known.insert(name);
  for (const auto& [plugin, entry] : loader.plugins) known.insert(base::to_lower(plugin));
  return known;
}

// The members of the global section nothing reads. Its reader writes back every key it reads.
std::vector<std::string> unknown_global_fields(const yaml::Value& global) {
  auto given = yaml::to_json(global);
  auto keys = yaml::to_json(config::default_global_config().serialize());
  if (!given || !keys || !given->is_object()) return {};
  return unknown_schema_fields(sdk::config::PluginSchemaRecord{}, *given, *keys, ReaderKeys{&global_section_keys(), nullptr});
}

// At most this many unknown fields of one section are named, one line each; the rest are counted
// on one line: a file of many thousand misspelt keys gives a reply and a start of bounded size.
constexpr std::size_t kUnknownNamed = 20;

// The lines naming the unknown `fields` of `section`, bounded by kUnknownNamed.
std::vector<std::string> unknown_field_lines(const std::string& section, const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < fields.size() && i < kUnknownNamed; ++i)
    out.push_back(fmt::format("Unknown field '{}' in section '{}'", fields[i], section));
  if (fields.size() > kUnknownNamed)
    out.push_back(fmt::format("{} more unknown fields in section '{}'", fields.size() - kUnknownNamed, section));
  return out;
}

// What a start from `document` (a configuration file) would take and ignore, in the texts of the
// start-up WARNs: the reply to a replaced file names them, as the next start will.
std::vector<std::string> ignored_in_document(const ConfigSchemaStore& schemas, const manager::plugin::PluginLoader& loader,
                                             const manager::plugin::StructDefaults& defaults,
                                             const config::UnifiedConfig& config, const yaml::Value& document) {
  std::vector<std::string> out;
  if (!document.is_mapping()) return out;
  const auto known = known_sections(schemas, loader);
  const auto readers = plugin_config_readers();
  std::size_t unknown_sections = 0;
  auto add = [&out](std::vector<std::string> lines) { out.insert(out.end(), lines.begin(), lines.end()); };
  for (const auto& e : document.entries()) {
    if (!e.key.is_string()) continue;
    const std::string name = base::to_lower(e.key.as_string());
    if (!known.count(name)) {
      if (++unknown_sections <= kUnknownNamed) out.push_back(fmt::format("Unknown section '{}'", name));
      continue;
    }
    if (name == "global") {
      add(unknown_field_lines("global", unknown_global_fields(e.value)));
      continue;
    }
    auto record = schemas.get(name);
    auto j = yaml::to_json(e.value);
    if ((!record && !readers->count(name)) || !j || !j->is_object()) continue;
    add(unknown_field_lines(name, unknown_schema_fields(record ? *record : sdk::config::PluginSchemaRecord{}, *j,
                                                         registered_defaults(defaults, config, name),
                                                         reader_keys(*readers, name))));
  }
  if (unknown_sections > kUnknownNamed)
    out.push_back(fmt::format("{} more unknown sections", unknown_sections - kUnknownNamed));
  return out;
}

// A misspelt key in the file or in a stored item is taken by nothing: each is named once, and the
// server runs on as configured.
void warn_unknown_fields(const Startup& s) {
  const auto& manager = s.config->config_manager();
  const auto known = known_sections(*s.schemas, *s.loader);
  // A section of the file and an item stored under a name no plugin has are the same mistake.
  std::set<std::string> named_sections;
  for (const auto& name : manager->plugin_names()) named_sections.insert(name);
  if (s.config_store && s.config_store->hot_reload)
    if (auto snap = s.config_store->hot_reload->snapshot())
      for (const auto& [key, value] : snap->values)
        if (base::starts_with(key, "plugin.") && key.size() > 7) named_sections.insert(base::to_lower(key.substr(7)));
  std::size_t unknown_sections = 0;
  for (const auto& name : named_sections)
    if (!known.count(name) && ++unknown_sections <= kUnknownNamed) log.warn("Unknown section '{}'", name);
  if (unknown_sections > kUnknownNamed) log.warn("{} more unknown sections", unknown_sections - kUnknownNamed);
  const yaml::Value document = manager->document();
  if (const yaml::Value* global = document.is_mapping() ? document.find("global") : nullptr)
    for (const auto& line : unknown_field_lines("global", unknown_global_fields(*global))) log.warn("{}", line);
  const auto readers = plugin_config_readers();
  for (const auto& name : known) {
    if (name == "global") continue;
    auto record = s.schemas->get(name);
    if (!record && !readers->count(name)) continue;
    std::set<std::string> named;
    std::vector<std::string> fields;
    const nlohmann::json defaults = registered_defaults(*s.struct_defaults, *s.config, name);
    for (const auto& layer : {manager->file_plugin_section(name), s.config->load_plugin_config_from_store(name)}) {
      if (!layer) continue;
      auto j = yaml::to_json(*layer);
      if (!j || !j->is_object()) continue;
      for (const auto& field : unknown_schema_fields(record ? *record : sdk::config::PluginSchemaRecord{}, *j,
                                                     defaults, reader_keys(*readers, name)))
        if (named.insert(field).second) fields.push_back(field);
    }
    for (const auto& line : unknown_field_lines(name, fields)) log.warn("{}", line);
  }
}

// What is in force for the field a schema complaint names, and whose value it is: a value that
// reads but lies outside its bounds is given to the plugin as written; one of another kind (a
// text where a number is expected) is taken by no reader, and the field's default holds.
std::string in_force_text(const config::UnifiedConfig& config, const std::string& plugin,
                          const sdk::config::PluginSchemaRecord& record, const std::string& complaint) {
  const auto open = complaint.find('`');
  const auto close = open == std::string::npos ? open : complaint.find('`', open + 1);
  if (close == std::string::npos) return {};
  std::vector<std::string> path;
  const std::string field = complaint.substr(open + 1, close - open - 1);
  for (std::size_t at = 0;;) {
    const auto dot = field.find('.', at);
    path.push_back(field.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  const std::string whose = config.layer_of(plugin, path).whose();
  const std::string owner = whose.empty() ? "the value" : whose + " value";
  // A listen address never takes its default: the plugin stays off instead (its start says so),
  // and so does one whose section the start refuses for another held value (a secret, a SIP port).
  if ((!path.empty() && (path.back() == "listen_addr" || path.back() == "listen_addr_tls")) ||
      config.unusable_section(plugin))
    return fmt::format("; {} is not read, and '{}' stays off", owner, plugin);
  if (complaint.find(" is expected, not ") == std::string::npos) return fmt::format("; {} is in force as written", owner);
  const nlohmann::json* d = &record.defaults;
  for (const auto& k : path) d = d && d->is_object() && d->contains(k) ? &(*d)[k] : nullptr;
  if (!d) return fmt::format("; {} is not read, and the built-in default is in force", owner);
  return fmt::format("; {} is not read, and its default {} is in force", owner,
                     d->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Marks each field of a schema record that nothing reads (`not_read`), by its dotted path: the
// page says so beside it.
void mark_unread_fields(nlohmann::json& record, const std::vector<std::string>& unread) {
  auto is_unread = [&](const std::string& path) { return std::find(unread.begin(), unread.end(), path) != unread.end(); };
  if (!record.contains("fields") || !record["fields"].is_array()) return;
  for (auto& f : record["fields"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) continue;
    const std::string name = f["name"].get<std::string>();
    if (is_unread(name)) f["not_read"] = true;
    if (!f.contains("fields") || !f["fields"].is_array()) continue;
    for (auto& sub : f["fields"]) {
      if (!sub.is_object() || !sub.contains("name") || !sub["name"].is_string()) continue;
      const std::string s = sub["name"].get<std::string>();
      if (is_unread(s) || is_unread(name + "." + s)) sub["not_read"] = true;
    }
  }
}

void register_config_schemas(Startup& s) {
  auto centre = make_config_center(config_road(s), s.struct_defaults);
  // The centre's record of a plugin carries the keys its reader takes, from the reader's own table.
  auto readers = plugin_config_readers();
  register_plugin_schemas(*s.schemas, *s.struct_defaults,
                          [centre, readers](const std::string& name, nlohmann::json record) {
                            record["keys"] = reader_keys_json(*readers, name, record);
                            // Fields the page shows that nothing reads are marked so there.
                            if (auto u = plugin_unread_fields().find(name); u != plugin_unread_fields().end()) {
                              record["not_read"] = u->second;
                              mark_unread_fields(record, u->second);
                            }
                            centre->put_schema(name, std::move(record));
                          });
  warn_unknown_fields(s);
  // A configuration stored or written before a schema tightened (or by hand) runs as it is, but
  // is reported: the save would refuse it.
  for (const auto& name : s.schemas->names()) {
    auto record = s.schemas->get(name);
    auto config = s.config->get_plugin_config_json(name);
    if (!record || !config || !config->is_object()) continue;
    if (auto ok = check_schema_bounds(*record, *config); !ok)
      log.warn("The configuration of '{}' breaks its schema: {}{}", name, ok.error(),
               in_force_text(*s.config, name, *record, ok.error()));
  }
  // What the plugin's own reader refused at its start (it then runs on its defaults) is named too.
  if (auto readers = plugin_config_readers()) {
    for (const auto& [name, reader] : *readers) {
      auto config = s.config->get_plugin_config_json(name);
      if (!config || !config->is_object() || !reader.check) continue;
      if (auto ok = reader.check(*config); !ok)
        log.warn("The configuration of '{}' is refused by the plugin: {}", name, ok.error());
    }
  }
  register_config_center(*s.http, centre, s.guard);
}

void start_http_listener(Startup& s) {
  auto server = s.http;
  auto shutdown = s.http_shutdown;
  const std::string addr = server->addr_text();
  s.http_work = core::task::Work::create("HTTP:" + addr);
  core::task::Work::start(s.http_work);
  auto listener = s.http_work->add_task("TCP Listener " + addr);
  core::task::Task::start(listener);
  // The listener stops with the shared shutdown token, or when its task is stopped in the tree.
  s.loader->cancel.on_cancel([listener] { core::task::Task::stop(listener); }).detach();
  listener->cancel_token().on_cancel([shutdown] { shutdown->fire(); }).detach();
  auto stopped = s.http_stopped;
  // A plugin that started first on HTTP's address is named in the failure.
  const std::optional<std::string> taken = address_taken_by(s, "global.http.listen_addr");
  boost::asio::co_spawn(
      s.ex,
      [server, shutdown, listener, stopped, taken]() -> boost::asio::awaitable<void> {
        auto op = http::run_http_accept_loop(server, shutdown);
        auto r = co_await std::move(op);
        if (!r) {
          if (taken) log.error("HTTP server error: {}; {}", r.error(), *taken);
          else log.error("HTTP server error: {}", r.error());
          exit_process(1);
        }
        core::task::Task::stop(listener);
        stopped->set_value();
      },
      async::report_faults("TCP Listener " + addr));
}

grpc::ApiEnvironment grpc_environment(const Startup& s) {
  grpc::ApiEnvironment env;
  env.http_address = s.http->addr_text();
  auto loader = s.loader;
  env.disabled_plugins = [loader] {
    std::vector<std::string> names;
    for (const auto& [name, reason] : loader->disabled_plugins) names.push_back(name);
    return names;
  };
  env.detect_local_ip = [] { return detect_local_ip(); };
  env.public_ip_urls = util::network::public_ip_urls_from_env();
  env.guard = s.guard;
  return env;
}

// Without a management API of its own under "/api", the bridge stands there alone, calling the
// gRPC service in-process; it then applies the management login itself. Registered before
// the HTTP listener starts, like every route but the user system's and the pages'.
void register_grpc_bridge(Startup& s) {
  if (!s.grpc_enabled || s.http->handler_for_prefix("api")) return;
  auto listen = grpc_address(s);
  if (listen.ip == "0.0.0.0") listen.ip = "127.0.0.1";
  if (listen.ip == "::") listen.ip = "::1";
  grpc::http_grpc_bridge::BridgeAccess access{s.guard};
  // Every call but a read acts.
  s.http->register_handler(
      "api", sdk::http::with_head_rules(grpc::http_grpc_bridge::make_bridge_handler(
                                            listen.to_string(), grpc::http_grpc_bridge::bridge_options_from_env(), access),
                                        {{"GET HEAD", "**", sdk::http::HeadCheck::Read},
                                         {"*", "**", sdk::http::HeadCheck::Act}}));
}

void start_grpc_server(Startup& s) {
  if (!s.grpc_enabled) {
    log.info("gRPC server disabled (tcp.listenaddr not configured)");
    return;
  }
  auto listen = grpc_address(s);
  const auto addr = listen.to_string();
  log.info("gRPC server enabled on {}", addr);
  s.grpc_work = core::task::Work::create("gRPC:" + addr);
  core::task::Work::start(s.grpc_work);
  auto serve = [](std::string addr, std::shared_ptr<manager::stream::StreamManager> sm, async::CancellationToken token,
                  grpc::ApiEnvironment env, std::shared_ptr<std::promise<void>> stopped,
                  std::optional<std::string> taken) -> boost::asio::awaitable<void> {
    auto r = co_await grpc::start_grpc_server(std::move(addr), std::move(sm), std::move(token), std::move(env));
    if (!r) {
      if (taken) log.error("gRPC server error: {}; {}", r.error().to_string(), *taken);
      else log.error("gRPC server error: {}", r.error().to_string());
      exit_process(1);
    }
    stopped->set_value();
  };
  auto stopped = std::make_shared<std::promise<void>>();
  s.grpc_stopped_future = stopped->get_future().share();
  s.grpc_work->spawn_task("TCP Listener " + addr,
                          serve(addr, s.stream_manager, s.loader->cancel, grpc_environment(s), stopped,
                                address_taken_by(s, "global.tcp.listen_addr")));
}

void register_room_moderation(Startup& s);

// Room reporting: sessions a crashed run left open are closed, the report API is registered
// (it only reads; one room's reports take the read check), and report data older than the
// retention is deleted every six hours.
void start_room_reporting(Startup& s, std::uint32_t retention) {
  static const std::uint64_t process_start = room::reporting::now_ms();
  auto reports = s.rooms->reporter()->store();
  // A room's reports name its users; the overview and the daily figures are open.
  s.http->register_handler("room_report",
                           sdk::http::with_head_rules(room::reporting::make_report_handler(reports, s.guard),
                                                      {{"*", "stats/*/**", sdk::http::HeadCheck::Read}}));
  log.info("Room report handler registered at /room_report/");
  room::reporting::start_housekeeping(s.ex, room::reporting::global_pool_source(), reports, retention, process_start);
}

// The room service and its RoomApi, before the plugins are initialised (they take the RoomApi).
void create_room_service(Startup& s) {
  auto loaded = s.config->get_plugin_config<config::RoomConfig>("room");
  // Read from a section of its own (the file's or the store's), not merely the registered defaults.
  const auto sections = s.config_manager->plugin_names();
  const bool has_section = std::find(sections.begin(), sections.end(), "room") != sections.end() ||
                           s.config->load_plugin_config_from_store("room").has_value();
  s.room_config_loaded = loaded && has_section;
  if (loaded) {
    s.room_config = std::move(loaded).value();
  } else if (loaded.error().kind == config::ConfigError::Kind::Invalid ||
             loaded.error().kind == config::ConfigError::Kind::Yaml) {
    s.room_config_invalid = loaded.error().detail;
  }
  if (!s.room_config.enable) return;
  auto store = std::make_shared<room::SessionStore>(s.database.pool);
  s.rooms = room::RoomService::create(s.ex, room::settings_from_config(s.room_config), std::move(store));
  s.loader->room_api = room::make_room_api(s.rooms);
}

// The room service's initialisation from its section, with its HTTP and WebSocket handlers.
void init_room_service(Startup& s) {
  log.info("Room service initializing");
  if (s.room_config_loaded) {
    log.info("Room service configuration loaded from config file");
  } else {
    // An operator who wrote a section that cannot be read should hear that it is not in effect.
    if (s.room_config_invalid)
      log.warn("Invalid room section, every member takes its default: {}", *s.room_config_invalid);
    log.info("Room service using default configuration");
  }
  const config::RoomConfig& cfg = s.room_config;
  if (!cfg.enable || !s.rooms) {
    log.info("Room service disabled");
    return;
  }
  s.rooms->set_stream_manager(s.stream_manager);
  std::uint32_t retention = cfg.live.report_retention_days;
  if (auto live = s.config->get_plugin_config<config::LiveRetentionConfig>("live"); live && live.value().report_retention_days) {
    retention = *live.value().report_retention_days;
    log.info("Room report retention overridden by live config: {} days", retention);
  }
  log.info("Room service initialized (extensions registered by plugins)");
  start_room_reporting(s, retention);
  register_room_moderation(s);
  const std::string key = cfg.app_name.empty() ? std::string("room") : cfg.app_name;
  s.http->register_websocket_handler(key, room::make_room_websocket_handler(s.rooms));
  if (s.database.pool) s.rooms->set_moderation_pool(s.database.pool);
  log.info("Room WebSocket handler registered at /{}", key);
}

// The room service's start, after the plugins': its own work began when it was built.
void start_room_service(const Startup& s) {
  if (!s.rooms) return;
  log.info("Room service starting");
  log.info("Room service started");
}

// Bans and chat mutes over HTTP: only with a database, where they are stored.
void register_room_moderation(Startup& s) {
  if (!s.database.pool) return;
  room::ModerationApiDeps deps;
  deps.rooms = s.rooms;
  deps.pool = s.database.pool;
  deps.acting_guard = [guard = s.guard](const sdk::http::HttpRequest& req) { return sdk::http::refuse_act(guard.get(), req); };
  deps.reading_guard = [guard = s.guard](const sdk::http::HttpRequest& req) { return sdk::http::refuse_read(guard.get(), req); };
  deps.cors_guard = s.guard;
  // Mutes and bans act, their lists are reads: the routes' own table.
  sdk::http::HeadRules rules;
  for (const auto& r : room::moderation_routes()) {
    std::string path(r.path);
    if (r.prefix) path += "/*/**";
    rules.push_back({std::string(r.method), std::move(path),
                     r.acting ? sdk::http::HeadCheck::Act : sdk::http::HeadCheck::Read});
  }
  s.http->register_handler("room_moderation",
                           sdk::http::with_head_rules(room::make_moderation_api(std::move(deps)), std::move(rules)));
  log.info("Room moderation API handler registered at /room_moderation/");
}

void register_user_system(Startup& s) {
  if (!s.database.pool) {
    log.info("Database not initialized, user system disabled");
    return;
  }
  auto ctx = std::make_shared<user_system::UserApiContext>();
  ctx->config = s.config;
  ctx->db_pool = s.database.pool;
  ctx->auth_provider = user_system::create_auth_provider(config::load_user_system_config(*s.config));
  ctx->acting_guard = [guard = s.guard](const sdk::http::HttpRequest& req) {
    return sdk::http::refuse_act(guard.get(), req);
  };
  ctx->guard = s.guard;
  ctx->blocking = http::blocking_executor();
  std::shared_ptr<const user_system::UserApiContext> shared = ctx;
  // The stop awaits the seeding (it writes and logs), which ends before its next role once the
  // stop has begun. A seeding cut short by the shutdown is no failure to report.
  auto ended = std::make_shared<std::promise<void>>();
  s.seeding_done = ended->get_future().share();
  auto seed = [](std::shared_ptr<const user_system::UserApiContext> c, async::CancellationToken shutdown,
                 std::shared_ptr<std::promise<void>> ended,
                 std::shared_ptr<Startup::LastWord> last) -> boost::asio::awaitable<void> {
    struct Ended {
      std::shared_ptr<std::promise<void>> p;
      ~Ended() { p->set_value(); }
    } on_end{std::move(ended)};
    auto op = user_system::auto_seed_scoped_roles(std::move(c), shutdown);
    auto r = co_await std::move(op);
    if (!r && !shutdown.is_cancelled()) log.warn("Scoped role auto-seed failed: {}", r.error().to_string());
    // The start's last line follows the seeding's.
    if (!shutdown.is_cancelled()) last->done();
  };
  s.last_word->pending.fetch_add(1);
  boost::asio::co_spawn(s.ex, seed(shared, s.loader->cancel, std::move(ended), s.last_word),
                        async::report_faults("Scoped role auto-seed"));
  // Creating, changing and deleting users act; their rows are reads; the logins are open. A
  // user's own change of password, proven by the current one, is judged by its body, which is
  // small: a larger body from a caller the guard refuses is refused on its head.
  using sdk::http::HeadCheck;
  constexpr std::size_t kPasswordChangeBytes = 16 * 1024;
  s.http->register_handler("users", sdk::http::with_head_rules(user_system::make_user_api_handler(shared),
                                                               {{"POST", "api/users", HeadCheck::Act},
                                                                {"PUT", "api/users/*", HeadCheck::Act, kPasswordChangeBytes},
                                                                {"DELETE", "api/users/*", HeadCheck::Act},
                                                                {"GET", "api/users", HeadCheck::Read},
                                                                {"GET", "api/users/*", HeadCheck::Read},
                                                                {"GET", "api/users/*/rooms", HeadCheck::Read}}));
  log.info("User system handler registered at /users/api");
}

// The start-up sequence: one line per step, in the order of its log events.
boost::asio::awaitable<std::optional<std::string>> start_server(std::shared_ptr<Startup> s) {
  // A stop signal that came meanwhile ends the start-up before its next step; what has started is
  // then stopped by the ordered shutdown.
  auto stopping = [] { return stop_requested().has_value(); };
  if (stopping()) co_return std::nullopt;
  s->guard = build_access_guard(s->global);                     // who may act; WARN without a login
  create_stream_manager(*s);                                    // stream manager, started
  configure_http_server(*s);                                    // "HTTP server configured on {}"
  create_plugin_loader(*s);                                     // plugin loader with manager and config
  create_service_registry(*s);                                  // puller factories
  find_local_ip(*s);                                            // the local address, once
  start_config_dispatcher(*s);                                  // configuration-change dispatcher
  if (auto e = register_plugins(*s)) co_return e;               // "Registered {} static plugins"
  if (stopping()) co_return std::nullopt;
  if (auto e = decide_grpc(*s)) co_return e;                    // gRPC flag (tcp.listenaddr)
  open_database(*s);                                            // pool, migrations, seeds, config tables
  if (stopping()) co_return std::nullopt;
  auto store_op = attach_config_store(s->config, s->database.config_store, s->global.db.dsn);
  s->config_store = co_await std::move(store_op);               // configuration store and hot reload
  fill_service_slots(*s);                                       // playback and recording adapters, stream service
  register_runtime_config_handlers(*s->loader, *s->dispatcher); // plugins that apply changes while running
  create_room_service(*s);                                      // room service and its RoomApi
  if (stopping()) co_return std::nullopt;
  auto init = init_plugins(*s->loader, plugin_services(*s));
  if (auto e = co_await std::move(init)) co_return e;           // initialisation pass
  // live-plugin binding: the live plugin registers its room callbacks in its init (above) and
  // start; its robots pull through the pull-proxy table of the management API (live_pull)
  init_room_service(*s);                                        // "Room service initializing" ... "/room" WebSocket
  report_enabled_plugins(*s->loader);                           // "Enabled plugins: [...]"
  if (stopping()) co_return std::nullopt;
  if (auto clash = start_listener_clash(*s)) {
    if (clash->first.empty()) log.error("Failed to start: {}", clash->second);
    else log.error("Failed to start plugin '{}': {}", clash->first, clash->second);
    exit_process(1);
  }
  auto start = start_plugins(*s->loader, plugin_services(*s));
  // A failed start, a listener that cannot bind included, ends the process at once: no shutdown
  // sequence, and the plugins already started are not stopped.
  if (co_await std::move(start)) exit_process(1);
  record_held_listeners(*s);                                    // the addresses this start opened
  start_room_service(*s);                                       // "Room service starting" / "started"
  if (stopping()) co_return std::nullopt;
  register_management_api({s->http, s->stream_manager, s->registry, s->loader, s->config, &s->global, s->database.pool,
                           s->guard, s->local_ip,
                           [schemas = s->schemas, loader = s->loader, defaults = s->struct_defaults,
                            config = s->config](const yaml::Value& document) {
                             return ignored_in_document(*schemas, *loader, *defaults, *config, document);
                           },
                           [weak = std::weak_ptr<Startup>(s)](const yaml::Value& document) -> std::optional<std::string> {
                             auto alive = weak.lock();
                             if (!alive) return std::nullopt;
                             return refuse_file(*alive, document);
                           },
                           [weak = std::weak_ptr<Startup>(s)](const yaml::Value& document) -> std::vector<std::string> {
                             auto alive = weak.lock();
                             if (!alive) return {};
                             return file_warnings(*alive, document);
                           }});                                 // "api" (the plugins as started) and "annexb"
  register_plugin_route_pass(*s);                               // plugin routes
  register_config_api(*s->http, config_road(*s), s->guard);     // "Configuration API handler registered at /api/config"
  register_config_schemas(*s);                                  // schemas and defaults, then the "config" centre
  register_grpc_bridge(*s);                                     // the bridge alone at "api", when nothing else is there
  if (stopping()) co_return std::nullopt;
  start_http_listener(*s);                                      // accept loop, in the task tree
  start_grpc_server(*s);                                        // gRPC, when tcp.listenaddr is set
  log_plugin_status(*s->loader);                                // "Plugin status: ..."
  if (stopping()) co_return std::nullopt;
  register_user_system(*s);                                     // user system ("users"): with its subsystem
  http::register_builtin_uis(*s->http);                         // admin and demo pages
  if (auto lowered = sdk::network::lowered_caps(); !lowered.empty())
    log.warn("Connection caps lowered to fit the descriptor limit of {}: {}", s->descriptor_limit, lowered);
  if (stopping()) co_return std::nullopt;
  log.info("Server started. Press Ctrl+C to stop.");
  s->last_word->say = [loader = s->loader] {
    if (auto off = plugins_off_for_errors(*loader)) log.warn("{}", *off);
  };
  s->last_word->done();
  co_return std::nullopt;
}

unsigned worker_threads() {
  if (const char* v = std::getenv("OSTRIVEL_WORKER_THREADS")) {
    int n = std::atoi(v);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

int run_server(const Args& args) {
  auto s = std::make_shared<Startup>();
  s->config_manager = std::make_shared<config::ConfigManager>();
  s->config = std::make_shared<config::UnifiedConfig>(s->config_manager);
  s->config->set_whole_maps(plugin_whole_maps());
  s->config->set_registered_defaults(plugin_registered_defaults());
  s->config->set_key_tables(plugin_key_tables());
  s->config->set_section_readers(plugin_section_readers());
  if (load_configuration_file(*s->config_manager, args.config) == ConfigFileOutcome::OptionMissing) return 1;

  // Every connection holds a descriptor: the soft limit is raised to the hard one, and the doors'
  // caps are fitted into it with room for the database and files.
  s->descriptor_limit = sdk::network::raise_descriptor_limit();
  if (s->descriptor_limit)
    sdk::network::set_descriptor_limit(s->descriptor_limit, sdk::network::descriptor_reserve(s->descriptor_limit));
  s->global = s->config_manager->snapshot_global_config();
  set_log_level(log_level_from_text(s->global.common.log_level));
  log.info("{}", kBanner);
  install_panic_hook();
  log.info("Log level: {}", s->global.common.log_level);

  // The runtime: one worker thread per CPU.
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < worker_threads(); ++i) {
    // A handler that throws is reported and its worker goes on serving.
    workers.emplace_back([&io] { async::run_reporting_faults(io, "runtime worker"); });
  }
  s->ex = io.get_executor();
  core::task::set_runtime_executor(s->ex);

  auto started = boost::asio::co_spawn(io, start_server(s), boost::asio::use_future);
  std::optional<std::string> failure;
  try {
    failure = started.get();
  } catch (...) {
    die_of_exception(std::current_exception());
  }
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->c_str());
    exit_process(1);
  }

  // Reached at once when the stop came during start-up: what has started is stopped in the same
  // order as after a complete start.
  wait_for_shutdown_signal();
  // One deadline for every write still to come or queued, counted from the signal: a database
  // held by another program cannot stretch the stop past it.
  std::optional<std::chrono::steady_clock::time_point> write_deadline;
  if (s->database.pool) write_deadline = s->database.pool->writer().begin_stop();
  ShutdownPlan plan;
  if (s->grpc_stopped_future.valid()) {
    plan.wait_grpc = [s](std::chrono::steady_clock::time_point deadline) {
      return s->grpc_stopped_future.wait_until(deadline) == std::future_status::ready;
    };
  }
  plan.stop_all = [s, &io] {
    s->http_shutdown->fire();
    if (!s->loader) {
      std::promise<void> none;
      none.set_value();
      return none.get_future();
    }
    // On a strand: a plugin's stop may wait for two things at once, whose two branches must
    // not complete on two runtime threads together.
    return boost::asio::co_spawn(boost::asio::make_strand(io), stop_all_plugins(*s->loader),
                                 boost::asio::use_future);
  };
  plan.wait_http = [s](std::chrono::steady_clock::time_point deadline) {
    if (!s->http_work) return true;  // the listener never started
    return s->http_stopped_future.wait_until(deadline) == std::future_status::ready;
  };
  // What still writes ends before "Server stopped", within the writes' deadline: the seeding (it
  // stops before its next role), the rooms' reports and session ends, the writer's final flush.
  plan.finish = [s, write_deadline] {
    if (s->seeding_done.valid()) {
      const auto until = write_deadline ? *write_deadline + std::chrono::seconds(1)
                                        : std::chrono::steady_clock::now() + std::chrono::seconds(3);
      if (s->seeding_done.wait_until(until) != std::future_status::ready)
        log.warn("Scoped role auto-seed did not end before the stop's deadline");
    }
    if (s->rooms)
      s->rooms->end_all_sessions_now(write_deadline ? *write_deadline
                                                    : std::chrono::steady_clock::now() + std::chrono::seconds(3));
    if (s->database.pool) s->database.pool->close();
    if (s->database.config_store) s->database.config_store->close();
  };
  run_ordered_shutdown(plan);
  exit_process(requested_exit_status());
}

}  // namespace ostrivel::main_app
