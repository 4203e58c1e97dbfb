// Media announcements of a member: what it publishes, what it mutes, which stream it watches.
// The stream path is the client's own text, stored and passed on unchanged.
#include "base/log.hpp"
#include "room/handler/message_handler.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room::handler::message_handler::media"};
using json = nlohmann::json;

// Lives as long as the program, so fields_of can return a reference to it when a message has no
// usable payload.
const json kNoFields = json::object();
const json& fields_of(const SignalMessage& msg) {
  return msg.payload && msg.payload->is_object() ? *msg.payload : kNoFields;
}
// A value of the wrong type counts as missing, so a malformed field does not make the JSON library
// throw. An empty string is still a value.
std::optional<std::string> text_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Keeps "not given" apart from false. The mute handler needs the difference; the publish and
// switch handlers turn a missing flag into false.
std::optional<bool> bool_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
json path_value(const std::optional<std::string>& p) { return p ? json(*p) : json(nullptr); }

std::shared_ptr<RoomUser> sender_or_warn(ConnectionContext& ctx, const char* what) {
  auto me = joined_user(ctx);
  if (!me) ctx.repeats.warn(log, "User {} tried to {} before joining room", ctx.user_id, what);
  return me;
}
}  // namespace

// Each publish replaces the whole announcement: one that carries only "has_video": true also sets
// audio and small_stream to false, and without a "stream_path" the stored path is cleared and
// members receive null.
void handle_publish(ConnectionContext& ctx, const SignalMessage& msg) {
  auto me = sender_or_warn(ctx, "publish");
  if (!me || !msg.payload) return;
  const json& f = fields_of(msg);
  auto path = text_field(f, "stream_path");
  const bool audio = bool_field(f, "has_audio").value_or(false);
  const bool video = bool_field(f, "has_video").value_or(false);
  const bool small = bool_field(f, "small_stream").value_or(false);
  me->set_stream_path(path);
  // Works on a copy and stores it back with set_media, so the mute flags and the screen share flag
  // keep their values.
  auto m = me->media();
  m.has_audio = audio;
  m.has_video = video;
  m.small_stream = small;
  me->set_media(m);
  // Comes after the new state is stored, since a cache rebuilt earlier could hold the old state,
  // and before the broadcast, so that members who ask in response see the change.
  ctx.room->invalidate_caches();
  ctx.repeats.info(log, "User {} started publishing: audio={}, video={}, small_stream={}", ctx.user_id, audio, video, small);
  broadcast_signal(ctx, "publish",
                   json{{"user_id", ctx.user_id}, {"stream_path", path_value(path)}, {"has_audio", audio},
                        {"has_video", video}, {"small_stream", small}},
                   true);
  // The step holds the lock shared by all connections of the service, so the function should stay
  // short and must not call step() again. An audio-only publish raises 521014, 500004, 521714/0
  // and 500704/0.
  ctx.service->kv_stats().step(ctx.room_id, [&](KvStats& kv) {
    kv.count(521014);
    kv.distribute(521714, 0);
    if (audio) kv.count(500004), kv.distribute(500704, 0);
    if (video) kv.count(500007), kv.distribute(500707, 0);
  });
}

void handle_unpublish(ConnectionContext& ctx) {
  auto me = sender_or_warn(ctx, "unpublish");
  if (!me) return;
  me->set_stream_path(std::nullopt);
  auto m = me->media();
  // Read before the flags are cleared, because the counters below depend on what was being
  // published. An unpublish with neither audio nor video is still broadcast but counts nothing.
  const bool had_audio = m.has_audio, had_video = m.has_video;
  m.has_audio = false;
  m.has_video = false;
  me->set_media(m);
  ctx.room->invalidate_caches();
  ctx.repeats.info(log, "User {} stopped publishing", ctx.user_id);
  broadcast_signal(ctx, "unpublish", json{{"user_id", ctx.user_id}}, true);
  ctx.service->kv_stats().step(ctx.room_id, [&](KvStats& kv) {
    if (had_audio) kv.count(500006), kv.distribute(500706, 0);
    if (had_video) kv.count(500009), kv.distribute(500709, 0);
  });
}

void handle_publish_aux(ConnectionContext& ctx, const SignalMessage& msg) {
  auto me = sender_or_warn(ctx, "publish_aux");
  if (!me || !msg.payload) return;
  auto path = text_field(fields_of(msg), "stream_path");
  me->set_aux_stream_path(path);
  auto m = me->media();
  // Set for any payload, even one without a path; members then receive a null path. The main
  // stream's path and flags are left alone.
  m.has_aux_video = true;
  me->set_media(m);
  ctx.room->invalidate_caches();
  ctx.repeats.info(log, "User {} started screen share", ctx.user_id);
  broadcast_signal(ctx, "publish_aux", json{{"user_id", ctx.user_id}, {"stream_path", path_value(path)}}, true);
  ctx.service->kv_stats().step(ctx.room_id, [](KvStats& kv) {
    kv.count(500010);
    kv.distribute(500710, 0);
  });
}

void handle_unpublish_aux(ConnectionContext& ctx) {
  auto me = sender_or_warn(ctx, "unpublish_aux");
  if (!me) return;
  // Clears only the screen share, so a camera or microphone stream published beside it goes on.
  me->set_aux_stream_path(std::nullopt);
  auto m = me->media();
  m.has_aux_video = false;
  me->set_media(m);
  ctx.room->invalidate_caches();
  ctx.repeats.info(log, "User {} stopped screen share", ctx.user_id);
  broadcast_signal(ctx, "unpublish_aux", json{{"user_id", ctx.user_id}}, true);
  ctx.service->kv_stats().step(ctx.room_id, [](KvStats& kv) {
    kv.count(500011);
    kv.distribute(500711, 0);
  });
}

// Fields that are missing keep their present state, so {"video": true} mutes video and leaves
// audio and screen share as they were.
void handle_mute(ConnectionContext& ctx, const SignalMessage& msg) {
  auto me = sender_or_warn(ctx, "mute");
  if (!me || !msg.payload) return;
  const json& f = fields_of(msg);
  auto m = me->media();
  if (auto a = bool_field(f, "audio")) {
    // Lifting one's own audio mute follows the same rule as the "mute_user" action: a member
    // without a privileged role may do so only where the room lets members unmute themselves.
    const bool allowed = *a || !m.audio_muted || is_privileged(me->role()) ||
                         self_unmute_allowed(ctx.room->moderation(), ctx.room->mute_all(),
                                             ctx.room->mute_all_allows_unmute_self());
    // A refusal affects only the audio field; video and aux_video in the same message still apply.
    // The broadcast carries the resulting state, not the request: after a refused {"audio": false}
    // it still says audio_muted is true.
    if (allowed) m.audio_muted = *a;
    else ctx.repeats.warn(log, "User {} may not unmute audio in room {}: self-unmute is not allowed", ctx.user_id, ctx.room_id);
  }
  if (auto v = bool_field(f, "video")) m.video_muted = *v;
  if (auto x = bool_field(f, "aux_video")) m.aux_video_muted = *x;
  me->set_media(m);
  ctx.room->invalidate_caches();
  ctx.repeats.info(log, "User {} mute state: audio={}, video={}, aux_video={}", ctx.user_id, m.audio_muted, m.video_muted,
           m.aux_video_muted);
  broadcast_signal(ctx, "mute",
                   json{{"user_id", ctx.user_id}, {"audio_muted", m.audio_muted}, {"video_muted", m.video_muted},
                        {"aux_video_muted", m.aux_video_muted}},
                   true);
}

void handle_switch_stream(ConnectionContext& ctx, const SignalMessage& msg) {
  auto me = sender_or_warn(ctx, "switch_stream");
  if (!me || !msg.payload) return;
  // Without a boolean "small_stream" the member is switched to the big stream. The value goes into
  // the same flag that publish sets, so the later of the two messages wins.
  const bool small = bool_field(fields_of(msg), "small_stream").value_or(false);
  auto m = me->media();
  m.small_stream = small;
  me->set_media(m);
  ctx.room->invalidate_caches();
  ctx.repeats.info(log, "User {} switched to {} stream", ctx.user_id, small ? "small" : "big");
  broadcast_signal(ctx, "switch_stream", json{{"user_id", ctx.user_id}, {"small_stream", small}}, true);
}

void handle_signaling(ConnectionContext& ctx, const SignalMessage& msg) {
  auto me = joined_user(ctx);
  if (!me) {
    ctx.repeats.warn(log, "User {} tried to send {} before joining room", ctx.user_id, msg.type);
    return;
  }
  // An absent, unknown or disconnected target gets nothing and the sender is not told, but the
  // statistics below are still counted.
  if (msg.payload && msg.payload->is_object()) {
    auto target_id = text_field(*msg.payload, "target_user_id");
    auto target = target_id && !target_id->empty() ? ctx.room->get_user(*target_id) : nullptr;
    if (target && target->connected()) {
      // The payload is passed on whole, while the sender's id comes from the connection, so the
      // receiver sees who really sent it whatever the payload says.
      auto relayed = SignalMessage::make(msg.type, ctx.room_id, ctx.user_id, *msg.payload);
      target->push(sdk::http::WsMessage::text(relayed.to_json()));  // a full queue drops it
    }
  }
  // One offer timer for the server: the next answer from anywhere takes it.
  const auto now = ctx.service->now();
  ctx.service->kv_stats().step(ctx.room_id, [&](KvStats& kv) {
    if (msg.type == "offer") {
      kv.count_and_start_timer(521011, now);
    } else if (msg.type == "answer") {
      kv.distribute(521711, 0);
      // An answer that finds no timer is counted without a duration. For an offer at 0 ms and
      // answers at 250 and 400 ms, the first records 521811 under sub-key 2 and the second adds
      // only to 521711. Candidates count nothing.
      if (auto start = kv.take_timer(521011)) {
        // Another connection may have stored a start later than this now; the time is then 0
        // instead of a negative value that the unsigned cast would make huge.
        const auto ms = now > *start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count() : 0;
        kv.cost(521811, static_cast<std::uint64_t>(ms));
      }
    }
  });
}

void handle_leave(ConnectionContext& ctx) {
  log.info("User {} leaving room {}", ctx.user_id, ctx.room_id);
  ctx.service->kv_stats().step(ctx.room_id, [](KvStats& kv) {
    kv.count(500001);
    kv.distribute(500701, 0);
  });
  // Follows the counting step so that this departure can go out with the report. The counters are
  // shared, so the report also holds what other connections counted since the last drain, under
  // this room's id.
  ctx.service->kv_stats().drain_to_sink(ctx.room_id);
}

}  // namespace ostrivel::room
