/*
 * Runs the signalling loop of a room WebSocket, from the upgrade until the client has left its
 * room. The handler builds one ConnectionContext per connection, reads messages in a loop and
 * passes parsed ones to dispatch, which the join, ping, leave and moderation handlers serve; what
 * they change in the context decides how the loop goes on. A true result ends the loop, and the
 * closing flag adds a short wait for the client's close. Messages for a member travel through a
 * queue that a separate forwarder coroutine empties into the socket's sender. However the loop
 * ends, end_connection then settles the departure, so handlers need not clean up before they
 * return true.
 */
#include "room/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <set>

#include <fmt/format.h>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "sdk/plugin/stopping.hpp"
#include "sdk/util/mask.hpp"
#include "room/reporting/records.hpp"
#include "room/handler/context.hpp"
#include "room/handler/message_handler.hpp"
#include "room/signal.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};

// Shared by all connections and built at the first call, whereas ctx.repeats belongs to a single
// connection.
RepeatLog::Keyed& parse_failures() {
  static RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}
namespace asio = boost::asio;
using json = nlohmann::json;
using sdk::http::WsMessage;

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

// Completes and queues the stay's leave report (once).
void send_leave_report(ConnectionContext& ctx) {
  // Both a "leave" message and end_connection may get here. A moved-from optional still holds a
  // value, so the reset below is what turns the second call into a no-op.
  if (!ctx.leave_report) return;
  ctx.service->reporter()->send_leave_report(std::move(*ctx.leave_report), ctx.joined_at_ms);
  ctx.leave_report.reset();
}

// Only queues the close frame and sets the flag. The calling handler must still return true, or
// the loop in handle goes on reading instead of going through finish_close.
void close_after_error(ConnectionContext& ctx) {
  ctx.sender->try_send(WsMessage::close());
  ctx.closing = true;
}

// After a close frame of ours: the reply and the close reach the client before the connection
// ends, for as long as the client takes to answer the close (at most two seconds).
asio::awaitable<void> finish_close(sdk::http::WsReceiver& incoming) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto coro_executor = co_await asio::this_coro::executor;
  // One timer outside the loop bounds the whole wait: a client that keeps sending other messages
  // doesn't get two new seconds for each.
  asio::steady_timer timer(coro_executor, std::chrono::seconds(2));
  while (true) {
    // The operator finishes with whichever side completes first and cancels the other; index 1
    // means that the timer won.
    auto r = co_await (incoming.recv() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return;
    auto& m = std::get<0>(r);
    // No message means that the stream has ended. Anything but a close is read and discarded, so
    // nothing sent after our close frame reaches dispatch.
    if (!m || m->kind == WsMessage::Kind::Close) co_return;
  }
}

// How long an upgraded connection may stay without asking to join.
constexpr std::chrono::seconds kJoinDeadline{10};

RoomInfo room_info_with_type(const Room& room) { return room.info_snapshot(); }

// Switches the connection to another room (a "join" that names one).
void move_to_room(ConnectionContext& ctx, const std::string& room_id) {
  // The next room is fetched before the old one is let go, so ctx.room still points to the old
  // room if this call throws.
  auto next = ctx.service->get_or_create_room(room_id, ctx.room_type, true);
  if (ctx.room) ctx.room->detach();
  ctx.room = std::move(next);
  ctx.room_id = room_id;
}

// The stop has begun: the join is told so and the connection closes, its stay never opened.
bool refuse_join_at_stop(ConnectionContext& ctx) {
  // The result is the constant true, so that handle_join can return it directly as "end the
  // connection".
  log.debug("Join refused, the server is stopping: room={}, user={}", ctx.room_id, ctx.user_id);
  send_error(ctx, "server_stopping", std::string(sdk::kServerStoppingText));
  close_after_error(ctx);
  return true;
}

// The result says whether the connection must end, not whether the join worked: a lobby wait and a
// full room both give false. The order of the steps matters: identity, room, verification,
// password, lobby, ban, current room, and only then the membership. ctx.joined is set after all of
// them, so a first join that fails leaves end_connection no stay to end.
asio::awaitable<bool> handle_join(ConnectionContext& ctx, const SignalMessage& msg) {
  if (sdk::server_stopping()) co_return refuse_join_at_stop(ctx);
  const std::optional<json> payload = msg.payload;
  // Static, so that the reference below can bind to it when the payload is missing or is no
  // object; the lookups then find nothing.
  static const json kEmpty = json::object();
  const json& obj = payload && payload->is_object() ? *payload : kEmpty;
  // A key whose value is not a string counts as absent: {"user_id": 7} gives "anonymous", just as
  // {} does.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (payload) {
    ctx.user_id = str("user_id").value_or("anonymous");
    ctx.user_name = str("user_name").value_or(ctx.user_id);
    if (auto t = str("room_type")) ctx.room_type = room_type_from_text(*t);
  }
  // Reached with an empty id when the join has no payload and no earlier one set an id, or when
  // the payload has "user_id": "". The new id is the first group of a random UUID, such as
  // "user-1b4e28ba".
  if (ctx.user_id.empty()) {
    auto text = boost::uuids::to_string(boost::uuids::random_generator()());
    ctx.user_id = "user-" + text.substr(0, 8);
  }
  // A message without a room id keeps the room taken from the path. The move comes before the
  // password, lobby and ban checks, so these apply to the room that is finally joined.
  if (!msg.room_id.empty() && msg.room_id != ctx.room_id) {
    log.info("Updating room_id from signal: {} -> {}", ctx.room_id, msg.room_id);
    move_to_room(ctx, msg.room_id);
  }
  log.info("User {} ({}) joining room {}", ctx.user_id, ctx.user_name, ctx.room_id);
  std::string token;
  if (auto t = str("token"); t && !t->empty()) token = *t;
  std::optional<std::string> password = str("password");

  std::optional<VerifyResult> verified;
  // Without a verifier URL, verified stays empty, and both the lobby exemption and the role below
  // depend on whether the room is empty.
  if (ctx.service->settings().verifier.url) {
    auto op = ctx.service->verify(ctx.user_id, token, ctx.room_id, password);
    auto outcome = co_await std::move(op);
    // A failed call refuses the join just as a negative answer does, but under its own error type,
    // so the client can tell an unavailable service from a rejected user.
    if (!outcome) {
      ctx.repeats.warn(log, "User verification error: {}", outcome.error());
      send_error(ctx, "verification_error", "Verification service unavailable");
      close_after_error(ctx);
      co_return true;
    }
    if (!outcome.value().valid) {
      send_error(ctx, "verification_failed", outcome.value().error.value_or("Verification failed"));
      close_after_error(ctx);
      co_return true;
    }
    verified = outcome.value();
    // The name from the verifier replaces the one the client gave, before the lobby entry or the
    // member is made from it.
    if (verified->user_name) ctx.user_name = *verified->user_name;
  }
  // An empty result skips the check; only a contained false refuses. A verified user has to pass
  // this as well.
  if (auto ok = ctx.service->check_private_password(ctx.room_id, password)) {
    if (!*ok) {
      ctx.repeats.warn(log, "Invalid password for private room {}", ctx.room_id);
      send_error(ctx, "invalid_password", "Invalid room password");
      close_after_error(ctx);
      co_return true;
    }
    log.info("Password verified for private room {}", ctx.room_id);
  }
  auto& kv = ctx.service->kv_stats();
  // The refusals above return before this count. From here on, a refused join calls join_failed
  // and a completed one calls join_succeeded.
  kv.step(ctx.room_id, [&](KvStats& k) { k.count_and_start_timer(500000, ctx.service->now()); });
  auto join_failed = [&] { kv.step(ctx.room_id, [](KvStats& k) { k.join_failed(); }); };
  // The lobby: while it is on, users who are not exempt wait there until a host admits them.
  const bool exempt = verified ? (verified->role && is_privileged(*verified->role)) : ctx.room->user_count() == 0;
  auto entry = ctx.room->lobby_status(ctx.user_id);
  if (!exempt && ctx.room->lobby_enabled()) {
    if (entry) {
      ctx.repeats.warn(log, "Failed to add user {} to lobby", ctx.user_id);
      // An admitted user goes on to the join below. One who is still waiting or was rejected keeps
      // the connection, without a second lobby entry or another notice to the room.
      if (*entry != LobbyStatus::Admitted) co_return false;
    } else {
      // The count is signed: a system clock set before 1970 would give a negative value that wraps
      // to a huge unsigned one, so it is stored as 0.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      ctx.room->enter_lobby(LobbyEntry{ctx.user_id, ctx.user_name, LobbyStatus::Waiting,
                                       secs > 0 ? static_cast<std::uint64_t>(secs) : 0},
                            ctx.sender);
      reply(ctx, "waiting_in_lobby", json{{"message", "You are in the lobby. Please wait for the host to admit you."}});
      auto update = SignalMessage::make("lobby_update", ctx.room_id, std::nullopt,
                                        json{{"user_id", ctx.user_id}, {"user_name", ctx.user_name}, {"action", "waiting"}});
      ctx.room->broadcast_except(std::nullopt, update.to_json());
      // From now on handle no longer applies the join deadline, and end_connection knows that it
      // has a lobby entry to remove.
      ctx.in_lobby = true;
      co_return false;
    }
  }
  // The status is asked a second time because a host may admit the user after entry was read. An
  // empty entry compares unequal to Admitted, so users who never waited skip the removal.
  if (entry == LobbyStatus::Admitted || ctx.room->lobby_status(ctx.user_id) == LobbyStatus::Admitted)
    ctx.room->remove_from_lobby(ctx.user_id);
  // A verified user gets exactly the verifier's role, or Participant if it named none.
  RoleChoice choice = verified ? RoleChoice::exactly(verified->role.value_or(RoomRole::Participant))
                               : RoleChoice::host_if_empty();
  // The last suspension point of the join. Room state may change while it waits, so the ban, the
  // user's current room and the admission itself are all checked after it.
  co_await ctx.service->load_moderation(ctx.room);
  if (ctx.room->is_banned(ctx.user_id)) {
    ctx.repeats.warn(log, "Banned user {} tried to join room {}", ctx.user_id, ctx.room_id);
    join_failed();
    send_error(ctx, "banned", "You are banned from this room");
    close_after_error(ctx);  // the refusal reaches the client before the connection ends
    co_return true;
  }
  // A user id can be in one room at a time across the service. set_user_room below makes the entry
  // and depart clears it; a repeated join to the same room is refused here too.
  if (auto r = ctx.service->user_room(ctx.user_id)) {
    ctx.repeats.warn(log, "User {} tried to join room {} but is already in room {}", ctx.user_id, ctx.room_id, *r);
    join_failed();
    send_error(ctx, std::nullopt, fmt::format("You are already in room {}", *r));
    close_after_error(ctx);
    co_return true;
  }
  // Starts as Closed, so the general error text is used unless add_user reports Full.
  JoinRefusal refused = JoinRefusal::Closed;
  auto added = ctx.room->add_user(ctx.user_id, ctx.user_name, token, choice, &refused);
  if (!added) {
    ctx.repeats.warn(log, "Failed to add user {} to room {}", ctx.user_id, ctx.room_id);
    join_failed();
    // A full room says so, and how many it holds: the joiner can tell a cap from a fault.
    if (refused == JoinRefusal::Full)
      send_error(ctx, std::nullopt,
                 fmt::format("Room is full ({} {})", ctx.room->max_users(), ctx.room->max_users() == 1 ? "member" : "members"));
    else
      send_error(ctx, std::nullopt, "Failed to join room");
    // The connection stays open and the client may try again, but a client that has neither joined
    // nor entered the lobby is still under the join deadline.
    co_return false;
  }
  // The verification and the moderation may have taken long enough for the stop to begin: the
  // stay is opened only where the stop's sweep will still end it.
  if (!ctx.service->on_user_join_session(ctx.room_id, ctx.user_id, ctx.room->user_count())) {
    // Undoes add_user directly instead of through depart, since neither the members nor the
    // callbacks have heard of this join yet.
    ctx.room->remove_user(ctx.user_id);
    join_failed();
    co_return refuse_join_at_stop(ctx);
  }
  // A stay of this connection that a kick or time-out ended is reported before the next begins.
  if (ctx.leave_report) send_leave_report(ctx);
  // Makes end_connection treat the connection as a member. The join time and client info set next
  // belong to this stay's leave report, which is why an older report has to be sent before them.
  ctx.joined = true;
  ctx.joined_at_ms = reporting::now_ms();
  ctx.client_info = reporting::client_join_info_from_payload(payload, ctx.device_info.device_name,
                                                             ctx.device_info.os_version, ctx.device_info.terminal_type,
                                                             ctx.device_info.network_type);
  ctx.leave_report = reporting::LeaveRoomReport::make(ctx.room_id, ctx.user_id, ctx.client_info);
  kv.step(ctx.room_id, [&](KvStats& k) { k.join_succeeded(ctx.service->now()); });
  ctx.service->set_user_room(ctx.user_id, ctx.room_id);
  added->user->touch();
  // The callbacks of the room's own type; a connection that named another type in its query
  // still joined this room.
  ctx.service->notify_user_joined(ctx.room->type(), room_info_with_type(*ctx.room), added->user->info());
  // Closing the queue of an earlier stay ends its forwarder; otherwise two forwarders could write
  // to the same sender.
  if (ctx.member_queue) ctx.member_queue->close();
  ctx.member_queue = added->queue;
  // The forwarder shares ownership of the queue and the sender and never touches ctx, so it may
  // outlive this connection's coroutine.
  asio::co_spawn(ctx.service->executor(), forward_room_user_messages(added->queue, ctx.sender),
                 async::report_faults("room user forwarder"));
  // The user is already a member here, so the list sent back includes the joiner, while the "join"
  // broadcast below goes to the others only.
  json users = json::array();
  for (const auto& u : ctx.room->user_list()) users.push_back(member_entry(u));
  reply(ctx, "room_update", json{{"users", std::move(users)}, {"user_count", ctx.room->user_count()}});
  auto joined = SignalMessage::make("join", ctx.room_id, ctx.user_id,
                                    json{{"user_id", ctx.user_id}, {"user_name", ctx.user_name}});
  ctx.room->broadcast_except(ctx.user_id, joined.to_json());
  co_return false;
}

void handle_update_moderation(ConnectionContext& ctx, const SignalMessage& msg) {
  // A user id alone doesn't prove membership: it is set early in a join that may have failed or
  // ended in the lobby.
  auto me = ctx.user_id.empty() ? nullptr : ctx.room->get_user(ctx.user_id);
  if (!me) return;
  if (!is_privileged(me->role())) {
    reply(ctx, "error", json{{"type", "permission_denied"},
                             {"message", "Only host, co-host or admin can update moderation settings"},
                             {"action", "update_moderation"}});
    return;
  }
  if (!msg.payload) return;
  // All four settings must be given, so an update replaces the whole set; {"allow_private_chat":
  // false} alone is rejected. The sender gets no error for that, only the log does.
  auto m = moderation_from_value(*msg.payload);
  if (!m) {
    ctx.repeats.warn(log, "Failed to parse moderation settings: {}", m.error());
    return;
  }
  ctx.room->set_moderation(m.value());
  ctx.repeats.info(log, "Moderation settings updated for room {}", ctx.room_id);
  // Comes after the new settings are stored; a cache dropped earlier could be filled again with
  // the old ones.
  ctx.room->invalidate_caches();
  auto out = SignalMessage::make("moderation_updated", ctx.room_id, ctx.user_id,
                                 json{{"moderation", moderation_value(ctx.room->moderation())}});
  // Nobody is excluded, so the sender receives the update as well and needs no separate reply.
  ctx.room->broadcast_except(std::nullopt, out.to_json());
  ctx.repeats.info(log, "Moderation settings updated by user {}", ctx.user_id);
}

// Serves both the plain text ping, with msg null, and the JSON "ping", whose payload goes into the
// report. The pong is sent before the user id is checked, so clients that haven't joined get one
// too, though it doesn't extend their join deadline.
void handle_ping(ConnectionContext& ctx, const SignalMessage* msg = nullptr) {
  ctx.sender->try_send(WsMessage::text(ctx.service->settings().pong));
  if (ctx.user_id.empty()) return;
  if (auto u = ctx.room->get_user(ctx.user_id)) u->touch();
  ctx.service->report_ping(ctx.room, ctx.user_id, ctx.client_info, msg && msg->payload ? &*msg->payload : nullptr);
}

// True when the connection must end.
asio::awaitable<bool> dispatch(ConnectionContext& ctx, const SignalMessage& msg, const std::string& raw) {
  // Done before the type is looked at, so even an unknown type counts as a sign of life. A join is
  // left out because handle_join touches the new member itself.
  if (msg.type != "join" && !ctx.user_id.empty())
    if (auto u = ctx.room->get_user(ctx.user_id)) u->touch();
  if (msg.type == "ping") {
    handle_ping(ctx, &msg);
    co_return false;
  }
  if (msg.type == "join") co_return co_await handle_join(ctx, msg);
  if (msg.type == "leave") {
    handle_leave(ctx);
    // Tells end_connection to skip its flush_kv call for this departure.
    ctx.leave_counted = true;
    if (ctx.joined) send_leave_report(ctx);
    co_return true;
  }
  if (msg.type == "update_moderation") {
    handle_update_moderation(ctx, msg);
    co_return false;
  }
  if (msg.type == "get_moderation") {
    handle_get_moderation(ctx);
    co_return false;
  }
  // A true result means that the message was handled; only what is left over reaches the callbacks
  // below, and only when it comes from a member.
  if (dispatch_member_message(ctx, msg)) co_return false;
  // Types of the extensions: their callbacks hear of them.
  auto me = ctx.user_id.empty() ? nullptr : ctx.room->get_user(ctx.user_id);
  if (!me) {
    log.debug("Unknown message type: {}", msg.type);
    co_return false;
  }
  // The callback gets the text as the client sent it, so fields that SignalMessage doesn't keep
  // are still there.
  ctx.service->notify_message(ctx.room->type(), room_info_with_type(*ctx.room), me->info(), raw);
  co_return false;
}

void end_connection(ConnectionContext& ctx) {
  const bool member = ctx.joined && !ctx.user_id.empty();
  // Excludes joined users, as in_lobby remains set when an admitted user goes on to join. A
  // connection that is neither member nor waiting has only its queue and its hold on the room to
  // give up.
  const bool waiting = !ctx.joined && ctx.in_lobby && !ctx.user_id.empty();
  if (member) {
    // A kick, ban or time-out may have ended the stay already; then only this connection's own
    // reports are left to send.
    ctx.service->depart(ctx.room, ctx.user_id, Departure::Left);
    send_leave_report(ctx);
    if (!ctx.leave_counted) ctx.service->flush_kv(ctx.room_id, 500001, 500701);
    if (ctx.in_lobby) ctx.room->remove_from_lobby(ctx.user_id);
  } else if (waiting) {
    // Not a member: nobody but the room hears of it.
    ctx.room->remove_from_lobby(ctx.user_id);
    auto leave = SignalMessage::make("leave", ctx.room_id, ctx.user_id,
                                     json{{"user_id", ctx.user_id}, {"user_name", ctx.user_id}});
    ctx.room->broadcast_except(std::nullopt, leave.to_json());
    log.info("User {} left room {}", ctx.user_id, ctx.room_id);
  }
  if (ctx.member_queue) ctx.member_queue->close();
  // Pairs with the get_or_create_room call in handle. move_to_room detaches the room it leaves, so
  // one detach is due here however often the room changed.
  ctx.room->detach();
}

// Keeps nothing per connection: each call of handle has its own ConnectionContext in its coroutine
// frame, and calls share only the service.
class RoomWebSocketHandler final : public sdk::http::WebSocketHandler {
 public:
  explicit RoomWebSocketHandler(std::shared_ptr<RoomService> s) : service_(std::move(s)) {}

  std::size_t max_message_bytes() const override { return kMaxSignalMessageBytes; }
  bool acts() const override { return true; }

  // The path, query and headers are taken by value, because a coroutine's reference parameters
  // could dangle after its first suspension.
  asio::awaitable<void> handle(std::string path, std::optional<std::string> query,
                               std::unordered_map<std::string, std::string> headers,
                               std::shared_ptr<sdk::http::WsSender> outgoing,
                               std::shared_ptr<sdk::http::WsReceiver> incoming, sdk::http::SocketAddr peer) override {
    std::optional<std::string> shown;
    if (query) {
      // The masked copy is for the log only; the room type below is parsed from the query as
      // received.
      shown = sdk::mask_query_arguments(*query);
    }
    log.info("Room WebSocket connection: path={}, query={}", path, optional_text(shown));
    ConnectionContext ctx;
    // Must run before the swap below empties the headers. The swap also frees the map's memory,
    // which clear() need not do.
    ctx.device_info = device_info_from_headers(headers);
    // The connection may last for hours: the request's fields (its cookies) are not kept for it.
    std::unordered_map<std::string, std::string>().swap(headers);
    log.debug("Device info: {} / {}", ctx.device_info.device_name, ctx.device_info.os_version);
    ctx.room_id = room_id_from_path(path);
    ctx.room_type = query ? parse_room_type(*query) : RoomType::Basic;
    ctx.service = service_;
    ctx.sender = std::move(outgoing);
    ctx.room = service_->get_or_create_room(ctx.room_id, ctx.room_type, true);
    const std::string& ping = service_->settings().ping;
    // An upgrade is for joining: one that has not asked to join in time gives its place back.
    asio::steady_timer join_by(co_await asio::this_coro::executor, kJoinDeadline);
    while (true) {
      std::optional<WsMessage> next;
      // The deadline timer is started once, before the loop, so other traffic doesn't extend it: a
      // client that pings after 3 and 8 seconds is still closed after 10.
      if (ctx.joined || ctx.in_lobby) {
        next = co_await incoming->recv();
      } else {
        using namespace boost::asio::experimental::awaitable_operators;
        auto r = co_await (incoming->recv() || join_by.async_wait(asio::use_awaitable));
        if (r.index() == 1) {
          log.debug("Room WebSocket closed: no join within {} s", kJoinDeadline.count());
          ctx.sender->try_send(WsMessage::close());
          co_await finish_close(*incoming);
          break;
        }
        next = std::move(std::get<0>(r));
      }
      if (!next) break;
      if (next->kind == WsMessage::Kind::Text) {
        std::string text(next->data.view());
        // Compared before parsing, since the configured ping text need not be valid JSON.
        if (text == ping) {
          handle_ping(ctx);
          continue;
        }
        auto m = SignalMessage::parse(text);
        if (!m) {
          // Once per address, then counted by the connection that wrote it: a client opening many
          // connections with one bad message each adds one line, not one per connection.
          if (ctx.writes_parse_failures || parse_failures().first(peer.ip, "signal message")) {
            ctx.writes_parse_failures = true;
            ctx.repeats.warn(log, "Failed to parse signal message: {}", m.error());
          }
          continue;
        }
        bool stop = false;
        // A handler that throws costs only its own message, as stop stays false. Left uncaught,
        // the exception would leave handle without end_connection, so the member would stay in the
        // room and the room would never be detached.
        try {
          stop = co_await dispatch(ctx, m.value(), text);
        } catch (const std::exception& e) {
          ctx.repeats.error(log, "Room message handler failed: {}", e.what());
        }
        if (stop) {
          // Only a refusal that sent our close frame waits for the answer; after a "leave",
          // closing is normally unset and the loop ends at once.
          if (ctx.closing) co_await finish_close(*incoming);
          break;
        }
      } else if (next->kind == WsMessage::Kind::Ping || next->kind == WsMessage::Kind::Pong) {
        // A member who answers the server's pings is as present as one who sends its own.
        if (!ctx.user_id.empty())
          if (auto u = ctx.room->get_user(ctx.user_id)) u->touch();
        if (next->kind == WsMessage::Kind::Ping) ctx.sender->try_send(WsMessage::pong(next->data));
      } else if (next->kind == WsMessage::Kind::Close) {
        log.info("WebSocket closed for user {}", ctx.user_id);
        break;
      }
    }
    // Each way out of the loop is a break, so the end of the stream, a close, a missed deadline
    // and a refusal all come through here.
    end_connection(ctx);
  }

 private:
  std::shared_ptr<RoomService> service_;
};

}  // namespace

// Before a user id is known, the message goes out without one instead of with an empty string.
void reply(ConnectionContext& ctx, const std::string& type, std::optional<json> payload) {
  reply_as(ctx, type, ctx.user_id.empty() ? std::nullopt : std::optional<std::string>(ctx.user_id),
           std::move(payload));
}

void reply_as(ConnectionContext& ctx, const std::string& type, std::optional<std::string> user_id,
              std::optional<json> payload) {
  auto m = SignalMessage::make(type, ctx.room_id, std::move(user_id), std::move(payload));
  // The result is ignored: a reply that the outgoing queue doesn't take is lost, and the handler
  // goes on without waiting.
  ctx.sender->try_send(WsMessage::text(m.to_json()));
}

// With a code the payload is, for example, {"type": "banned", "message": "..."}; without one the
// "type" key is left out altogether.
void send_error(ConnectionContext& ctx, std::optional<std::string> code, const std::string& message) {
  json p = json::object();
  if (code) p["type"] = *code;
  p["message"] = message;
  reply(ctx, "error", std::move(p));
}

// Also null when an id is set but the room has no such member, as for a user in the lobby or one
// already removed.
std::shared_ptr<RoomUser> joined_user(const ConnectionContext& ctx) {
  if (ctx.user_id.empty() || !ctx.room) return nullptr;
  return ctx.room->get_user(ctx.user_id);
}

void broadcast_signal(ConnectionContext& ctx, const std::string& type, json payload, bool exclude_sender) {
  auto m = SignalMessage::make(type, ctx.room_id, ctx.user_id, std::move(payload));
  ctx.room->broadcast_except(exclude_sender ? std::optional<std::string>(ctx.user_id) : std::nullopt, m.to_json());
}

json member_entry(const RoomUserInfo& u) {
  // A stream that isn't set appears as null, so the key is present in each entry.
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  const auto& m = u.media_state;
  return json{{"userId", u.id},
              {"userName", u.user_name},
              {"role", std::string(role_wire(u.role))},
              {"streamPath", opt(u.stream_path)},
              {"auxStreamPath", opt(u.aux_stream_path)},
              {"raiseHand", u.raise_hand},
              {"mediaState", json{{"hasAudio", m.has_audio},
                                  {"hasVideo", m.has_video},
                                  {"hasAuxVideo", m.has_aux_video},
                                  {"audioMuted", m.audio_muted},
                                  {"videoMuted", m.video_muted},
                                  {"auxVideoMuted", m.aux_video_muted},
                                  {"smallStream", m.small_stream}}}};
}

// Uses the keys that moderation_from_value reads, so the output of one is valid input for the
// other.
json moderation_value(const ModerationSettings& m) {
  return json{{"allow_self_unmute", m.allow_self_unmute},
              {"allow_screen_share", m.allow_screen_share},
              {"allow_private_chat", m.allow_private_chat},
              {"host_only_recording", m.host_only_recording}};
}

Result<ModerationSettings, std::string> moderation_from_value(const json& v) {
  // The order ties three things together: these names, the positions in the array form and the
  // initialisation of ModerationSettings at the end. [true, false, true, false] therefore means
  // the same as an object with these keys in this order.
  static const char* names[] = {"allow_self_unmute", "allow_screen_share", "allow_private_chat",
                                "host_only_recording"};
  bool vals[4] = {};
  if (v.is_array()) {
    // An array of 3 gives "invalid length 3, ..." and one of 5 gives the "trailing characters"
    // text. The object form, in contrast, ignores keys it doesn't know.
    if (v.size() < 4) return Err(fmt::format("invalid length {}, expected struct ModerationSettings with 4 elements", v.size()));
    if (v.size() > 4) return Err(std::string("trailing characters: fewer elements in array"));
    for (int i = 0; i < 4; ++i) {
      if (!v[i].is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", v[i].type_name()));
      vals[i] = v[i].get<bool>();
    }
  } else if (v.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = v.find(names[i]);
      if (it == v.end()) return Err(fmt::format("missing field `{}`", names[i]));
      if (!it->is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", it->type_name()));
      vals[i] = it->get<bool>();
    }
  } else {
    return Err(fmt::format("invalid type: {}, expected struct ModerationSettings", v.type_name()));
  }
  return ModerationSettings{vals[0], vals[1], vals[2], vals[3]};
}

asio::awaitable<void> forward_room_user_messages(std::shared_ptr<MemberQueue> queue,
                                                 std::shared_ptr<sdk::http::WsSender> out) {
  while (true) {
    boost::system::error_code ec;
    // With redirect_error, a closed queue arrives as an error code and ends the loop instead of
    // throwing out of the coroutine.
    auto msg = co_await queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Read before the message is moved away in the next statement.
    const bool close = msg.kind == WsMessage::Kind::Close;
    out->try_send(std::move(msg));  // a message that does not fit is dropped; later ones still go
    if (close) break;
  }
}

std::shared_ptr<sdk::http::WebSocketHandler> make_room_websocket_handler(std::shared_ptr<RoomService> service) {
  return std::make_shared<RoomWebSocketHandler>(std::move(service));
}

}  // namespace ostrivel::room
