/*
 * Ties the meeting extension to the host's plugin life cycle. init reads the configuration, builds
 * the one MeetingExtension, hands it the services found in the engine context and registers the
 * features and room callbacks; start then prepares the reservation store. The context therefore
 * has to be set before init for the room service to be picked up. routes wraps the HTTP handler
 * around the same extension and returns nothing until init has made it.
 */
#include "meeting/plugin.hpp"

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "meeting/features.hpp"
#include "meeting/http.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_meeting {
namespace {
namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
const ostrivel::Logger log{"plugin_meeting"};
}  // namespace

// Each call creates new feature objects, so two registries never share one.
void register_builtin_features(FeatureRegistry& registry) {
  registry.register_feature(std::make_shared<AgendaFeature>());
  registry.register_feature(std::make_shared<TimerFeature>());
  registry.register_feature(std::make_shared<TranscriptFeature>());
  registry.register_feature(std::make_shared<SummaryFeature>());
  registry.register_feature(std::make_shared<TaskExtractionFeature>());
  registry.register_feature(std::make_shared<RecordingFeature>());
  registry.register_feature(std::make_shared<LobbyFeature>());
}

// The values come from a default-constructed MeetingConfig, so a changed default reaches the
// schema by itself. The keys must match the field names in meeting_config_schema, which looks each
// one up here.
nlohmann::json meeting_default_json() {
  const MeetingConfig d;
  return nlohmann::json{{"max_participants", d.max_participants}, {"lobby_enabled", d.lobby_enabled},
                        {"auto_record", d.auto_record},           {"recording_dir", d.recording_dir},
                        {"enable_ai_features", d.enable_ai_features}, {"cli_tool", d.cli_tool},
                        {"cli_timeout_secs", d.cli_timeout_secs}};
}

ostrivel::sdk::config::PluginSchemaRecord meeting_config_schema() {
  namespace sc = ostrivel::sdk::config;
  using sc::FieldType;
  sc::PluginSchemaRecord r;
  r.version = "0.1.0";
  r.title = "Meeting Plugin Configuration";
  r.description = "Meeting room extension plugin";
  // Must be set before the first call of f below, which reads each default with at() and would
  // throw on a missing name.
  r.defaults = meeting_default_json();
  FieldType count = FieldType::integer();
  count.min = 0;
  // A double holds 53 significant bits, so this literal is stored as 2^64, one above the largest
  // 64-bit value.
  count.max = 18446744073709551615.0;
  auto f = [&](const char* name, FieldType type, const char* label, const char* description) {
    auto field = sc::labelled_field(name, std::move(type), label, description, r.defaults.at(name));
    // read_meeting_config needs all seven keys, so no field is optional.
    field.required = true;
    return field;
  };
  r.fields = {
      f("max_participants", count, "Max Participants", "Members a meeting room admits (0 = no limit of its own)"),
      f("lobby_enabled", FieldType::boolean(), "Lobby", "Lobby for meetings"),
      f("auto_record", FieldType::boolean(), "Auto Record", "Record meetings automatically"),
      f("recording_dir", FieldType{FieldType::Kind::FilePath}, "Recording Directory", "Where meeting recordings go"),
      f("enable_ai_features", FieldType::boolean(), "AI Features", "Summaries and task extraction"),
      f("cli_tool", FieldType::string(), "CLI Tool", "Command the AI features run"),
      f("cli_timeout_secs", count, "CLI Timeout", "Seconds one run of the CLI tool may take"),
  };
  // Built from the finished field list, so a field added above joins the group in the same order.
  std::vector<std::string> names;
  for (const auto& x : r.fields) names.push_back(x.name);
  r.groups = std::vector<sc::SchemaGroup>{{"specific", "专属配置", std::nullopt, names}};
  return r;
}

ostrivel::sdk::PluginMetadata MeetingPlugin::metadata() const {
  return {"meeting", "0.1.0", "Meeting room extension plugin", "Ostrivel"};
}

// A context that arrives after init updates only the extension's database handle. The handle is
// fetched before the move below empties the parameter.
void MeetingPlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  if (extension_) {
    if (auto db = context.get<ostrivel::sdk::SqlDatabase>()) extension_->set_db_pool(std::move(db));
  }
  context_ = std::move(context);
}

asio::awaitable<PluginResult> MeetingPlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager>,
                                                 std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  // With no loader, no section or a section that read_meeting_config refuses, config_ keeps the
  // values it had and init carries on.
  if (config)
    if (auto j = config->get_plugin_config_json("meeting"))
      if (auto c = read_meeting_config(*j)) config_ = std::move(*c);
  // The extension takes its own copy, so later changes to config_ do not reach it.
  auto ext = std::make_shared<MeetingExtension>(config_);
  std::shared_ptr<ostrivel::sdk::RoomApi> rooms;
  if (context_) {
    rooms = context_->room_service();
    if (rooms) ext->set_room_api(rooms);
    if (auto db = context_->get<ostrivel::sdk::SqlDatabase>()) ext->set_db_pool(std::move(db));
  }
  // Done before the callbacks are registered below, so the features are in place when the first
  // room event arrives.
  register_builtin_features(*ext->feature_registry());
  log.info("Built-in meeting features registered");
  // Stored before the await below, so calls made while init is suspended already find the
  // extension.
  extension_ = ext;
  // Without a room service the callbacks are skipped, but init still succeeds and the HTTP routes
  // remain available.
  if (rooms) {
    // The configured participant limit is the room service's cap for every meeting room.
    co_await rooms->register_callbacks(ostrivel::sdk::RoomKind::Meeting, make_meeting_callbacks(ext),
                                       ext->config().max_participants);
    log.info("Meeting extension registered with room service via RoomApi");
  }
  state_ = PluginState::Initialized;
  log.info("Meeting plugin initialized");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> MeetingPlugin::start(ostrivel::async::CancellationToken) {
  // Awaited before the state turns to Running, so the store's set-up has finished by then.
  if (extension_) co_await extension_->init_reservation_store();
  state_ = PluginState::Running;
  log.info("Meeting plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> MeetingPlugin::stop() {
  // Only the state changes: extension_ stays, so routes() still returns the handler afterwards.
  state_ = PluginState::Stopped;
  log.info("Meeting plugin stopped");
  co_return PluginResult{};
}

std::vector<ostrivel::sdk::PluginRoute> MeetingPlugin::routes() {
  if (!extension_) return {};
  // The guard is chosen when routes() is called: the context's own, or the loopback guard when no
  // context was set. A context set later does not reach a handler already returned. The head rules
  // below mirror the checks in meeting_api_router, so a change to who may read or act belongs in
  // both places.
  ostrivel::sdk::PluginRoute r;
  r.path = "api";
  using ostrivel::sdk::http::HeadCheck;
  // Every change acts; the rooms, their users and the reservations are reads, the templates and
  // figures open.
  r.handler = ostrivel::sdk::http::with_head_rules(
      make_meeting_api(extension_, context_ ? context_->access_guard() : ostrivel::sdk::http::loopback_guard()),
      {{"write", "**", HeadCheck::Act},
       {"GET", "rooms/**", HeadCheck::Read},
       {"GET", "room/**", HeadCheck::Read},
       {"GET", "reservations/**", HeadCheck::Read}});
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  // The router answers every method itself, unknown ones with its own not-found reply.
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_meeting
