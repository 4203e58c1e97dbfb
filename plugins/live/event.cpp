/*
 * Decodes the text of room messages into typed values. decode_live_event reads an event in object
 * or array form, driven by kTags and fields_of, while decode_signal reads the more general
 * envelope of type, room, user and payload. adapt_live_signal rewrites such an envelope as the
 * text of an event, which can then go through decode_live_event and meet the same checks. Both
 * decoders parse with read_strict and return nothing for malformed input, and no state is kept
 * between calls.
 */
#include "live/event.hpp"

#include <array>
#include <limits>
#include <set>

#include "base/log.hpp"
#include "live/util.hpp"
#include "sdk/http/json_reader.hpp"

namespace plugin_live {
namespace {

using json = nlohmann::json;
const ostrivel::Logger signal_log{"plugin_live::signal"};

// The order is tied to LiveEventKind: tag_kind casts an index to a kind and event_tag casts it
// back. A tag in the wrong place would turn one event into another without any error, so a new
// kind has to go in at the same position in both.
constexpr std::array<std::string_view, 22> kTags = {
    "start_live",     "pause_live",   "resume_live", "end_live",         "request_link_mic", "accept_link_mic",
    "reject_link_mic", "end_link_mic", "send_gift",   "send_danmaku",     "like",             "mute_user",
    "kick_user",      "chat_mute_user", "chat_unmute_user", "ban_user", "unban_user",       "pk_invite",
    "pk_accept",      "pk_reject",    "pk_cancel",   "pk_end"};

enum class FieldKind { Text, U32, I64 };
struct Field {
  std::string_view name;
  FieldKind kind;
  // A missing required field refuses the event; a missing optional one keeps the value LiveEvent
  // starts with.
  bool required;
};

// The fields of each kind, in declaration order (the order of the array form).
std::vector<Field> fields_of(LiveEventKind k) {
  using K = LiveEventKind;
  // Required fields come before optional ones in each list. The array form depends on it, since an
  // array can leave out fields only from its end.
  switch (k) {
    case K::StartLive: case K::PauseLive: case K::ResumeLive: case K::EndLive: return {};
    case K::RequestLinkMic: return {{"message", FieldKind::Text, false}};
    case K::AcceptLinkMic: case K::RejectLinkMic: return {{"link_mic_id", FieldKind::Text, true}};
    case K::EndLinkMic: case K::ChatUnmuteUser: case K::UnbanUser: return {{"user_id", FieldKind::Text, true}};
    case K::SendGift:
      return {{"gift_id", FieldKind::Text, true}, {"count", FieldKind::U32, true}, {"value", FieldKind::I64, false}};
    case K::SendDanmaku: return {{"content", FieldKind::Text, true}, {"color", FieldKind::Text, false}};
    case K::Like: return {{"count", FieldKind::U32, false}};
    case K::MuteUser: case K::ChatMuteUser: return {{"user_id", FieldKind::Text, true}, {"duration", FieldKind::U32, false}};
    case K::KickUser: case K::BanUser: return {{"user_id", FieldKind::Text, true}, {"reason", FieldKind::Text, false}};
    case K::PkInvite:
      return {{"target_room_id", FieldKind::Text, true}, {"target_user_id", FieldKind::Text, false},
              {"duration_secs", FieldKind::U32, false}};
    case K::PkAccept: case K::PkCancel: case K::PkEnd: return {{"pk_id", FieldKind::Text, true}};
    case K::PkReject: return {{"pk_id", FieldKind::Text, true}, {"reason", FieldKind::Text, false}};
  }
  return {};
}

// Fails only when the type or range does not fit. A text or U32 name without a branch is accepted
// and dropped, so a field added to fields_of needs a line here too. A present null fails:
// {"type":"kick_user","user_id":"u1","reason":null} is refused, although reason could have been
// left out.
bool store(LiveEvent& e, std::string_view name, const json& v, FieldKind kind) {
  if (kind == FieldKind::Text) {
    if (!v.is_string()) return false;
    auto s = v.get<std::string>();
    if (name == "message") e.message = std::move(s);
    else if (name == "link_mic_id") e.link_mic_id = std::move(s);
    else if (name == "user_id") e.user_id = std::move(s);
    else if (name == "gift_id") e.gift_id = std::move(s);
    else if (name == "content") e.content = std::move(s);
    else if (name == "color") e.color = std::move(s);
    else if (name == "reason") e.reason = std::move(s);
    else if (name == "target_room_id") e.target_room_id = std::move(s);
    else if (name == "target_user_id") e.target_user_id = std::move(s);
    else if (name == "pk_id") e.pk_id = std::move(s);
    return true;
  }
  if (kind == FieldKind::U32) {
    std::uint64_t u;
    if (v.is_number_unsigned()) u = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) u = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else return false;
    // Tested before the cast, which would turn 4294967296 into 0.
    if (u > std::numeric_limits<std::uint32_t>::max()) return false;
    auto x = static_cast<std::uint32_t>(u);
    if (name == "count") e.count = x;
    else if (name == "duration") e.duration = x;
    else if (name == "duration_secs") e.duration_secs = x;
    return true;
  }
  // The name is not looked at, because `value` is the one I64 field; a second one would need a
  // branch. Unsigned numbers are tested first, as those above 9223372036854775807 do not fit.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    e.value = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  e.value = v.get<std::int64_t>();
  return true;
}

std::optional<LiveEventKind> tag_kind(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  // The match is exact and case-sensitive: "Like" is not "like".
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == s) return static_cast<LiveEventKind>(i);
  return std::nullopt;
}

ostrivel::Result<json, ostrivel::sdk::http::JsonReadError> read_strict(std::string_view text) {
  ostrivel::sdk::http::JsonReadOptions o;
  // With repeated keys refused, {"type":"like","type":"end_live"} is an error, and its meaning
  // does not hang on which of the two a parser keeps.
  o.duplicates = ostrivel::sdk::http::DuplicateKeys::Refused;
  return ostrivel::sdk::http::read_json(text, o);
}

}  // namespace

std::string_view event_tag(LiveEventKind k) { return kTags[static_cast<std::size_t>(k)]; }

std::optional<LiveEvent> decode_live_event(std::string_view text) {
  auto parsed = read_strict(text);
  if (!parsed) return std::nullopt;
  const json& v = parsed.value();
  LiveEvent e;
  if (v.is_object()) {
    auto t = v.find("type");
    if (t == v.end()) return std::nullopt;
    auto k = tag_kind(*t);
    if (!k) return std::nullopt;
    e.kind = *k;
    auto fields = fields_of(*k);
    // Goes through the expected fields rather than the members received, so unknown members are
    // ignored.
    for (const auto& f : fields) {
      auto it = v.find(std::string(f.name));
      if (it == v.end()) {
        if (f.required) return std::nullopt;
        continue;
      }
      if (!store(e, f.name, *it, f.kind)) return std::nullopt;
    }
    return e;
  }
  if (v.is_array()) {
    if (v.empty()) return std::nullopt;
    auto k = tag_kind(v[0]);
    if (!k) return std::nullopt;
    e.kind = *k;
    auto fields = fields_of(*k);
    // The subtraction cannot wrap, since an empty array was turned away above. Unlike an object,
    // an array may carry nothing extra: send_gift takes its tag and at most three values.
    if (v.size() - 1 > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The tag sits at 0, so field i is element i + 1. ["send_gift","rose"] has size 2: at i = 1
      // the count is missing and required, so it is refused. ["send_gift","rose",2] passes with
      // value left out.
      if (i + 1 >= v.size()) {
        if (fields[i].required) return std::nullopt;
        continue;
      }
      if (!store(e, fields[i].name, v[i + 1], fields[i].kind)) return std::nullopt;
    }
    return e;
  }
  return std::nullopt;
}

std::optional<SignalMessage> decode_signal(std::string_view text) {
  auto parsed = read_strict(text);
  if (!parsed) return std::nullopt;
  const json& v = parsed.value();
  SignalMessage m;
  // Shared by both forms, with nullptr for an absent member. It fills m while checking, so m may
  // be half filled on failure; the callers then return nothing.
  auto take = [&m](const json* type, const json* room, const json* user, const json* payload, const json* ts) {
    if (!type || !type->is_string() || !room || !room->is_string()) return false;
    m.type = type->get<std::string>();
    m.room_id = room->get<std::string>();
    // Null counts as absent for the user and the payload, but a null timestamp is a wrong type and
    // refuses the message.
    if (user && !user->is_null()) {
      if (!user->is_string()) return false;
      m.user_id = user->get<std::string>();
    }
    if (payload && !payload->is_null()) m.payload = *payload;
    if (ts) {
      if (!ts->is_string()) return false;
      m.timestamp = ts->get<std::string>();
    }
    return true;
  };
  auto member = [&v](const char* name) -> const json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  if (v.is_object()) {
    if (!take(member("type"), member("room_id"), member("user_id"), member("payload"), member("timestamp")))
      return std::nullopt;
    return m;
  }
  if (v.is_array()) {
    if (v.size() < 4 || v.size() > 5) return std::nullopt;
    // In the array form `user_id` and `payload` are positions: present, perhaps null.
    if (!take(&v[0], &v[1], &v[2], &v[3], v.size() == 5 ? &v[4] : nullptr)) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

namespace {

// The pointer leads into s.payload and is good only while s lives unchanged.
const json* payload_member(const SignalMessage& s, const char* name) {
  if (!s.payload || !s.payload->is_object()) return nullptr;
  auto it = s.payload->find(name);
  return it == s.payload->end() ? nullptr : &*it;
}
// A value of the wrong type is treated like a missing one. Adaptation therefore does not fail on a
// bad field: a text that the event requires arrives as an empty string.
std::string text_of(const SignalMessage& s, const char* name, std::string fallback = {}) {
  const json* v = payload_member(s, name);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}
// Negative numbers, fractions and other types give the fallback: a count of -2 with fallback 1
// becomes 1.
std::uint32_t count_of(const SignalMessage& s, const char* name, std::uint32_t fallback) {
  const json* v = payload_member(s, name);
  if (!v) return fallback;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return fallback;
}
// Anything that is not an integer, or lies above the int64 range, becomes 0; negative prices pass
// unchanged.
std::int64_t price_of(const SignalMessage& s) {
  const json* v = payload_member(s, "price");
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

}  // namespace

std::optional<std::string> adapt_live_signal(const SignalMessage& s) {
  const std::string& t = s.type;
  // Stays null until a branch matches; the test at the end relies on that to spot unknown types.
  json out;
  // The shortest names below, "gift" and "like", have 4 characters and the longest,
  // "link_mic_request", has 16. A longer name added to the chain would not be reached unless this
  // range grows with it.
  if (t.size() >= 4 && t.size() <= 16) {
    if (t == "gift") {
      out = {{"type", "send_gift"}, {"gift_id", text_of(s, "gift_id")}, {"count", count_of(s, "count", 1)}, {"value", price_of(s)}};
    } else if (t == "like") {
      out = {{"type", "like"}, {"count", count_of(s, "count", 1)}};
    } else if (t == "danmaku") {
      out = {{"type", "send_danmaku"}, {"content", text_of(s, "content")}, {"color", text_of(s, "color", "#ffffff")}};
    } else if (t == "start_live" || t == "live_start") {
      out = {{"type", "start_live"}};
    } else if (t == "pause_live" || t == "live_pause") {
      out = {{"type", "pause_live"}};
    } else if (t == "resume_live" || t == "live_resume") {
      out = {{"type", "resume_live"}};
    } else if (t == "end_live" || t == "live_end") {
      out = {{"type", "end_live"}};
    } else if (t == "link_mic_request") {
      out = {{"type", "request_link_mic"}, {"message", text_of(s, "message")}};
    } else if (t == "link_mic_accept") {
      out = {{"type", "accept_link_mic"}, {"link_mic_id", text_of(s, "link_mic_id")}};
    } else if (t == "link_mic_reject") {
      out = {{"type", "reject_link_mic"}, {"link_mic_id", text_of(s, "link_mic_id")}};
    } else if (t == "link_mic_end") {
      // The payload's user_id is preferred, then the one of the signal itself, then an empty
      // string.
      const json* u = payload_member(s, "user_id");
      std::string user = u && u->is_string() ? u->get<std::string>() : s.user_id.value_or("");
      out = {{"type", "end_link_mic"}, {"user_id", user}};
    } else if (t == "mute_user") {
      out = {{"type", "mute_user"}, {"user_id", text_of(s, "user_id")}, {"duration", count_of(s, "duration", 0)}};
    } else if (t == "kick_user") {
      out = {{"type", "kick_user"}, {"user_id", text_of(s, "user_id")}, {"reason", text_of(s, "reason")}};
    } else if (t == "pk_invite") {
      // The payload's "duration" becomes the event's duration_secs: {"duration":120} gives 120,
      // and a payload without it gives 300.
      out = {{"type", "pk_invite"},
             {"target_room_id", text_of(s, "target_room_id")},
             {"target_user_id", text_of(s, "target_user_id")},
             {"duration_secs", count_of(s, "duration", 300)}};
    } else if (t == "pk_accept" || t == "pk_cancel" || t == "pk_end") {
      // These three types are event tags already, so t is passed on as it is.
      out = {{"type", t}, {"pk_id", text_of(s, "pk_id")}};
    } else if (t == "pk_reject") {
      out = {{"type", "pk_reject"}, {"pk_id", text_of(s, "pk_id")}, {"reason", text_of(s, "reason")}};
    }
  }
  if (out.is_null()) {
    signal_log.debug("Unknown live signal type, not adapting msg_type={}", t);
    // Not final for the message: handle_room_message goes on to try the payload as an event.
    return std::nullopt;
  }
  return dump_text(out);
}

}  // namespace plugin_live
