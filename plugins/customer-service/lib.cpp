/*
 * Ties the customer service sessions to the host: it reads the plugin's settings, follows room
 * events, runs the start and stop steps and offers the HTTP route. One session manager is shared
 * by the plugin, the room hooks and the HTTP handler, so a change made by one is seen by the
 * others. The engine context has to be set before init and routes, because both read it. Start
 * then prepares the table, loads it and ends leftover sessions, in that order; stop refuses new
 * sessions before it flushes the queued writes.
 */
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "base/time/bounds.hpp"
#include "codec/media_error.hpp"
#include "config/loader.hpp"
#include "customer_service/http.hpp"
#include "customer_service/plugin.hpp"
#include "sdk/services/sql.hpp"
#include "sdk/http/head_rules.hpp"

namespace plugin_customer_service {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::PluginResult;
using ostrivel::sdk::PluginState;
using json = nlohmann::json;

const ostrivel::Logger kLog{"plugin_customer_service"};

// The unsigned case comes first because is_number_integer() is true for it as well, and a value
// above the signed maximum would come out negative there. The second case takes non-negative
// numbers held as signed; -1, 5.0 and "5" are refused.
bool read_u64(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

// The index is the field's place in config_keys() and in the array form, so the three have to
// change together. On false, `c` may already hold the refused value, as with a timeout above the
// maximum; read_config then drops the whole object.
bool read_field(std::size_t i, const json& v, CustomerServiceConfig& c) {
  switch (i) {
    case 0: return read_u64(v, c.max_sessions);
    case 1: return read_u64(v, c.session_timeout_secs) && c.session_timeout_secs <= ostrivel::base::kMaxDurationSecs;
    case 2:
      if (!v.is_boolean()) return false;
      c.auto_record = v.get<bool>();
      return true;
    default:
      if (!v.is_string()) return false;
      c.recording_dir = v.get<std::string>();
      return true;
  }
}

}  // namespace

const ostrivel::sdk::config::KeyTable& config_keys() {
  // In the order of the array form.
  static const ostrivel::sdk::config::KeyTable table{
      {"max_sessions", {"max_sessions"}},
      {"session_timeout_secs", {"session_timeout_secs"}},
      {"auto_record", {"auto_record"}},
      {"recording_dir", {"recording_dir"}},
  };
  return table;
}

// All or nothing: an array needs exactly four values in table order, and an object needs all four
// keys with the right types. One wrong or absent field gives nullopt, never a mix of read values
// and defaults.
std::optional<CustomerServiceConfig> read_config(const json& v) {
  const auto& keys = config_keys();
  CustomerServiceConfig c;
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
      if (!read_field(i, v[i], c)) return std::nullopt;
    return c;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    auto found = ostrivel::sdk::config::find_field(v, keys[i]);
    // Both layers of the look-up result have to be filled before the value behind them is read.
    if (!found || !*found || !read_field(i, **found, c)) return std::nullopt;
  }
  return c;
}

// ---- room hooks

namespace {
// Only rooms of this type hold a conversation: a meeting's members are no agents.
bool cs_room(const ostrivel::sdk::RoomSnapshot& room) {
  return room.room_type == ostrivel::sdk::RoomKind::CustomerService;
}
}  // namespace

asio::awaitable<void> CsRoomHooks::on_room_created(ostrivel::sdk::RoomSnapshot room) {
  if (!cs_room(room)) co_return;
  const std::string id = room.id;
  // The room id is used as it is, without normalize_session_id, because the other hooks look the
  // session up by room.id. It also fills the customer id, as the event names no customer.
  if (!manager_->create(id, "客服会话 " + id, id, "客户")) co_return;
  kLog.info("Customer service room created, session auto-created room_id={}", id);
  co_return;
}

// close() stamps a new end time whatever the status is, hence the look at the status first. If the
// agent leaves at 10:00 and the room goes at 10:05, the session keeps 10:00.
asio::awaitable<void> CsRoomHooks::on_room_destroyed(ostrivel::sdk::RoomSnapshot room) {
  if (!cs_room(room)) co_return;
  // A session its agent already ended keeps the time it really ended.
  if (auto s = manager_->get(room.id); s && s->status != CsSessionStatus::Ended) manager_->close(room.id);
  kLog.info("Customer service room destroyed, session closed room_id={}", room.id);
  co_return;
}

asio::awaitable<void> CsRoomHooks::on_user_joined(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) {
  if (!cs_room(room)) co_return;
  // Someone without a name is shown by id, so the agent name is empty only if both are.
  const std::string agent_name = user.user_name.empty() ? user.id : user.user_name;
  // The look-up and the assignment are one step: of two users joining at once, one is the agent.
  if (manager_->assign_agent_if_none(room.id, user.id, agent_name))
    kLog.info("Agent auto-assigned to customer service session room_id={} agent_id={}", room.id, user.id);
  kLog.info("User joined customer service room room_id={} user_id={}", room.id, user.id);
  co_return;
}

asio::awaitable<void> CsRoomHooks::on_user_left(ostrivel::sdk::RoomSnapshot room, ostrivel::sdk::RoomMemberInfo user) {
  if (!cs_room(room)) co_return;
  auto s = manager_->get(room.id);
  // Only the agent's departure ends the session; when another member leaves, it stays as it is.
  // agent_id is tested before it is dereferenced because a waiting session has none.
  if (s && s->agent_id && *s->agent_id == user.id) {
    manager_->close(room.id);
    kLog.info("Agent left, customer service session closed room_id={} agent_id={}", room.id, user.id);
  }
  kLog.info("User left customer service room room_id={} user_id={}", room.id, user.id);
  co_return;
}

// ---- plugin

ostrivel::sdk::PluginMetadata CustomerServicePlugin::metadata() const {
  return {"customer-service", "0.1.0", "Customer service 1v1 call plugin", "Ostrivel"};
}

void CustomerServicePlugin::set_engine_context(ostrivel::sdk::EngineContext context) {
  // The database is taken out before the context is moved into the member below. Without one the
  // manager has no pool: loading and table creation return at once, and the trend is counted from
  // memory.
  if (auto db = context.get<ostrivel::sdk::SqlDatabase>()) manager_->set_pool(std::move(db));
  else kLog.warn("Customer service: No DbPool in EngineContext");
  context_ = std::move(context);
}

asio::awaitable<PluginResult> CustomerServicePlugin::init(std::shared_ptr<ostrivel::sdk::StreamManager>,
                                                          std::shared_ptr<ostrivel::config::ConfigLoader> config) {
  // Settings are optional here: with no loader, no entry for the plugin or an entry read_config
  // refuses, config_ keeps the values it had and init still succeeds.
  if (config)
    if (auto j = config->get_plugin_config_json("customer-service"))
      if (auto c = read_config(*j)) config_ = std::move(*c);
  if (context_)
    if (auto rooms = context_->room_service()) {
      // The hooks get the same manager as the HTTP handler, so sessions opened by rooms appear in
      // its replies.
      co_await rooms->register_callbacks(ostrivel::sdk::RoomKind::CustomerService,
                                         std::make_shared<CsRoomHooks>(manager_));
      kLog.info("Customer service plugin registered with room service");
    }
  state_ = PluginState::Initialized;
  kLog.info("Customer service plugin initialized");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> CustomerServicePlugin::start(ostrivel::async::CancellationToken) {
  const auto coro_executor = co_await asio::this_coro::executor;
  // The manager is given the executor this coroutine runs on before end_active() below queues
  // writes.
  manager_->set_executor(coro_executor);
  // The table has to exist before it is read, and the rows have to be in memory before
  // end_active(), which looks only at loaded sessions.
  co_await manager_->ensure_table();
  co_await manager_->load();
  // Rooms and their members do not outlive the process: a session still Active in the table has
  // lost its agent, and no departure will ever come to end it.
  if (auto n = manager_->end_active(); n > 0)
    kLog.info("Ended {} customer service sessions whose rooms did not outlive the restart", n);
  state_ = PluginState::Running;
  kLog.info("Customer service plugin started");
  co_return PluginResult{};
}

asio::awaitable<PluginResult> CustomerServicePlugin::stop() {
  state_ = PluginState::Stopped;
  kLog.info("Customer service plugin stopped");
  // Writes already queued finish before the database closes; a session made after this point
  // would never be stored.
  manager_->refuse_new_sessions();
  // Must follow the refusal above: while creation is still allowed, a session could queue its
  // write after the flush is over.
  co_await manager_->flush(std::chrono::seconds(5));
  co_return PluginResult{};
}

// One route with an empty path takes every method, and cs_api tells paths and methods apart. The
// guard is chosen when this runs: the context's own if a context is set by then, otherwise the
// loopback guard. The rules given here are matched in addition to the checks inside cs_api.
std::vector<ostrivel::sdk::PluginRoute> CustomerServicePlugin::routes() {
  ostrivel::sdk::PluginRoute r;
  r.path = "";
  using ostrivel::sdk::http::HeadCheck;
  // Opening, assigning and closing sessions act; the session rows are reads, the figures open.
  r.handler = ostrivel::sdk::http::with_head_rules(
      make_cs_handler(manager_, context_ ? context_->access_guard() : ostrivel::sdk::http::loopback_guard()),
      {{"GET", "sessions/**", HeadCheck::Read}, {"write", "**", HeadCheck::Act}});
  r.method = ostrivel::sdk::http::HttpMethod::Get;
  r.any_method = true;
  return {std::move(r)};
}

}  // namespace plugin_customer_service
