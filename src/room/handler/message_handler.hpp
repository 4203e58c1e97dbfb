#pragma once
// The handlers of the messages a room member sends after its join, one file per area: media,
// WebRTC signalling, room queries, room actions, the lobby, chat and leave.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "room/handler/context.hpp"

namespace ostrivel::room {

// Runs the handler of a signalling, media, chat, lobby, action or query message; false for a type
// none of them takes.
bool dispatch_member_message(ConnectionContext& ctx, const SignalMessage& msg);

// Media (publish, unpublish, publish_aux, unpublish_aux, mute, switch_stream).
void handle_publish(ConnectionContext& ctx, const SignalMessage& msg);
void handle_unpublish(ConnectionContext& ctx);
void handle_publish_aux(ConnectionContext& ctx, const SignalMessage& msg);
void handle_unpublish_aux(ConnectionContext& ctx);
void handle_mute(ConnectionContext& ctx, const SignalMessage& msg);
void handle_switch_stream(ConnectionContext& ctx, const SignalMessage& msg);

// "offer", "answer", "candidate": relayed to the one member named by "target_user_id".
void handle_signaling(ConnectionContext& ctx, const SignalMessage& msg);

// Queries.
nlohmann::json media_state_value(const MediaState& m);
nlohmann::json lobby_entries_value(const std::vector<LobbyEntry>& entries);
nlohmann::json user_entry_value(const RoomUserInfo& u);
void handle_get_moderation(ConnectionContext& ctx);
void handle_get_room_stats(ConnectionContext& ctx);
void handle_get_user_state(ConnectionContext& ctx, const SignalMessage& msg);
void handle_get_audience_list(ConnectionContext& ctx);

// Room actions ("execute_action").
enum class ActionField : std::uint8_t { Bool, String, U32 };
struct ActionKind {
  std::string_view tag;      // "lock_room"
  std::string_view variant;  // "LockRoom"
  std::vector<std::pair<std::string_view, ActionField>> fields;
};
struct RoomAction {
  const ActionKind* kind = nullptr;
  nlohmann::json values;  // the fields by name

  std::string_view tag() const { return kind->tag; }
  bool flag(std::string_view name) const { return values.at(std::string(name)).get<bool>(); }
  std::string text(std::string_view name) const { return values.at(std::string(name)).get<std::string>(); }
  std::uint32_t number(std::string_view name) const { return values.at(std::string(name)).get<std::uint32_t>(); }
  // "LockRoom { locked: true }", "StartRecording".
  std::string diagnostic() const;
  // The object form: "action" and every field by name.
  nlohmann::json echo() const;
};
// An object tagged by "action", or an array of the tag and the fields in order.
Result<RoomAction, std::string> parse_room_action(const nlohmann::json& payload);

struct PermissionInputs {
  RoomRole role = RoomRole::Participant;
  ModerationSettings moderation;
  bool mute_all = false;
  bool mute_all_allows_unmute_self = true;
  std::string sender_id;
};
// Whether an unprivileged member may lift its own audio mute in the room as it stands.
bool self_unmute_allowed(const ModerationSettings& m, bool mute_all, bool mute_all_allows_unmute_self);
bool is_action_permitted(const RoomAction& action, const PermissionInputs& in);
void handle_execute_action(ConnectionContext& ctx, const SignalMessage& msg);

// Lobby.
void handle_admit_all(ConnectionContext& ctx);
void handle_admit_user(ConnectionContext& ctx, const SignalMessage& msg);
void handle_reject_all(ConnectionContext& ctx);
void handle_reject_user(ConnectionContext& ctx, const SignalMessage& msg);
void handle_toggle_lobby(ConnectionContext& ctx, const SignalMessage& msg);
void handle_get_lobby_status(ConnectionContext& ctx);

// Chat.
void handle_chat(ConnectionContext& ctx, const SignalMessage& msg);

// Leave: the departure itself is the connection's end.
void handle_leave(ConnectionContext& ctx);

}  // namespace ostrivel::room
