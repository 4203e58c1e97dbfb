// Room actions ("execute_action"): parsed, checked against the sender's role, applied to the room
// and answered to the whole room.
#include <fmt/format.h>

#include "base/log.hpp"
#include "room/handler/message_handler.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room::handler::message_handler::room_management"};
using json = nlohmann::json;
using F = ActionField;

// The table behind parsing, echo and diagnostic. The order of a kind's fields is part of the
// message format, since the array form is read by position. A tag added here also needs a branch
// in run_action: one that matches none falls through to ok() and is announced as a success. Unless
// is_action_permitted names it, it is left to privileged roles.
const std::vector<ActionKind>& action_kinds() {
  // Static because each RoomAction keeps a pointer to its entry, which has to outlive the parse.
  static const std::vector<ActionKind> kinds = {
      {"lock_room", "LockRoom", {{"locked", F::Bool}}},
      {"start_recording", "StartRecording", {}},
      {"stop_recording", "StopRecording", {}},
      {"mute_user", "MuteUser", {{"user_id", F::String}, {"muted", F::Bool}}},
      {"mute_all", "MuteAll", {{"muted", F::Bool}, {"allow_unmute_self", F::Bool}}},
      {"kick_user", "KickUser", {{"user_id", F::String}, {"reason", F::String}}},
      {"set_role", "SetRole", {{"user_id", F::String}, {"role", F::String}}},
      {"toggle_lobby", "ToggleLobby", {{"enabled", F::Bool}}},
      {"admit_user", "AdmitUser", {{"user_id", F::String}}},
      {"reject_user", "RejectUser", {{"user_id", F::String}}},
      {"admit_all", "AdmitAll", {}},
      {"reject_all", "RejectAll", {}},
      {"raise_hand", "RaiseHand", {{"raised", F::Bool}}},
      {"chat_mute_user", "ChatMuteUser", {{"user_id", F::String}, {"duration_secs", F::U32}, {"reason", F::String}}},
      {"chat_unmute_user", "ChatUnmuteUser", {{"user_id", F::String}}},
      {"ban_user", "BanUser", {{"user_id", F::String}, {"reason", F::String}}},
      {"unban_user", "UnbanUser", {{"user_id", F::String}}},
  };
  return kinds;
}

// Checks the JSON type once, at parsing, so that the code applying an action can read its fields
// without testing them again.
bool field_ok(F kind, const json& v) {
  switch (kind) {
    case F::Bool: return v.is_boolean();
    case F::String: return v.is_string();
    // The parser stores a literal without a minus sign as unsigned, so the range test decides
    // there: 4294967295 passes, 4294967296 doesn't. The signed branch sees literals such as -1,
    // which fails, and -0, which passes.
    case F::U32:
      // Integers only: 5.0 or 5e0 are floating-point values to the reader.
      return v.is_number_unsigned() ? v.get<std::uint64_t>() <= 0xFFFFFFFFull
                                    : v.is_number_integer() && v.get<std::int64_t>() >= 0;
  }
  return false;
}

// How an action ended, in two forms: diagnostic for the log and value for the clients. The default
// state is Success with no reason, which is what ok() returns.
struct Outcome {
  enum class Kind { Success, Failed, PermissionDenied } kind = Kind::Success;
  std::string reason;
  static Outcome ok() { return {}; }
  static Outcome failed(std::string r) { return {Kind::Failed, std::move(r)}; }
  static Outcome denied(std::string r) { return {Kind::PermissionDenied, std::move(r)}; }
  std::string diagnostic() const {
    if (kind == Kind::Success) return "Success";
    // Dumping the reason as JSON quotes and escapes it, so a line break in a user-supplied id
    // can't split the log line.
    return fmt::format("{} {{ reason: {} }}", kind == Kind::Failed ? "Failed" : "PermissionDenied", json(reason).dump());
  }
  // Success is a bare string, while the other two are an object with one key, such as {"Failed":
  // {"reason": "User u1 not found"}}. Clients must accept both shapes.
  json value() const {
    if (kind == Kind::Success) return "Success";
    return json{{kind == Kind::Failed ? "Failed" : "PermissionDenied", json{{"reason", reason}}}};
  }
};

// The stored row of a ban or mute given by the acting member.
StoredModeration stored(StoredModeration::Kind kind, const ConnectionContext& ctx, const RoomAction& a,
                        std::uint32_t secs = 0) {
  StoredModeration m{kind, ctx.room_id, a.text("user_id"), {}, {}, ctx.user_id, secs};
  // The name is known only while the target is in the room; otherwise the row keeps an empty one.
  if (auto target = ctx.room->get_user(m.user_id)) m.user_name = target->name();
  // Bans and chat mutes carry a reason. The two lifting actions have no such field, so it is
  // tested for first.
  if (a.values.contains("reason")) m.reason = a.text("reason");
  return m;
}

// Applies an action that has been parsed and permitted; it checks no rights itself. A branch
// returns early only to report a failure, and reaching the end means success.
Outcome run_action(ConnectionContext& ctx, const RoomAction& a) {
  auto& room = *ctx.room;
  const auto tag = a.tag();
  auto not_found = [](const std::string& id) { return Outcome::failed(fmt::format("User {} not found", id)); };
  auto not_in_lobby = [](const std::string& id) { return Outcome::failed(fmt::format("User {} not found in lobby", id)); };
  if (tag == "lock_room") room.set_locked(a.flag("locked"));
  else if (tag == "start_recording") room.set_recording(true);
  else if (tag == "stop_recording") room.set_recording(false);
  else if (tag == "mute_user") {
    auto target = room.get_user(a.text("user_id"));
    if (!target) return not_found(a.text("user_id"));
    target->set_audio_muted(a.flag("muted"));
  } else if (tag == "mute_all") {
    // The list gives ids only for a second look-up, and a member who has left in the meantime is
    // passed over. The room-wide setting that follows is what self_unmute_allowed later goes by.
    for (const auto& u : room.user_list())
      if (auto m = room.get_user(u.id)) m->set_audio_muted(a.flag("muted"));
    room.set_mute_all(a.flag("muted"), a.flag("allow_unmute_self"));
  } else if (tag == "kick_user") {
    if (!ctx.service->depart(ctx.room, a.text("user_id"), Departure::Kicked)) return not_found(a.text("user_id"));
  } else if (tag == "set_role") {
    // The role text is checked before the member, so a request wrong in both answers "Invalid
    // role" and nothing has been changed.
    auto role = role_from_text(a.text("role"));
    if (!role) return Outcome::failed(fmt::format("Invalid role: {}", a.text("role")));
    const auto id = a.text("user_id");
    auto target = room.get_user(id);
    if (!target) return not_found(id);
    target->set_role(*role);
    // Keeps the host id in step with the role. If the host is "a", giving "a" another role clears
    // the id, while giving "b" a role other than Host leaves "a" in place.
    if (*role == RoomRole::Host) room.set_host_id(id);
    else if (room.host_id() == id) room.set_host_id(std::nullopt);
  } else if (tag == "toggle_lobby") room.set_lobby_enabled(a.flag("enabled"));
  else if (tag == "admit_user") {
    if (!room.admit_user(a.text("user_id"))) return not_in_lobby(a.text("user_id"));
  } else if (tag == "reject_user") {
    if (!room.reject_user(a.text("user_id"))) return not_in_lobby(a.text("user_id"));
  } else if (tag == "admit_all") {
    // Single results are ignored: an entry that can't be admitted is skipped, and an empty lobby
    // still counts as success.
    for (const auto& e : room.lobby_users()) room.admit_user(e.user_id);
  } else if (tag == "reject_all") {
    for (const auto& e : room.lobby_users()) room.reject_user(e.user_id);
  } else if (tag == "raise_hand") {
    // Acts on the sender, as the action has no user_id field: nobody can raise another member's
    // hand.
    auto me = room.get_user(ctx.user_id);
    if (!me) return not_found(ctx.user_id);
    me->set_raise_hand(a.flag("raised"));
  } else if (tag == "chat_mute_user") {
    const auto secs = a.number("duration_secs");
    std::optional<Clock::time_point> until;
    // A duration of 0 leaves until empty, a mute without an end; 60 sets it one minute from now.
    // The target needn't be in the room.
    if (secs != 0) until = ctx.service->now() + std::chrono::seconds(secs);
    room.chat_mute(a.text("user_id"), until);
    ctx.service->store_moderation(stored(StoredModeration::Kind::Mute, ctx, a, static_cast<std::uint32_t>(secs)));
  } else if (tag == "chat_unmute_user") {
    room.chat_unmute(a.text("user_id"));
    ctx.service->store_moderation(stored(StoredModeration::Kind::Unmute, ctx, a));
  } else if (tag == "ban_user") {
    room.ban(a.text("user_id"));
    // The row is built before depart removes the member, because stored() takes the name from the
    // room. The result of depart is ignored, so a user who isn't present can be banned too.
    ctx.service->store_moderation(stored(StoredModeration::Kind::Ban, ctx, a));
    ctx.service->depart(ctx.room, a.text("user_id"), Departure::Banned);
  } else if (tag == "unban_user") {
    room.unban(a.text("user_id"));
    ctx.service->store_moderation(stored(StoredModeration::Kind::Unban, ctx, a));
  }
  return Outcome::ok();
}

// The extra event for actions that change something members display; the others give nullopt and
// are announced by action_result alone. Call it after run_action: the lock and recording events
// report the room's state as it then stands, not the requested value.
std::optional<json> event_of(const ConnectionContext& ctx, const RoomAction& a) {
  const auto tag = a.tag();
  if (tag == "set_role")
    return json{{"type", "role_changed"}, {"room_id", ctx.room_id}, {"user_id", a.text("user_id")}, {"role", a.text("role")}};
  if (tag == "raise_hand")
    return json{{"type", "raise_hand_changed"}, {"room_id", ctx.room_id}, {"user_id", ctx.user_id}, {"raised", a.flag("raised")}};
  if (tag == "lock_room") return json{{"type", "room_lock_changed"}, {"room_id", ctx.room_id}, {"locked", ctx.room->locked()}};
  if (tag == "start_recording" || tag == "stop_recording")
    return json{{"type", "recording_changed"}, {"room_id", ctx.room_id}, {"recording", ctx.room->info_snapshot().recording}};
  return std::nullopt;
}
}  // namespace

// For the log and for denial reasons. Fields follow the table order and strings are quoted, for
// example KickUser { user_id: "u1", reason: "spam" }. A kind without fields gives just its name.
// at() throws on a missing value, so the action must come from parse_room_action.
std::string RoomAction::diagnostic() const {
  if (kind->fields.empty()) return std::string(kind->variant);
  std::string out = fmt::format("{} {{ ", kind->variant);
  bool first = true;
  for (const auto& [name, _] : kind->fields) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", name, values.at(std::string(name)).dump());
  }
  return out + " }";
}

// Gives the object form whichever form was received: ["lock_room", true] comes back with action
// "lock_room" and locked true. Unknown keys of the request aren't repeated, as parsing didn't keep
// them.
json RoomAction::echo() const {
  json out = values;
  out["action"] = std::string(kind->tag);
  return out;
}

// Accepts an object with an "action" key or an array with the tag first and the fields after it in
// table order. The first problem found is returned as text, and no partly filled action gets out.
Result<RoomAction, std::string> parse_room_action(const json& payload) {
  std::string tag;
  if (payload.is_object()) {
    auto it = payload.find("action");
    if (it == payload.end()) return Err(std::string("missing field `action`"));
    if (!it->is_string()) return Err(std::string("invalid type for `action`, expected a string"));
    tag = it->get<std::string>();
  } else if (payload.is_array()) {
    if (payload.empty() || !payload[0].is_string()) return Err(std::string("expected the action tag first"));
    tag = payload[0].get<std::string>();
  } else {
    return Err(std::string("invalid type, expected an object or an array"));
  }
  const ActionKind* kind = nullptr;
  for (const auto& k : action_kinds())
    if (k.tag == tag) kind = &k;
  if (!kind) return Err(fmt::format("unknown variant `{}`", tag));
  // The array form must fit exactly: lock_room takes two elements, and three give "invalid length
  // 2, expected 1 fields". An object may hold extra keys, which are ignored.
  if (payload.is_array() && payload.size() != kind->fields.size() + 1)
    return Err(fmt::format("invalid length {}, expected {} fields", payload.size() - 1, kind->fields.size()));
  RoomAction a{kind, json::object()};
  for (std::size_t i = 0; i < kind->fields.size(); ++i) {
    const auto& [name, fk] = kind->fields[i];
    // Points into the payload and stays null if the object lacks the field. The value is copied
    // into the action below, so the result doesn't depend on the payload's lifetime.
    const json* v = nullptr;
    if (payload.is_array()) v = &payload[i + 1];
    else if (auto it = payload.find(std::string(name)); it != payload.end()) v = &*it;
    if (!v) return Err(fmt::format("missing field `{}`", name));
    if (!field_ok(fk, *v)) return Err(fmt::format("invalid value for `{}`", name));
    a.values[std::string(name)] = *v;
  }
  return a;
}

// While mute-all is on, its own flag decides alone, in both directions: it can permit what the
// room's general setting forbids, and the reverse.
bool self_unmute_allowed(const ModerationSettings& m, bool mute_all, bool mute_all_allows_unmute_self) {
  return mute_all ? mute_all_allows_unmute_self : m.allow_self_unmute;
}

// Works from the given inputs only and changes nothing. Actions not named here need a privileged
// role.
bool is_action_permitted(const RoomAction& a, const PermissionInputs& in) {
  const bool privileged = is_privileged(in.role);
  const auto tag = a.tag();
  if (tag == "raise_hand") return true;
  if (tag == "start_recording" || tag == "stop_recording") return privileged || !in.moderation.host_only_recording;
  if (tag == "mute_user") {
    if (privileged) return true;
    // Without privilege a member can act on their own audio alone. Muting oneself is permitted at
    // any time; unmuting depends on the settings.
    return a.text("user_id") == in.sender_id &&
           (a.flag("muted") || self_unmute_allowed(in.moderation, in.mute_all, in.mute_all_allows_unmute_self));
  }
  return privileged;
}

// A payload that doesn't parse is logged but not answered, whereas a sender who isn't in the room
// gets an error reply. Once past both checks, every outcome, denials included, goes out as
// action_result.
void handle_execute_action(ConnectionContext& ctx, const SignalMessage& msg) {
  if (!msg.payload || msg.payload->is_null()) return;
  auto parsed = parse_room_action(*msg.payload);
  if (!parsed) {
    ctx.repeats.warn(log, "Failed to parse action from payload: {}", msg.payload->dump());
    return;
  }
  const RoomAction& action = parsed.value();
  auto me = joined_user(ctx);
  if (!me) {
    ctx.repeats.warn(log, "User {} not found in room when executing action", ctx.user_id);
    reply(ctx, "error", json{{"type", "user_not_found"}, {"message", "User not found in room"}});
    return;
  }
  // Role and settings are read before the action runs, so an action such as mute_all is judged by
  // the state it found, not the one it creates.
  const PermissionInputs in{me->role(), ctx.room->moderation(), ctx.room->mute_all(),
                            ctx.room->mute_all_allows_unmute_self(), ctx.user_id};
  Outcome outcome;
  if (!is_action_permitted(action, in)) {
    outcome = Outcome::denied(fmt::format("User {} with role {} cannot execute action {}", ctx.user_id,
                                          role_log(in.role), action.diagnostic()));
  } else {
    outcome = run_action(ctx, action);
    // The event is sent ahead of action_result and only on success, so members never hear of a
    // change that didn't happen.
    if (outcome.kind == Outcome::Kind::Success)
      if (auto ev = event_of(ctx, action)) ctx.room->broadcast_except(std::nullopt, ev->dump());
  }
  broadcast_signal(ctx, "action_result",
                   json{{"action", action.echo()},
                        {"result", outcome.value()},
                        {"success", outcome.kind == Outcome::Kind::Success}},
                   false);
  log.info("Action executed by {}: action={}, result={}", ctx.user_id, action.diagnostic(), outcome.diagnostic());
}

// Returns false for an unknown type and leaves the answer to the caller. True means that a handler
// was called, not that it accepted the message.
bool dispatch_member_message(ConnectionContext& ctx, const SignalMessage& msg) {
  const auto& t = msg.type;
  if (t == "publish") handle_publish(ctx, msg);
  else if (t == "unpublish") handle_unpublish(ctx);
  else if (t == "publish_aux") handle_publish_aux(ctx, msg);
  else if (t == "unpublish_aux") handle_unpublish_aux(ctx);
  else if (t == "mute") handle_mute(ctx, msg);
  else if (t == "switch_stream") handle_switch_stream(ctx, msg);
  else if (t == "offer" || t == "answer" || t == "candidate") handle_signaling(ctx, msg);
  else if (t == "get_room_stats") handle_get_room_stats(ctx);
  else if (t == "get_user_state") handle_get_user_state(ctx, msg);
  else if (t == "get_audience_list") handle_get_audience_list(ctx);
  else if (t == "execute_action") handle_execute_action(ctx, msg);
  else if (t == "admit_all") handle_admit_all(ctx);
  else if (t == "admit_user") handle_admit_user(ctx, msg);
  else if (t == "reject_all") handle_reject_all(ctx);
  else if (t == "reject_user") handle_reject_user(ctx, msg);
  else if (t == "toggle_lobby") handle_toggle_lobby(ctx, msg);
  else if (t == "get_lobby_status") handle_get_lobby_status(ctx);
  else if (t == "chat") handle_chat(ctx, msg);
  else return false;
  return true;
}

}  // namespace ostrivel::room
