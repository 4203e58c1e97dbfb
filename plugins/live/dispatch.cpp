// Room messages of live rooms: decoding, adaptation of plain signals and the events they carry.
#include "base/log.hpp"
#include "live/extension.hpp"

namespace plugin_live {
namespace {

const ostrivel::Logger ext_log{"plugin_live::extension"};
const ostrivel::Logger pk_log{"plugin_live::pk"};

using ostrivel::sdk::RoomMemberRole;

// Decides who may send the kinds listed at the top of dispatch; a role not named here is refused
// them.
bool may_moderate(RoomMemberRole r) {
  return r == RoomMemberRole::Host || r == RoomMemberRole::CoHost || r == RoomMemberRole::Admin;
}

}  // namespace

// ---- messages

void LiveExtension::handle_room_message(const std::string& room_id, const std::string& user_id,
                                        const std::string& user_name, RoomMemberRole role, const std::string& text) {
  // Up to three readings are tried in turn: the text as a live event, the signal translated by
  // adapt_live_signal, and the signal's payload by itself.
  // {"type":"gift","room_id":"r1","payload":{"gift_id":"rose"}} fails the first, since "gift" is
  // no event tag, and becomes a send_gift with count 1 in the second. Room, sender and role come
  // from the arguments throughout; the room_id inside the message does not choose the room.
  if (auto e = decode_live_event(text)) {
    dispatch(room_id, user_id, user_name, role, *e);
    return;
  }
  auto signal = decode_signal(text);
  if (!signal) return;
  // Chat is recorded here and nothing more: it has no live event of its own, so the steps below
  // find nothing to dispatch for it.
  if (signal->type == "chat" && signal->payload && signal->payload->is_object()) {
    const json& p = *signal->payload;
    const json* found = nullptr;
    // "content" wins whenever it is present: if it is not a string, "message" is not tried and
    // nothing is recorded.
    if (auto c = p.find("content"); c != p.end()) found = &*c;
    else if (auto m = p.find("message"); m != p.end()) found = &*m;
    if (found && found->is_string() && !found->get_ref<const std::string&>().empty())
      append_event(room_id, {new_uuid(), "chat", user_id, user_name, found->get<std::string>(), now_utc()});
  }
  if (auto adapted = adapt_live_signal(*signal)) {
    if (auto e = decode_live_event(*adapted)) {
      dispatch(room_id, user_id, user_name, role, *e);
      return;
    }
  }
  // Serves event tags that adapt_live_signal does not translate.
  // {"type":"ban_user","room_id":"r1","payload":{"user_id":"u9"}} has no user_id at its top level,
  // so the first reading failed; here it becomes {"user_id":"u9","type":"ban_user"}, which
  // decodes.
  json fallback;
  if (!signal->payload) {
    fallback = json{{"type", signal->type}};
  } else if (signal->payload->is_object()) {
    fallback = *signal->payload;
    // Set after the copy, so the signal's type wins over a "type" inside the payload.
    fallback["type"] = signal->type;
  } else {
    // A payload that is not an object has to be a whole event by itself, such as ["like", 3]; the
    // signal's own type plays no part then.
    fallback = *signal->payload;
  }
  if (auto e = decode_live_event(dump_text(fallback))) dispatch(room_id, user_id, user_name, role, *e);
}

SendGiftResult LiveExtension::send_gift_to_room(const std::string& room_id, const std::string& gift_id,
                                                const std::string& sender_id, const std::string& sender_name,
                                                std::uint32_t count) {
  auto res = gift_manager->send_gift(room_id, gift_id, sender_id, sender_name, count);
  // The gift manager decides first. When it refuses, the method stops before touching the room
  // total, the gift record, the PK score or the viewers.
  if (!res.success || !res.gift) return res;
  // The price is that of the gift the manager found. A value sent along by the client is not even
  // a parameter here, so it cannot influence the totals.
  const std::int64_t price = res.gift->price;
  // The total goes to the room and the PK score, the unit price to the gift record and the
  // broadcast. Three gifts at 100 add 300 to both sums, while viewers receive count 3 and value
  // 100.
  const std::int64_t amount = sat_mul(static_cast<std::int64_t>(count), price);
  update_room(room_id, [amount](LiveRoomState& r) { r.gift_value = sat_add(r.gift_value, amount); });
  record_gift_event(room_id, sender_id, sender_name, gift_id, count, price);
  pk_manager->update_score(room_id, amount);
  broadcast(room_id, json{{"type", "gift"},
                          {"gift_id", gift_id},
                          {"gift_name", res.gift->name},
                          {"gift_icon", res.gift->icon},
                          {"count", count},
                          {"value", price},
                          {"sender_id", sender_id},
                          {"sender_name", sender_name}});
  return res;
}

void LiveExtension::dispatch(const std::string& room_id, const std::string& user_id, const std::string& user_name,
                             RoomMemberRole role, const LiveEvent& e) {
  using K = LiveEventKind;
  // Checked in a switch of its own, so no case below runs even in part for a role without the
  // right. Kinds not listed reach default and are open to every role; a new kind reserved for
  // moderators has to be added here as well as below.
  switch (e.kind) {
    case K::StartLive: case K::PauseLive: case K::ResumeLive: case K::EndLive: case K::MuteUser: case K::KickUser:
    case K::ChatMuteUser: case K::ChatUnmuteUser: case K::BanUser: case K::UnbanUser: case K::PkInvite:
    case K::PkAccept: case K::PkReject: case K::PkCancel: case K::PkEnd:
      if (!may_moderate(role)) {
        ext_log.debug("Live event {} from {} ignored: not a host of room {}", event_tag(e.kind), user_id, room_id);
        return;
      }
      break;
    default: break;
  }
  // Can be empty, so every use below is tested. Without it the state kept through update_room
  // still changes, but the calls on the room itself are left out.
  auto api = room_api();
  switch (e.kind) {
    case K::StartLive:
      update_room(room_id, [](LiveRoomState& r) {
        r.status = LiveRoomStatus::Living;
        r.started_at = now_utc();
      });
      ext_log.info("Live started room={}", room_id);
      break;
    case K::PauseLive:
      update_room(room_id, [](LiveRoomState& r) { r.status = LiveRoomStatus::Paused; });
      ext_log.info("Live paused room={}", room_id);
      break;
    // Leaves started_at alone, unlike StartLive, so the start time survives a pause.
    case K::ResumeLive:
      update_room(room_id, [](LiveRoomState& r) { r.status = LiveRoomStatus::Living; });
      ext_log.info("Live resumed room={}", room_id);
      break;
    // The state is marked Ended first and does not depend on the room API being there.
    case K::EndLive:
      update_room(room_id, [](LiveRoomState& r) {
        r.status = LiveRoomStatus::Ended;
        r.ended_at = now_utc();
      });
      if (api) {
        api->force_end_session(room_id);
        ext_log.info("Live ended, session ended via RoomApi room={}", room_id);
      }
      break;
    // out.request is read only in the last branch: Duplicate and Full are the outcomes for which
    // no request is expected, and any further outcome without one would need its own branch.
    case K::RequestLinkMic: {
      auto out = create_link_mic(room_id, user_id, user_name, e.message);
      if (out.kind == LinkMicOutcome::Kind::Duplicate)
        ext_log.info("Duplicate link mic request ignored room={} user_id={}", room_id, user_id);
      else if (out.kind == LinkMicOutcome::Kind::Full)
        ext_log.info("Link mic limit reached, request rejected room={}", room_id);
      else
        ext_log.info("Link mic request created (via signal) room={} user_id={} link_mic_id={}", room_id, user_id,
                     out.request->id);
      break;
    }
    case K::AcceptLinkMic: case K::RejectLinkMic:
      // Requests are decided over the HTTP API; these messages change nothing.
      break;
    // Only logged; no link mic state is changed here.
    case K::EndLinkMic:
      ext_log.info("Link mic end requested room={} target_user_id={}", room_id, e.user_id);
      break;
    case K::SendGift: {
      auto res = send_gift_to_room(room_id, e.gift_id, user_id, user_name, e.count);
      if (res.success)
        ext_log.info("Gift received room={} user={} gift_id={} count={} value={}", room_id, user_id, e.gift_id, e.count,
                     res.gift->price);
      break;
    }
    case K::SendDanmaku:
      append_event(room_id, {new_uuid(), "danmaku", user_id, user_name, e.content, now_utc()});
      broadcast(room_id, json{{"type", "danmaku"}, {"content", e.content}, {"sender_id", user_id}, {"sender_name", user_name}});
      ext_log.info("Danmaku sent room={} user={} content={}", room_id, user_id, e.content);
      break;
    case K::Like: {
      // A count of 0 stands for one like, so everything below uses c and not e.count.
      const std::uint32_t c = e.count == 0 ? 1 : e.count;
      // Filled in by the callback, so the broadcast carries the total right after this like. The
      // callback refers to these locals and therefore has to run before update_room returns; if it
      // is not run, total stays 0.
      std::uint32_t total = 0;
      update_room(room_id, [&](LiveRoomState& r) {
        r.like_count = sat_add_u32(r.like_count, c);
        total = r.like_count;
      });
      append_event(room_id, {new_uuid(), "like", user_id, user_name, std::to_string(c), now_utc()});
      broadcast(room_id, json{{"type", "like"}, {"count", c}, {"total", total}, {"sender_id", user_id}, {"sender_name", user_name}});
      ext_log.info("Like received room={} user={} count={} total={}", room_id, user_id, c, total);
      break;
    }
    // Both kinds make the same chat_mute call and differ only in the log line.
    case K::MuteUser: case K::ChatMuteUser: {
      std::optional<std::uint64_t> d;
      // Zero means that no duration was given and is passed as an empty optional.
      // adapt_live_signal also writes 0 when a mute signal lacks one.
      if (e.duration > 0) d = e.duration;
      if (api) api->chat_mute(room_id, e.user_id, d);
      ext_log.info("{} room={} target_user_id={} duration={}", e.kind == K::MuteUser ? "User muted" : "Chat muted", room_id,
                   e.user_id, e.duration);
      break;
    }
    case K::KickUser:
      if (api) api->remove_user(room_id, e.user_id);
      ext_log.info("User kicked room={} target_user_id={} reason={}", room_id, e.user_id, e.reason);
      break;
    case K::ChatUnmuteUser:
      if (api) api->chat_unmute(room_id, e.user_id);
      ext_log.info("Chat unmuted room={} target_user_id={}", room_id, e.user_id);
      break;
    case K::BanUser:
      // The ban comes before the removal: the other way round, a removed user could come back
      // between the two calls.
      if (api) {
        api->ban_user(room_id, e.user_id);
        api->remove_user(room_id, e.user_id);
      }
      ext_log.info("User banned room={} target_user_id={} reason={}", room_id, e.user_id, e.reason);
      break;
    case K::UnbanUser:
      if (api) api->unban_user(room_id, e.user_id);
      ext_log.info("User unbanned room={} target_user_id={}", room_id, e.user_id);
      break;
    case K::PkInvite: {
      // An invitation marks both rooms busy until it is answered: only the host of a registered
      // live room on air may send one, and only to another live room on air, as over HTTP.
      auto mine = get_live_room(room_id);
      auto target = get_live_room(e.target_room_id);
      // may_moderate has already let co-hosts and admins through; the host_id comparison narrows
      // this to the host. An unset host_id is unequal to every user id, so a room without a host
      // cannot invite. The tests of mine and target stand before their use and rely on
      // short-circuiting.
      if (!mine || mine->from_room_service || mine->host_id != user_id || mine->status != LiveRoomStatus::Living ||
          !target || target->status != LiveRoomStatus::Living) {
        ext_log.debug("PK invite from {} in room {} ignored: not the host of a live room on air, or no such target",
                      user_id, room_id);
        break;
      }
      // The other side is described from the target room's state, not from the message's
      // target_user_id. A host id or name that is unset becomes an empty string.
      auto s = pk_manager->create_pk_invite({room_id, user_id, user_name, 0},
                                            {e.target_room_id, target->host_id.value_or(""), target->host_name.value_or(""), 0},
                                            e.duration_secs);
      if (s)
        ext_log.info("PK invite sent room={} target_room_id={} pk_id={} duration_secs={}", room_id, e.target_room_id,
                     s.value().id, e.duration_secs);
      break;
    }
    case K::PkAccept: {
      // Only the invited room may accept its invitation.
      auto s = pk_manager->accept(e.pk_id, room_id);
      if (s) {
        pk_log.info("PK session started (legacy) session={}", e.pk_id);
        ext_log.info("PK accepted and started room={} pk_id={}", room_id, e.pk_id);
      }
      break;
    }
    case K::PkReject:
      pk_manager->end_room_pk_session(room_id);
      ext_log.info("PK rejected room={} pk_id={} reason={}", room_id, e.pk_id, e.reason);
      break;
    case K::PkCancel:
      pk_manager->end_room_pk_session(room_id);
      ext_log.info("PK cancelled room={} pk_id={}", room_id, e.pk_id);
      break;
    case K::PkEnd: {
      // Only one of the two rooms may end its battle.
      auto s = pk_manager->end_pk_session_of(e.pk_id, room_id);
      // The result is read from the session the manager hands back after ending it.
      if (s) ext_log.info("PK ended room={} pk_id={} result={}", room_id, e.pk_id, pk_result_name(s.value().result));
      break;
    }
  }
}

}  // namespace plugin_live
