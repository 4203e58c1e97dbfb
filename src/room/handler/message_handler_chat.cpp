// Chat: members' text messages under chat mutes, a length limit and the per-user rate limit.
#include "base/log.hpp"
#include "room/handler/message_handler.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room::handler::message_handler::chat"};
using json = nlohmann::json;
}  // namespace

void handle_chat(ConnectionContext& ctx, const SignalMessage& msg) {
  if (!joined_user(ctx)) {
    ctx.repeats.warn(log, "User {} tried to send chat before joining room", ctx.user_id);
    return;
  }
  const auto now = ctx.service->now();
  // The entry has two layers: no outer value means not muted, an outer value without a time means
  // muted with no end, and a time means muted until then.
  if (auto mute = ctx.room->chat_mute_entry(ctx.user_id)) {
    if (!*mute || now < **mute) {
      reply(ctx, "error", json{{"type", "chat_muted"}, {"message", "You are muted and cannot send messages"}});
      return;
    }
    // An expired mute is lifted here, by the user's next message; at the exact end time the user
    // may already write.
    ctx.room->chat_unmute(ctx.user_id);
  }
  if (!msg.payload) return;
  // A missing or non-string "content" leaves the text empty, so the limiter refuses it as an empty
  // message and the client gets an error. A message with no payload at all gets no answer.
  std::string text;
  if (msg.payload->is_object())
    if (auto it = msg.payload->find("content"); it != msg.payload->end() && it->is_string()) text = it->get<std::string>();
  auto& limiter = ctx.service->chat_limiter();
  auto verdict = limiter.check(ctx.user_id, text, now);
  if (auto* r = std::get_if<ChatRateLimited>(&verdict)) {
    ctx.repeats.warn(log, "Chat rate limited for user {}: {}", ctx.user_id, r->message);
    reply(ctx, "error", json{{"type", "rate_limited"}, {"message", r->message}, {"retry_after_secs", r->retry_after_secs}});
    return;
  }
  if (auto* p = std::get_if<ChatPenalized>(&verdict)) {
    ctx.repeats.warn(log, "Chat penalty for user {}: {}", ctx.user_id, p->message);
    reply(ctx, "error", json{{"type", "penalized"}, {"message", p->message}, {"remaining_secs", p->remaining_secs}});
    return;
  }
  // Only a message that passed both verdicts is counted, so refused ones do not fill the window.
  limiter.record(ctx.user_id, ctx.service->now());
  auto chat = SignalMessage::make("chat", ctx.room_id, ctx.user_id,
                                  json{{"user_id", ctx.user_id}, {"user_name", ctx.user_name}, {"content", text}});
  const auto raw = chat.to_json();
  // With nobody excluded, the sender gets its own message back too.
  ctx.room->broadcast_except(std::nullopt, raw);
  // Looked up again because the result may be empty by now; the broadcast then stands and only the
  // notification is skipped.
  if (auto me = joined_user(ctx)) {
    ctx.service->notify_message(ctx.room->type(), ctx.room->info_snapshot(), me->info(), raw);
  }
  log.info("Chat message from {} in room {}", ctx.user_id, ctx.room_id);
}

}  // namespace ostrivel::room
