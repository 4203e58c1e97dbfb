// The lobby as the hosts work it: admit and reject waiting users, switch the lobby, read it.
#include "base/log.hpp"
#include "room/handler/message_handler.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room::handler::message_handler::lobby"};
using json = nlohmann::json;

// The requester when it is a privileged member; a refusal for an unprivileged one, silence for a
// connection that is no member.
bool gate(ConnectionContext& ctx, const char* action, const char* refusal) {
  auto me = joined_user(ctx);
  if (!me) return false;
  if (!is_privileged(me->role())) {
    reply(ctx, "error", json{{"type", "permission_denied"}, {"message", refusal}, {"action", action}});
    return false;
  }
  return true;
}

// A missing payload, a payload that is no object and a "user_id" that is no string all give an
// empty id. The callers do not test for it; they pass it to the room and go by the room's answer.
std::string target_of(const SignalMessage& msg) {
  if (!msg.payload || !msg.payload->is_object()) return {};
  auto it = msg.payload->find("user_id");
  return it != msg.payload->end() && it->is_string() ? it->get<std::string>() : std::string();
}

void tell_admitted(ConnectionContext& ctx, const std::string& user_id) {
  // Callers admit the user first and look up the sender afterwards, so this relies on the room
  // still knowing the sender of a user it has just admitted. Without one the notice is skipped,
  // and the admission stands.
  auto sender = ctx.room->lobby_sender(user_id);
  if (!sender) return;
  auto m = SignalMessage::make("you_are_admitted", ctx.room_id, user_id,
                               json{{"message", "You have been admitted to the room"}, {"auto_join", true}});
  sender->try_send(sdk::http::WsMessage::text(m.to_json()));
}
}  // namespace

void handle_admit_all(ConnectionContext& ctx) {
  if (!gate(ctx, "admit_all", "Only host, co-host or admin can admit all users")) return;
  // This is a copy of the list, so the loop can change the lobby while walking it. The count sent
  // below is the size of this copy: with three users waiting it is 3, even if another arrives
  // during the loop.
  const auto waiting = ctx.room->lobby_users();
  for (const auto& e : waiting) {
    ctx.room->admit_user(e.user_id);
    tell_admitted(ctx, e.user_id);
  }
  // The sender is not excluded: this broadcast is also the requester's confirmation, as no
  // separate reply is sent.
  broadcast_signal(ctx, "all_admitted", json{{"count", waiting.size()}}, false);
  log.info("All {} users admitted by {}", waiting.size(), ctx.user_id);
}

void handle_admit_user(ConnectionContext& ctx, const SignalMessage& msg) {
  if (!gate(ctx, "admit_user", "Only host, co-host or admin can admit users") || !msg.payload) return;
  const auto target = target_of(msg);
  // The room decides whether the id can be admitted. On failure nothing is broadcast and the
  // requester gets no error, only the log shows it.
  if (!ctx.room->admit_user(target)) {
    ctx.repeats.warn(log, "Failed to admit user {}", target);
    return;
  }
  tell_admitted(ctx, target);
  broadcast_signal(ctx, "user_admitted", json{{"user_id", target}}, false);
  log.info("User {} admitted by {}", target, ctx.user_id);
}

void handle_reject_all(ConnectionContext& ctx) {
  if (!gate(ctx, "reject_all", "Only host, co-host or admin can reject all users")) return;
  const auto waiting = ctx.room->lobby_users();
  // Walks a copy of the list, as when admitting all, because each rejection may change the lobby.
  for (const auto& e : waiting) ctx.room->reject_user(e.user_id);
  broadcast_signal(ctx, "all_rejected", json{{"count", waiting.size()}}, false);
  log.info("All {} users rejected by {}", waiting.size(), ctx.user_id);
}

void handle_reject_user(ConnectionContext& ctx, const SignalMessage& msg) {
  if (!gate(ctx, "reject_user", "Only host, co-host or admin can reject users") || !msg.payload) return;
  const auto target = target_of(msg);
  // Returning here keeps the members from hearing of a rejection that did not take place.
  if (!ctx.room->reject_user(target)) {
    ctx.repeats.warn(log, "Failed to reject user {}", target);
    return;
  }
  broadcast_signal(ctx, "user_rejected", json{{"user_id", target}}, false);
  log.info("User {} rejected by {}", target, ctx.user_id);
}

void handle_toggle_lobby(ConnectionContext& ctx, const SignalMessage& msg) {
  if (!gate(ctx, "toggle_lobby", "Only host, co-host or admin can toggle lobby") || !msg.payload) return;
  // The message sets the state and does not flip it. A payload without a boolean "enabled"
  // switches the lobby off, while a message with no payload changes nothing.
  bool enabled = false;
  if (msg.payload->is_object())
    if (auto it = msg.payload->find("enabled"); it != msg.payload->end() && it->is_boolean()) enabled = it->get<bool>();
  ctx.room->set_lobby_enabled(enabled);
  // Sent after the room has taken the new state, so a member that asks for the lobby status on
  // hearing this does not read the old one.
  broadcast_signal(ctx, "lobby_toggled", json{{"enabled", enabled}}, false);
  ctx.repeats.info(log, "Lobby mode {} by user {}", enabled ? "enabled" : "disabled", ctx.user_id);
}

void handle_get_lobby_status(ConnectionContext& ctx) {
  // Members and users waiting in this room's lobby may look; a connection that has done neither
  // (and that verification or the password may still refuse) hears nothing.
  const bool waiting = ctx.in_lobby && !ctx.user_id.empty() && ctx.room->lobby_status(ctx.user_id).has_value();
  // The connection's in_lobby flag is not enough by itself: the room must also have a lobby status
  // for the user.
  if (!joined_user(ctx) && !waiting) return;
  reply(ctx, "lobby_status",
        json{{"enabled", ctx.room->lobby_enabled()}, {"users", lobby_entries_value(ctx.room->lobby_users())}});
}

}  // namespace ostrivel::room
