// Room queries: answered to the asking connection only, changing nothing.
#include "base/log.hpp"
#include "room/connection.hpp"
#include "room/handler/message_handler.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room::handler::message_handler::queries"};
using json = nlohmann::json;

// An absent value becomes JSON null, so the key stays in the reply and a client can tell "none"
// from an empty text.
json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The default branch answers for Rejected and for a value outside the enum alike, so a status
// added later would read as "rejected" until it gets its own case.
std::string_view lobby_status_text(LobbyStatus s) {
  switch (s) {
    case LobbyStatus::Waiting: return "waiting";
    case LobbyStatus::Admitted: return "admitted";
    default: return "rejected";
  }
}
}  // namespace

// Shared by the member entries of the statistics and by the user_state reply, so a key changed
// here changes both messages.
json media_state_value(const MediaState& m) {
  return json{{"has_audio", m.has_audio},         {"has_video", m.has_video},
              {"has_aux_video", m.has_aux_video}, {"audio_muted", m.audio_muted},
              {"video_muted", m.video_muted},     {"aux_video_muted", m.aux_video_muted},
              {"small_stream", m.small_stream}};
}

// The join token of a waiting user is its own credential and is not shown to the hosts.
json lobby_entries_value(const std::vector<LobbyEntry>& entries) {
  // Starts as an array because a default json is null: an empty lobby must give [] and not null.
  json out = json::array();
  for (const auto& e : entries)
    out.push_back(json{{"user_id", e.user_id},
                       {"user_name", e.user_name},
                       {"status", std::string(lobby_status_text(e.status))},
                       {"request_time_secs", e.request_time_secs}});
  return out;
}

// One member as listed in the room statistics. Both stream paths go through opt_text and are null
// while the member has none.
json user_entry_value(const RoomUserInfo& u) {
  return json{{"id", u.id},
              {"user_name", u.user_name},
              {"room_id", u.room_id},
              {"role", std::string(role_json(u.role))},
              {"stream_path", opt_text(u.stream_path)},
              {"aux_stream_path", opt_text(u.aux_stream_path)},
              {"media_state", media_state_value(u.media_state)},
              {"connected", u.connected},
              {"join_time_secs", u.join_time_secs},
              {"last_activity_secs", u.last_activity_secs},
              {"raise_hand", u.raise_hand}};
}

// Reads ctx.room without testing it, so the connection must already be bound to a room.
void handle_get_moderation(ConnectionContext& ctx) {
  reply(ctx, "moderation_settings", json{{"moderation", moderation_value(ctx.room->moderation())}});
}

// Gathers members, lobby and room info first, then builds the nested reply from those locals. A
// connection that hasn't joined gets neither an answer nor a log line, unlike in the two queries
// below.
void handle_get_room_stats(ConnectionContext& ctx) {
  // The statistics list every member and stream path: for members of the room only, not for a
  // connection that verification or the room password may yet refuse.
  if (!joined_user(ctx)) return;
  // One time is used for the member list and the info snapshot, so the values derived from it
  // refer to the same instant.
  const auto now = ctx.service->now();
  const auto users = ctx.room->user_list(now);
  std::uint64_t admitted = 0, rejected = 0;
  // Only decided entries are counted here. Those still waiting come from lobby_users further down.
  for (const auto& e : ctx.room->lobby_entries()) {
    if (e.status == LobbyStatus::Admitted) ++admitted;
    else if (e.status == LobbyStatus::Rejected) ++rejected;
  }
  std::uint64_t audio = 0, video = 0, aux = 0, muted_audio = 0, muted_video = 0;
  json entries = json::array();
  for (const auto& u : users) {
    // Each flag adds 0 or 1: three members of whom two have audio make 2.
    audio += u.media_state.has_audio;
    video += u.media_state.has_video;
    aux += u.media_state.has_aux_video;
    // Counted whether or not the member has audio: one member publishing unmuted and two muted
    // without audio give audio_publishers 1 and muted_audio 2.
    muted_audio += u.media_state.audio_muted;
    muted_video += u.media_state.video_muted;
    entries.push_back(user_entry_value(u));
  }
  // Both waiting counts and the waiting list are made from this one result, so they agree within a
  // reply.
  const auto waiting = ctx.room->lobby_users();
  const bool lobby_on = ctx.room->lobby_enabled();
  const auto info = ctx.room->info_snapshot(now);
  json info_v{{"id", info.id},
              {"room_type", std::string(room_type_text(info.room_type))},
              {"stream_path", opt_text(info.stream_path)},
              {"user_count", info.user_count},
              {"max_users", info.max_users},
              {"open", ctx.room->open()},
              {"created_at_secs", info.created_secs},
              {"lobby_enabled", info.lobby_enabled},
              {"lobby_count", waiting.size()},
              {"moderation", moderation_value(info.moderation)},
              {"is_locked", info.locked},
              {"is_recording", info.recording},
              {"host_id", opt_text(info.host_id)}};
  // info_v and entries are moved into the reply and mustn't be read afterwards. total_users is
  // taken from users for that reason, not from entries.
  json stats{{"room_id", ctx.room_id},
             {"room_type", std::string(room_type_text(ctx.room->type()))},
             {"info", std::move(info_v)},
             {"user_stats", json{{"total_users", users.size()},
                                 {"users_with_audio", audio},
                                 {"users_with_video", video},
                                 {"users_with_screen_share", aux},
                                 {"users", std::move(entries)}}},
             {"media_stats", json{{"audio_publishers", audio},
                                  {"video_publishers", video},
                                  {"screen_share_publishers", aux},
                                  {"muted_audio", muted_audio},
                                  {"muted_video", muted_video}}},
             {"lobby_stats", json{{"enabled", lobby_on},
                                  {"waiting_count", waiting.size()},
                                  {"waiting_users", lobby_entries_value(waiting)},
                                  {"admitted_count", admitted},
                                  {"rejected_count", rejected}}}};
  reply(ctx, "room_stats", json{{"stats", std::move(stats)}});
}

// Describes the asker unless the payload is an object with a string target_user_id; a missing or
// non-string one falls back to the asker without an error. A message with no payload, or a target
// not in the room, gets no answer.
void handle_get_user_state(ConnectionContext& ctx, const SignalMessage& msg) {
  if (!joined_user(ctx)) {
    ctx.repeats.warn(log, "User {} tried to get_user_state before joining room", ctx.user_id);
    return;
  }
  if (!msg.payload) return;
  std::string target = ctx.user_id;
  if (msg.payload->is_object())
    if (auto it = msg.payload->find("target_user_id"); it != msg.payload->end() && it->is_string())
      target = it->get<std::string>();
  auto u = ctx.room->get_user(target);
  if (!u) return;
  const auto i = u->info(ctx.service->now());
  reply_as(ctx, "user_state", target,
           json{{"user_id", target},
                {"stream_path", opt_text(i.stream_path)},
                {"aux_stream_path", opt_text(i.aux_stream_path)},
                {"media_state", media_state_value(i.media_state)}});
}

// Lists the members without filtering by role, and avatar is null for each of them.
void handle_get_audience_list(ConnectionContext& ctx) {
  if (!joined_user(ctx)) {
    ctx.repeats.warn(log, "User {} tried to get_audience_list before joining room", ctx.user_id);
    return;
  }
  json list = json::array();
  for (const auto& u : ctx.room->user_list(ctx.service->now()))
    list.push_back(json{{"userId", u.id}, {"userName", u.user_name}, {"avatar", nullptr}});
  // Sent straight to the connection as a bare object, not through reply. The replace handler puts
  // U+FFFD in place of invalid UTF-8 in a user name, where a plain dump would throw.
  ctx.sender->try_send(sdk::http::WsMessage::text(json{{"type", "audience_list"}, {"list", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace)));
}

}  // namespace ostrivel::room
