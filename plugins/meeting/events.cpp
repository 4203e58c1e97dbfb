/*
 * Turns text messages sent in a room into meeting events or feature messages.
 * handle_room_message() first tries parse_meeting_event(), which matches the text against the
 * table in shapes(); an event whose sender has the rights goes to apply(), which calls the room
 * API and logs. Text that is no event is read again as an envelope with a type and data, filtered,
 * and passed to dispatch_feature_message() in a coroutine of its own. A message refused on the way
 * is dropped without an answer.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/fault.hpp"
#include "base/log.hpp"
#include "meeting/extension.hpp"
#include "meeting/features.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/http/record.hpp"

namespace plugin_meeting {
namespace {
const ostrivel::Logger log{"plugin_meeting::extension"};
using json = nlohmann::json;
namespace asio = boost::asio;

// Says both which JSON type a member must have and where fill() stores it. Text, Reason and Role
// share the event's one text member, so an event type can carry only one of them; two booleans
// need Flag and Flag2.
enum class F : std::uint8_t { UserId, Text, Reason, Role, Flag, Flag2, Duration };
struct EventShape {
  const char* type;
  EventType event;
  std::vector<std::pair<const char*, F>> fields;
};
// The order of the fields is part of the format, because the array form is read by position:
// chat_mute_user is ["chat_mute_user", "u1", 60, "spam"]. The table is built on first use and
// shared afterwards.
const std::vector<EventShape>& shapes() {
  static const std::vector<EventShape> k = {
      {"mute_user", EventType::MuteUser, {{"user_id", F::UserId}, {"muted", F::Flag}}},
      {"kick_user", EventType::KickUser, {{"user_id", F::UserId}, {"reason", F::Reason}}},
      {"set_role", EventType::SetRole, {{"user_id", F::UserId}, {"role", F::Role}}},
      {"lock_room", EventType::LockRoom, {{"locked", F::Flag}}},
      {"start_recording", EventType::StartRecording, {}},
      {"stop_recording", EventType::StopRecording, {}},
      {"raise_hand", EventType::RaiseHand, {{"raised", F::Flag}}},
      {"mute_all", EventType::MuteAll, {{"muted", F::Flag}, {"allow_unmute_self", F::Flag2}}},
      {"toggle_lobby", EventType::ToggleLobby, {{"enabled", F::Flag}}},
      {"admit_user", EventType::AdmitUser, {{"user_id", F::UserId}}},
      {"reject_user", EventType::RejectUser, {{"user_id", F::UserId}}},
      {"admit_all", EventType::AdmitAll, {}},
      {"reject_all", EventType::RejectAll, {}},
      {"chat_mute_user",
       EventType::ChatMuteUser,
       {{"user_id", F::UserId}, {"duration_secs", F::Duration}, {"reason", F::Reason}}},
      {"chat_unmute_user", EventType::ChatUnmuteUser, {{"user_id", F::UserId}}},
      {"ban_user", EventType::BanUser, {{"user_id", F::UserId}, {"reason", F::Reason}}},
      {"unban_user", EventType::UnbanUser, {{"user_id", F::UserId}}},
  };
  return k;
}

// Returns false on a value of the wrong JSON type and leaves the event untouched in that case.
bool fill(F f, const json& v, MeetingEvent& e) {
  switch (f) {
    case F::UserId:
      if (!v.is_string()) return false;
      e.user_id = v.get<std::string>();
      return true;
    case F::Text:
    case F::Reason:
    case F::Role:
      if (!v.is_string()) return false;
      e.text = v.get<std::string>();
      return true;
    case F::Flag:
    case F::Flag2:
      if (!v.is_boolean()) return false;
      (f == F::Flag ? e.flag : e.flag2) = v.get<bool>();
      return true;
    case F::Duration:
      if (!v.is_number_integer()) return false;
      // Keeps the value within the 32 bits it is stored in: an unsigned 4294967295 passes,
      // 4294967296 does not, and a signed -1 is refused.
      if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 0xFFFFFFFFull : v.get<std::int64_t>() < 0) return false;
      e.duration_secs = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return true;
  }
  return false;
}

// The match is exact and case-sensitive; any other name gives no role, and apply() then drops the
// change.
std::optional<MeetingRole> role_from_text(const std::string& s) {
  if (s == "host") return MeetingRole::Host;
  if (s == "cohost") return MeetingRole::CoHost;
  if (s == "participant") return MeetingRole::Participant;
  if (s == "audience") return MeetingRole::Audience;
  return std::nullopt;
}

// Either is enough: a moderating role of the sender's own, or being the host recorded in the room
// snapshot.
bool may_moderate(const ostrivel::sdk::RoomSnapshot& room, const ostrivel::sdk::RoomMemberInfo& sender) {
  using R = ostrivel::sdk::RoomMemberRole;
  return sender.role == R::Host || sender.role == R::CoHost || sender.role == R::Admin ||
         (room.host_id && *room.host_id == sender.id);
}

// Does no rights check itself, so the caller must have made it. With a null api the room is not
// touched and only the log line is written.
void apply(ostrivel::sdk::RoomApi* api, const std::string& room, const ostrivel::sdk::RoomMemberInfo& sender,
           const MeetingEvent& e) {
  const std::string& target = e.user_id;
  switch (e.type) {
    case EventType::MuteUser:
      // Muting passes no duration and unmuting lifts it. The casts to void give both branches of
      // the conditional the same type, whatever the two calls return.
      if (api) e.flag ? (void)api->chat_mute(room, target, std::nullopt) : (void)api->chat_unmute(room, target);
      log.info("User mute state changed room={} target={} muted={}", room, target, e.flag);
      break;
    case EventType::KickUser:
      if (api) api->remove_user(room, target);
      log.info("User kicked room={} target={} reason={}", room, target, e.text);
      break;
    case EventType::SetRole: {
      auto role = role_from_text(e.text);
      // An unknown role name ends here, with neither an API call nor a log line.
      if (!role) return;
      if (api && *role == MeetingRole::Host) api->set_host(room, target);
      log.info("User role changed room={} target={} new_role={}", room, target, role_name(*role));
      break;
    }
    case EventType::LockRoom:
      if (api) api->set_locked(room, e.flag);
      log.info("Room lock state changed room={} locked={}", room, e.flag);
      break;
    case EventType::StartRecording:
      if (api) api->set_recording(room, true);
      log.info("Recording started room={}", room);
      break;
    case EventType::StopRecording:
      if (api) api->set_recording(room, false);
      log.info("Recording stopped room={}", room);
      break;
    case EventType::RaiseHand:
      // The event carries no user_id, so target would be empty; the hand is the sender's.
      log.info("Hand raise state changed room={} user={} raised={}", room, sender.id, e.flag);
      break;
    case EventType::MuteAll:
      if (api) api->set_mute_all(room, e.flag, e.flag2);
      log.info("Mute all changed room={} muted={} allow_unmute_self={}", room, e.flag, e.flag2);
      break;
    case EventType::ToggleLobby:
      if (api) api->set_lobby_enabled(room, e.flag);
      log.info("Lobby toggled room={} enabled={}", room, e.flag);
      break;
    case EventType::AdmitUser:
      if (api) api->admit_user(room, target);
      log.info("User admitted room={} target={}", room, target);
      break;
    case EventType::RejectUser:
      if (api) api->reject_user(room, target);
      log.info("User rejected room={} target={}", room, target);
      break;
    case EventType::AdmitAll: log.info("Admit all requested room={}", room); break;
    case EventType::RejectAll: log.info("Reject all requested room={}", room); break;
    case EventType::ChatMuteUser:
      // A duration of 0 is passed on as no duration, the same call a muted mute_user makes, while
      // 60 is passed as 60.
      if (api)
        api->chat_mute(room, target,
                       e.duration_secs > 0 ? std::optional<std::uint64_t>(e.duration_secs) : std::nullopt);
      log.info("Chat muted room={} target={} duration_secs={} reason={}", room, target, e.duration_secs, e.text);
      break;
    case EventType::ChatUnmuteUser:
      if (api) api->chat_unmute(room, target);
      log.info("Chat unmuted room={} target={}", room, target);
      break;
    case EventType::BanUser:
      if (api) {
        // The ban goes in before the removal, so there is no moment when the user is out of the
        // room but not yet banned.
        api->ban_user(room, target);
        api->remove_user(room, target);
      }
      log.info("User banned room={} target={} reason={}", room, target, e.text);
      break;
    case EventType::UnbanUser:
      if (api) api->unban_user(room, target);
      log.info("User unbanned room={} target={}", room, target);
      break;
  }
}

// Feature types whose effect is a moderator's to cause.
bool moderated_feature(const std::string& id) { return id == "recording" || id == "lobby"; }

}  // namespace

// Accepts an object, {"type": "mute_user", "user_id": "u1", "muted": true}, or the same event as
// an array, ["mute_user", "u1", true]. An empty result means only that the text is no event; the
// caller may still take it as a feature message.
std::optional<MeetingEvent> parse_meeting_event(std::string_view text) {
  ostrivel::sdk::http::JsonReadOptions opts;
  opts.duplicates = ostrivel::sdk::http::DuplicateKeys::TopLevel;
  auto parsed = ostrivel::sdk::http::read_json(text, opts);
  if (!parsed) return std::nullopt;
  const json& j = parsed.value();
  // Points into parsed, which has to stay alive and unchanged while the type and the members are
  // read.
  const json* type = nullptr;
  if (j.is_object()) {
    auto it = j.find("type");
    if (it == j.end()) return std::nullopt;
    type = &*it;
  } else if (j.is_array()) {
    if (j.empty()) return std::nullopt;
    type = &j[0];
  } else {
    return std::nullopt;
  }
  if (!type->is_string()) return std::nullopt;
  const auto name = type->get<std::string>();
  for (const auto& shape : shapes()) {
    if (name != shape.type) continue;
    MeetingEvent e;
    e.type = shape.event;
    if (j.is_array()) {
      // The array must hold the type and exactly one value per field: mute_user has two fields, so
      // three elements pass and two or four do not.
      if (j.size() != shape.fields.size() + 1) return std::nullopt;
      for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (!fill(shape.fields[i].second, j[i + 1], e)) return std::nullopt;
      return e;
    }
    // In the object form each listed member is required, including the reason of a ban. Members
    // not in the table are not looked at here.
    for (const auto& [key, kind] : shape.fields) {
      auto it = j.find(key);
      if (it == j.end() || !fill(kind, *it, e)) return std::nullopt;
    }
    return e;
  }
  return std::nullopt;
}

// The arguments are taken by value because a coroutine of this kind runs its body after the call,
// when the caller's own objects may be gone.
asio::awaitable<void> MeetingExtension::handle_room_message(ostrivel::sdk::RoomSnapshot room,
                                                            ostrivel::sdk::RoomMemberInfo sender, std::string text) {
  if (auto event = parse_meeting_event(text)) {
    // Raising a hand concerns only the sender, so every member may do it. Any other event from a
    // non-moderator stops here and is not tried as a feature message.
    if (event->type != EventType::RaiseHand && !may_moderate(room, sender)) co_return;
    apply(room_api_.get(), room.id, sender, *event);
    co_return;
  }
  // The envelope may repeat a member (its last value counts).
  auto parsed = ostrivel::sdk::http::read_json(text);
  // Only objects go further. An event name with missing or wrong members, such as {"type":
  // "mute_user"} alone, also gets this far and is then treated as a message of that type.
  if (!parsed || !parsed.value().is_object()) co_return;
  const json& obj = parsed.value();
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) co_return;
  std::string msg_type = type->get<std::string>();
  // Transcript segments are strict records: one that gives one of its own members twice is no
  // segment, while a repeat anywhere else in the message is not the segment's.
  if (const auto* shape = segment_message_shape(msg_type); shape && ostrivel::sdk::http::repeated_member(text, *shape))
    co_return;
  // Recording and lobby messages change what every member is subject to: moderators only, and a
  // refused one is dropped as silently as a refused event.
  if (auto feature = registry_->feature_for(msg_type); feature && moderated_feature(*feature) &&
                                                       !may_moderate(room, sender))
    co_return;
  auto it = obj.find("data");
  // A message without data is still dispatched, with null in its place. The value is copied since
  // obj belongs to the local parse result.
  json data = it == obj.end() ? json(nullptr) : *it;
  auto ex = co_await asio::this_coro::executor;
  // Spawned rather than awaited, so this handler finishes without waiting for the feature, and two
  // messages may complete in a different order than they arrived. An exception from the feature
  // reaches the completion handler, not the caller of this method.
  asio::co_spawn(ex,
                 dispatch_feature_message(registry_, room.id, sender.id, std::move(msg_type), std::move(data)),
                 ostrivel::async::report_faults("meeting feature message"));
}

}  // namespace plugin_meeting
