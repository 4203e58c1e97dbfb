// Gift, PK and link-mic routes.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "base/log.hpp"
#include "live/http.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/http/record.hpp"

namespace plugin_live {
namespace {

const ostrivel::Logger http_log{"plugin_live::http"};

// Takes only JSON integers: a float such as 5.0, a string or null gives nullopt. The unsigned test
// comes first because is_number_integer is also true for unsigned values, and a plain signed get
// would turn 9223372036854775808 into a negative number instead of refusing it.
std::optional<std::int64_t> i64_of(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
// Accepts both integer kinds the JSON library keeps: unsigned as it is, signed only from zero up,
// so -1 gives nullopt rather than a huge count.
std::optional<std::uint64_t> u64_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Returns the error reply to send, or nullopt when the caller may go on. An absent optional field
// also gives nullopt and leaves out as it was, so the caller's initial value is the default.
std::optional<HttpResponse> read_i32(const BodyRecord& b, std::string_view name, std::int32_t& out, bool required) {
  const json* v = b.get(0, name);
  if (!v) return required ? std::optional(invalid_json(b, fmt::format("missing field `{}`", name))) : std::nullopt;
  auto i = i64_of(*v);
  // The range is checked on the 64-bit value, before the cast, which would turn 2147483648 into
  // -2147483648.
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return invalid_json(b, fmt::format("invalid value for field `{}`, expected i32", name));
  out = static_cast<std::int32_t>(*i);
  return std::nullopt;
}
// An absent flag keeps the value already in out, while a number or the string "true" is refused
// rather than converted.
std::optional<HttpResponse> read_bool(const BodyRecord& b, std::string_view name, bool& out) {
  const json* v = b.get(0, name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return invalid_json(b, fmt::format("invalid type for field `{}`, expected a boolean", name));
  out = v->get<bool>();
  return std::nullopt;
}

// A CreateGiftRequest body as a catalogue entry (the id is the caller's).
ostrivel::Result<GiftItem, HttpResponse> read_gift_body(const Req& req) {
  auto rec = read_record(req, "CreateGiftRequest", 12);
  if (!rec) return ostrivel::Err(std::move(rec).error());
  const BodyRecord& b = rec.value();
  // Only an object gets as far as the field reads, whereas the link-mic body may also be an array.
  if (!b.value.is_object()) return ostrivel::Err(invalid_json(b, "invalid type, expected struct CreateGiftRequest"));
  GiftItem g;
  // Stands when the body names no category; the field is read into a separate optional so that its
  // absence does not overwrite this value.
  g.category = "common";
  std::optional<std::string> category;
  // Fields are read in a fixed order and the first bad one ends the read, so a body with several
  // mistakes reports just one. The gift is returned only after every read has passed, so callers
  // never store a half-read one.
  if (auto e = need_text(b, 0, "name", g.name)) return ostrivel::Err(std::move(*e));
  if (auto e = need_text(b, 0, "icon", g.icon)) return ostrivel::Err(std::move(*e));
  if (auto e = read_i32(b, "price", g.price, true)) return ostrivel::Err(std::move(*e));
  if (auto e = read_i32(b, "sortOrder", g.sort_order, false)) return ostrivel::Err(std::move(*e));
  if (auto e = opt_text(b, 0, "description", g.description)) return ostrivel::Err(std::move(*e));
  if (auto e = read_bool(b, "isCombo", g.is_combo)) return ostrivel::Err(std::move(*e));
  if (auto e = opt_text(b, 0, "category", category, false)) return ostrivel::Err(std::move(*e));
  if (category) g.category = *category;
  // A value that is not a string gets the same refusal as an unknown name; only an absent key
  // keeps the default resource type.
  if (const json* t = b.get(0, "resourceType")) {
    auto rt = t->is_string() ? resource_type_from(t->get_ref<const std::string&>()) : std::nullopt;
    if (!rt)
      return ostrivel::Err(invalid_json(b, "unknown variant, expected one of `emoji`, `image`, `svg`, `mp4`"));
    g.resource_type = *rt;
  }
  if (auto e = opt_text(b, 0, "resourceUrl", g.resource_url)) return ostrivel::Err(std::move(*e));
  if (auto e = read_bool(b, "enabled", g.enabled)) return ostrivel::Err(std::move(*e));
  if (auto e = opt_text(b, 0, "thumbnailUrl", g.thumbnail_url)) return ostrivel::Err(std::move(*e));
  if (auto e = opt_text(b, 0, "animation", g.animation)) return ostrivel::Err(std::move(*e));
  return g;
}

// Keeps the order of its input, so sorting and filtering are up to the caller.
ordered_json gift_list(const std::vector<GiftItem>& gifts) {
  ordered_json a = ordered_json::array();
  for (const auto& g : gifts) a.push_back(gift_json(g));
  return a;
}

}  // namespace

// ---- gifts

HttpResponse h_list_gifts(Ctx& c, const Req& req) {
  auto all = c.ext->gift_manager->all();
  auto cat = req.query_param("category");
  // Works on the local vector, so the catalogue itself is untouched. Disabled gifts go whatever
  // their category; the category test is exact, case included, and applies only when the query has
  // one.
  std::erase_if(all, [&](const GiftItem& g) { return !g.enabled || (cat && g.category != *cat); });
  return ok_value(gift_list(all));
}

// Shows disabled gifts too, unlike h_list_gifts. The stable sort leaves gifts of equal sort_order
// in the order the manager gave them.
HttpResponse h_list_all_gifts(Ctx& c, const Req&) {
  auto all = c.ext->gift_manager->all();
  std::stable_sort(all.begin(), all.end(), [](const GiftItem& a, const GiftItem& b) { return a.sort_order < b.sort_order; });
  return ok_value(gift_list(all));
}

HttpResponse h_create_gift(Ctx& c, const Req& req) {
  auto g = read_gift_body(req);
  if (!g) return std::move(g).error();
  GiftItem item = std::move(g).value();
  // The id is made here, not read from the body, and must be set before put and before the log
  // line and the reply that quote it.
  item.id = new_uuid();
  c.ext->gift_manager->put(item);
  http_log.info("Gift created gift={}", item.id);
  return envelope(HttpResponse::created(), 0, "success", gift_json(item));
}

// Replaces the whole entry instead of merging: the item is built from a fresh GiftItem, so an
// optional field left out of the body goes back to its default and does not keep the stored value.
// The body is read before the id is looked up, so a malformed body is reported even when the gift
// does not exist.
HttpResponse h_update_gift(Ctx& c, const Req& req, const std::string& id) {
  if (id.empty()) return error_env(400, "Missing gift id");
  auto g = read_gift_body(req);
  if (!g) return std::move(g).error();
  if (!c.ext->gift_manager->contains(id)) return error_env(404, "Gift not found");
  GiftItem item = std::move(g).value();
  item.id = id;
  c.ext->gift_manager->put(item);
  return ok_value(gift_json(item));
}

HttpResponse h_delete_gift(Ctx& c, const Req&, const std::string& id) {
  if (id.empty()) return error_env(400, "Missing gift id");
  // The result of remove doubles as the existence check, so no separate lookup is needed before
  // it.
  if (!c.ext->gift_manager->remove(id)) return error_env(404, "Gift not found");
  return ok_plain();
}

HttpResponse h_send_gift(Ctx& c, const Req& req) {
  auto rec = read_record(req, "SendGiftRequest", 6);
  if (!rec) return std::move(rec).error();
  const BodyRecord& b = rec.value();
  if (!b.value.is_object()) return invalid_json(b, "invalid type, expected struct SendGiftRequest");
  // Two spellings of four keys: both in one body is a repeated field.
  auto pick = [&](std::string_view a, std::string_view alt) -> std::optional<std::string> {
    // Presence of both keys is enough, even when their values agree, and the message names the
    // underscore spelling.
    if (b.get(0, a) && b.get(0, alt)) return fmt::format("duplicate field `{}`", a);
    return std::nullopt;
  };
  // All four pairs are checked before any value is read, so a repeated field is reported ahead of
  // a missing or mistyped one.
  for (auto [a, alt] : {std::pair{"room_id", "roomId"}, {"gift_id", "giftId"}, {"sender_id", "senderId"},
                        {"sender_name", "senderName"}})
    if (auto d = pick(a, alt)) return invalid_json(b, *d);
  // Reads whichever spelling is there and uses the underscore name in its errors. An absent
  // optional field leaves out empty, which the sender fallbacks further down rely on.
  auto text = [&](std::string_view a, std::string_view alt, bool required, std::string& out) -> std::optional<HttpResponse> {
    const json* v = b.get(0, a);
    if (!v) v = b.get(0, alt);
    if (!v) return required ? std::optional(invalid_json(b, fmt::format("missing field `{}`", a))) : std::nullopt;
    if (!v->is_string()) return invalid_json(b, fmt::format("invalid type for field `{}`, expected a string", a));
    out = v->get<std::string>();
    return std::nullopt;
  };
  std::string room_id, gift_id, sender_id, sender_name;
  if (auto e = text("room_id", "roomId", true, room_id)) return *e;
  if (auto e = text("gift_id", "giftId", true, gift_id)) return *e;
  const json* cnt = b.get(0, "count");
  if (!cnt) return invalid_json(b, "missing field `count`");
  auto count = u64_of(*cnt);
  // Checked at 64 bits so that the cast to uint32 in the send call cannot wrap: 4294967296 would
  // become 0.
  if (!count || *count > std::numeric_limits<std::uint32_t>::max())
    return invalid_json(b, "invalid value for field `count`, expected u32");
  if (auto e = text("sender_id", "senderId", false, sender_id)) return *e;
  if (auto e = text("sender_name", "senderName", false, sender_name)) return *e;
  // Only the type is checked: a price that is not an i64 refuses the whole body, although the
  // value goes no further.
  if (const json* p = b.get(0, "price"); p && !i64_of(*p)) return invalid_json(b, "invalid value for field `price`, expected i64");
  // These two lines depend on their order: a blank name takes the id after the id has had its own
  // default. With both blank, both become "anonymous"; with sender_id "u7" and no name, the name
  // is "u7".
  if (trim_ws(sender_id).empty()) sender_id = "anonymous";
  if (trim_ws(sender_name).empty()) sender_name = sender_id;
  // The catalogue prices the gift; the price a client names is not taken.
  auto res = c.ext->send_gift_to_room(room_id, gift_id, sender_id, sender_name, static_cast<std::uint32_t>(*count));
  ordered_json d;
  // A send that fails is still answered through ok_value, so a client learns of it from success
  // and message in the data.
  d["success"] = res.success;
  // The key is present even when there is no record, as an explicit null.
  d["record_id"] = res.record_id ? ordered_json(*res.record_id) : ordered_json(nullptr);
  d["combo"] = res.combo;
  d["message"] = res.message;
  return ok_value(std::move(d));
}

// This route answers without the envelope its neighbours use: plain text for a missing id, a bare
// object on success. Moving it to ok_value would change the shape its clients parse.
HttpResponse h_room_rankings(Ctx& c, const Req&, std::string_view path) {
  std::string id = between(path, "/room/", "/rankings");
  if (id.empty()) return text_reply(400, "Missing room_id");
  ordered_json list = ordered_json::array();
  for (const auto& r : c.ext->gift_manager->rankings(id)) {
    ordered_json o;
    o["user_id"] = r.user_id;
    o["user_name"] = r.user_name;
    o["total_value"] = r.total_value;
    o["rank"] = r.rank;
    list.push_back(std::move(o));
  }
  ordered_json body;
  body["room_id"] = id;
  body["rankings"] = std::move(list);
  return reply_json(HttpResponse::ok(), body);
}

HttpResponse h_room_gift_history(Ctx& c, const Req&, std::string_view path) {
  std::string id = between(path, "/rooms/", "/gifts");
  if (id.empty()) return error_env(400, "Missing room_id");
  ordered_json list = ordered_json::array();
  auto records = c.ext->gift_manager->room_records(id);
  for (const auto& r : records) list.push_back(ordered(gift_record_json(r)));
  ordered_json d;
  d["records"] = std::move(list);
  // Counts the same vector the list was built from. The history is not paged, so total equals the
  // length of records.
  d["total"] = records.size();
  return ok_value(std::move(d));
}

// ---- PK

HttpResponse h_pk_invite(Ctx& c, const Req& req, const std::string& room) {
  auto rec = read_record(req, "InviteRequest", 2);
  if (!rec) return std::move(rec).error();
  const BodyRecord& b = rec.value();
  std::string target;
  if (auto e = need_text(b, 0, "target_room_id", target)) return *e;
  // Five minutes, used when the field is absent or null. A negative number, a float or a string is
  // refused, not replaced by this default.
  std::uint64_t duration = 300;
  if (const json* d = b.get(1, "duration_secs"); d && !d->is_null()) {
    auto u = u64_of(*d);
    if (!u) return invalid_json(b, "invalid value for field `duration_secs`, expected u64");
    duration = *u;
  }
  // Past this test the two rooms differ, which is what lets the score and history routes tell the
  // sides apart by room id alone.
  if (target == room) return error_env(400, "Target room is the same as initiator");
  // The initiator is checked fully before the target, and existence before status, so the reply
  // names the first condition that fails: 404 for an unknown room, 403 for one that is not Living.
  auto a = c.ext->get_live_room(room);
  if (!a) return error_env(404, "Initiator room not found");
  if (a->status != LiveRoomStatus::Living) return error_env(403, "Initiator room is not living");
  auto o = c.ext->get_live_room(target);
  if (!o) return error_env(404, "Target room not found");
  if (o->status != LiveRoomStatus::Living) return error_env(403, "Target room is not living");
  // A host id or name the room does not have is passed as an empty string.
  auto s = c.ext->pk_manager->create_pk_invite({room, a->host_id.value_or(""), a->host_name.value_or(""), 0},
                                               {target, o->host_id.value_or(""), o->host_name.value_or(""), 0}, duration);
  if (!s) {
    // A room already in a session is a conflict the client can resolve, hence 409; the remaining
    // kinds become 500 with their debug text.
    if (s.error().kind == PkErrorKind::AlreadyInPK) return error_env(409, "Already in PK session");
    return error_env(500, "Internal error: " + s.error().debug_text());
  }
  const PkSession& x = s.value();
  // The invite deadline is computed here from the creation time: created at 12:00:00 with a
  // timeout of 30 seconds, it is 12:00:30.
  return ok_value(json{{"pk_id", x.id},
                       {"status", pk_status_name(x.status)},
                       {"initiator_room_id", x.initiator.room_id},
                       {"opponent_room_id", x.opponent.room_id},
                       {"duration_secs", x.duration_secs},
                       {"created_at", time_offset(x.created_at)},
                       {"invite_timeout_at", time_offset(x.created_at + std::chrono::seconds(x.invite_timeout_secs))}});
}

// The manager decides whether the session can be accepted; this handler maps its refusals to 404
// for an unknown session, 400 for a wrong status and 500 for the rest. The status in the reply is
// a literal, not read back from the session, so it has to be kept in step with what accept does.
HttpResponse h_pk_accept(Ctx& c, const Req&, const std::string& pk_id) {
  auto s = c.ext->pk_manager->accept(pk_id, std::nullopt);
  if (!s) {
    if (s.error().kind == PkErrorKind::NotFound) return error_env(404, "PK session not found");
    if (s.error().kind == PkErrorKind::InvalidStatus) return error_env(400, "Invalid PK status");
    return error_env(500, "Internal error: " + s.error().debug_text());
  }
  return ok_value(json{{"pk_id", pk_id}, {"status", "InProgress"}, {"message", "PK已开始"}});
}

HttpResponse h_pk_reject(Ctx& c, const Req& req, const std::string& pk_id) {
  // The body is optional, and one that cannot be read only leaves the reason out.
  std::optional<std::string> reason;
  if (auto t = req.body_text(); t && !t->empty()) {
    // Static, so the shape is built once, on the first reject that carries a body, and then shared
    // by later calls.
    static const ostrivel::sdk::http::BodyShape kShape{"RejectRequest",
                                                       {{"reason", ostrivel::sdk::http::FieldKind::String}}};
    auto v = ostrivel::sdk::http::read_body(*t, kShape);
    // The reader returns a variant. Any alternative other than json is passed over without an
    // error reply, and a reason that is not a string counts as none.
    if (auto* rec = std::get_if<json>(&v))
      if (auto r = rec->find("reason"); r != rec->end() && r->is_string()) reason = r->get<std::string>();
  }
  auto s = c.ext->pk_manager->reject(pk_id, std::nullopt, reason);
  if (!s) {
    if (s.error().kind == PkErrorKind::NotFound) return error_env(404, "PK session not found");
    if (s.error().kind == PkErrorKind::InvalidStatus) return error_env(400, "Invalid PK status");
    return error_env(500, "Internal error: " + s.error().debug_text());
  }
  return ok_value(json{{"pk_id", pk_id}, {"status", "Cancelled"}, {"message", "PK邀请已拒绝"}});
}

HttpResponse h_pk_end(Ctx& c, const Req&, const std::string& pk_id) {
  auto s = c.ext->pk_manager->end_pk_session(pk_id);
  if (!s) {
    if (s.error().kind == PkErrorKind::NotFound) return error_env(404, "PK session not found");
    if (s.error().kind == PkErrorKind::InvalidStatus) return error_env(400, "Invalid PK status");
    return error_env(500, "Internal error: " + s.error().debug_text());
  }
  const PkSession& x = s.value();
  // The result is told from the initiator's side, which is why h_pk_history swaps it for the other
  // room. An opponent that sees a win here has lost.
  return ok_value(json{{"pk_id", x.id},
                       {"status", "Ended"},
                       {"result", pk_result_name(x.result)},
                       {"initiator_score", x.initiator.score},
                       {"opponent_score", x.opponent.score},
                       {"ended_at", opt_time_offset(x.ended_at)}});
}

HttpResponse h_pk_score(Ctx& c, const Req& req, const std::string& room) {
  auto rec = read_record(req, "ScoreUpdateRequest", 4);
  if (!rec) return std::move(rec).error();
  const BodyRecord& b = rec.value();
  const json* d = b.get(0, "delta");
  if (!d) return invalid_json(b, "missing field `delta`");
  // The delta is signed, so a negative value goes to the manager just as a positive one does.
  auto delta = i64_of(*d);
  if (!delta) return invalid_json(b, "invalid value for field `delta`, expected i64");
  std::optional<std::string> reason, gift_id, user_id;
  if (auto e = opt_text(b, 1, "reason", reason)) return *e;
  if (auto e = opt_text(b, 2, "gift_id", gift_id)) return *e;
  if (auto e = opt_text(b, 3, "user_id", user_id)) return *e;
  auto s = c.ext->pk_manager->add_score_event(room, *delta, score_reason_from(reason), gift_id, user_id);
  if (!s) return error_env(400, "No active PK session for this room");
  // The reply is turned to face the room in the request. With the initiator at 120 and the
  // opponent at 80, a call for the opponent's room returns new_score 80 and opponent_score 120.
  const bool mine = room == s->initiator.room_id;
  return ok_value(json{{"pk_id", s->id},
                       {"room_id", room},
                       {"new_score", mine ? s->initiator.score : s->opponent.score},
                       {"opponent_score", mine ? s->opponent.score : s->initiator.score}});
}

HttpResponse h_pk_status(Ctx& c, const Req&, const std::string& room) {
  auto s = c.ext->pk_manager->get_room_pk_session(room);
  // Having no session is a normal state and not a 404; this reply carries only the two keys.
  if (!s) return ok_value(json{{"pk_id", nullptr}, {"status", "idle"}});
  // The duration is unsigned but the subtraction below is signed, so it is capped at the signed
  // maximum first. A plain cast would make a huge duration negative, and the floor of 0 would then
  // show no time left.
  std::int64_t remaining = s->duration_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(s->duration_secs);
  // Until the session has a start time the full duration is shown. Afterwards 300 seconds with 45
  // elapsed leaves 255, and an overrun shows as 0.
  if (s->started_at) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_utc() - *s->started_at).count();
    remaining = std::max<std::int64_t>(0, remaining - elapsed);
  }
  return ok_value(json{{"status", pk_status_name(s->status)},
                       {"pk_id", s->id},
                       {"opponent_room_id", s->opponent.room_id},
                       {"opponent_host_name", s->opponent.host_name},
                       {"initiator_score", s->initiator.score},
                       {"opponent_score", s->opponent.score},
                       {"duration_secs", s->duration_secs},
                       {"remaining_secs", remaining},
                       {"started_at", opt_time_offset(s->started_at)},
                       {"result", pk_result_name(s->result)}});
}

HttpResponse h_pk_history(Ctx& c, const Req& req, const std::string& room) {
  // Pages count from 0, so page 1 with page_size 20 begins at the 21st session.
  const std::uint64_t page = query_u64(req, "page", 0), size = query_u64(req, "page_size", 20);
  // Filtering is finished before paging, so total counts every matching session and not just those
  // on the page. Sessions that are neither ended nor cancelled are left out, and the room may have
  // stood on either side.
  std::vector<PkSession> kept;
  for (auto& s : c.ext->pk_manager->list_pk_sessions())
    if ((s.initiator.room_id == room || s.opponent.room_id == room) &&
        (s.status == PkStatus::Ended || s.status == PkStatus::Cancelled))
      kept.push_back(std::move(s));
  json list = json::array();
  std::uint64_t start;
  // A product that does not fit 64 bits is treated as a page past the end: the list stays empty
  // and total is still given. The overflow test has to come first, because start then holds only
  // the wrapped product.
  if (!__builtin_mul_overflow(page, size, &start) && start < kept.size()) {
    // Adding the smaller of size and what remains cannot overflow, as start + size could. With 25
    // sessions, page 1 and size 20, start is 20 and end is 20 + min(20, 5) = 25.
    const std::uint64_t end = start + std::min<std::uint64_t>(size, kept.size() - start);
    for (std::uint64_t i = start; i < end; ++i) {
      const PkSession& s = kept[i];
      const bool mine = s.initiator.room_id == room;
      const PkParticipant& me = mine ? s.initiator : s.opponent;
      const PkParticipant& other = mine ? s.opponent : s.initiator;
      // Turned round when the room was the opponent; results other than Win and Lose read the same
      // from both sides. The second test must stay an else, or a Win just changed to Lose would be
      // changed back.
      PkResult r = s.result;
      if (!mine && r == PkResult::Win) r = PkResult::Lose;
      else if (!mine && r == PkResult::Lose) r = PkResult::Win;
      list.push_back(json{{"pk_id", s.id},
                          {"opponent_room_id", other.room_id},
                          {"opponent_host_name", other.host_name},
                          {"my_score", me.score},
                          {"opponent_score", other.score},
                          {"result", pk_result_name(r)},
                          {"duration_secs", s.duration_secs},
                          {"started_at", opt_time_offset(s.started_at)},
                          {"ended_at", opt_time_offset(s.ended_at)}});
    }
  }
  return ok_value(json{{"list", std::move(list)}, {"total", kept.size()}, {"page", page}, {"page_size", size}});
}

// ---- link mic

std::optional<HttpResponse> h_link_mic(Ctx& c, const Req& req, std::string_view p) {
  // Returning nullopt means that no link-mic route matches the path and method, which is different
  // from an error reply.
  const bool get = req.method == "GET", post = req.method == "POST";
  // The collection route, with nothing after the word. A path with a slash behind it belongs to
  // the single-request part further down.
  if (has(p, "/linkmic") && !has(p, "/linkmic/")) {
    if (!get && !post) return std::nullopt;
    // A path such as "/rooms/r1/linkmics" contains the text without ending in it; its room stays
    // empty and it gets the 400.
    std::string room = ends(p, "/linkmic") ? between(p, "/rooms/", "/linkmic") : std::string();
    if (room.empty()) return error_env(400, "Missing room_id");
    if (get) {
      // Listing does not look the room up; only creating does. A request that is neither Accepted
      // nor Pending is listed but falls in neither count.
      auto all = c.ext->link_mics_of(room);
      std::size_t active = 0, pending = 0;
      json list = json::array();
      for (const auto& r : all) {
        if (r.status == LinkMicStatus::Accepted) ++active;
        if (r.status == LinkMicStatus::Pending) ++pending;
        list.push_back(json::parse(dump_text(link_mic_json(r))));
      }
      return ok_value(json{{"active_count", active},
                           {"link_mics", std::move(list)},
                           {"max_link_mic", c.ext->config.max_link_mic},
                           {"pending_count", pending}});
    }
    if (!c.ext->get_live_room(room)) return error_env(404, "Room not found");
    auto rec = read_record(req, "CreateLinkMicRequest", 0);  // an array of one to three values
    if (!rec) return std::move(rec).error();
    const BodyRecord& b = rec.value();
    std::string user_id;
    std::optional<std::string> user_name, message;
    // An array carries its values by position: user_id, user_name, message. Its length is checked
    // here, before those reads.
    if (b.value.is_array() && (b.value.empty() || b.value.size() > 3))
      return invalid_json(b, "invalid length, expected struct CreateLinkMicRequest");
    if (auto e = need_text(b, 0, "user_id", user_id)) return *e;
    if (auto e = opt_text(b, 1, "user_name", user_name, false)) return *e;
    if (auto e = opt_text(b, 2, "message", message, false)) return *e;
    // A user_id of blanks passes as a string but is refused here, so the fallback on the next line
    // always has visible text to offer.
    if (trim_ws(user_id).empty()) return error_env(400, "user_id is required");
    std::string name = user_name && !trim_ws(*user_name).empty() ? *user_name : user_id;
    auto out = c.ext->create_link_mic(room, user_id, name, message.value_or(""));
    using K = LiveExtension::LinkMicOutcome::Kind;
    // Both refusals must return before out.request is dereferenced in the log line and the reply.
    // A further outcome that carries no request would need its own return here too.
    if (out.kind == K::Duplicate) return error_env(409, fmt::format("User {} already has an active link mic request", user_id));
    if (out.kind == K::Full)
      return error_env(409, fmt::format("Max link mic limit reached ({}/{})", out.active, c.ext->config.max_link_mic));
    http_log.info("Link mic request created room={} user_id={} link_mic_id={}", room, user_id, out.request->id);
    return envelope(HttpResponse::created(), 0, "success", link_mic_json(*out.request));
  }
  if (!has(p, "/linkmic/")) return std::nullopt;
  // GET reads one request whatever the path ends in, while the actions need POST and their ending.
  // At most one of the four flags is true.
  const bool read_one = get, accept = post && ends(p, "/accept"), reject = post && ends(p, "/reject"),
             end = post && ends(p, "/end");
  if (!read_one && !accept && !reject && !end) return std::nullopt;
  const std::size_t first = p.find("/linkmic/");
  // The search resumes one character on, not behind the match, because two occurrences can share a
  // slash: in "/rooms/r/linkmic/linkmic/x" they begin at 8 and 16.
  if (p.find("/linkmic/", first + 1) != std::string_view::npos) return error_env(400, "Invalid path");
  // 7 is the length of "/rooms/". For "/rooms/r1/linkmic/lm5" first is 9, so the room is the two
  // characters from 7, "r1". A match before 7 leaves the room empty for the 400 below. The substr
  // cannot throw, since a path that contains "/linkmic/" has at least nine characters.
  std::string room(p.substr(7, first >= 7 ? first - 7 : 0));
  std::string_view second = p.substr(first + 9);
  // "/rooms/r1/linkmic/accept" ends in "/accept" only through the slash that closes "/linkmic/":
  // the piece after it holds no id at all, and nothing may be cut from it.
  const std::string_view action = accept ? "/accept" : reject ? "/reject" : end ? "/end" : "";
  // With "lm5/accept" the cut leaves "lm5". A piece that is just "accept" becomes empty and is
  // refused by the check below.
  if (!action.empty()) second = second.ends_with(action) ? second.substr(0, second.size() - action.size()) : "";
  std::string id(second);
  if (room.empty() || id.empty())
    return error_env(400, end ? "Missing room_id or user_id" : "Missing room_id or link_mic_id");
  if (read_one) {
    auto r = c.ext->link_mic(room, id);
    if (!r) return error_env(404, "Link mic not found");
    return ok_value(link_mic_json(*r));
  }
  if (accept) {
    LinkMicRequest out;
    std::size_t active = 0;
    // The two outputs serve different outcomes: active goes into the limit message, out into the
    // reply for an accepted request.
    auto r = c.ext->accept_link_mic(room, id, out, active);
    if (r == LiveExtension::AcceptOutcome::Full)
      return error_env(409, fmt::format("Max link mic limit reached ({}/{})", active, c.ext->config.max_link_mic));
    if (r != LiveExtension::AcceptOutcome::Accepted) return error_env(400, "Failed to accept link mic");
    return ok_value(link_mic_json(out));
  }
  if (reject) {
    auto r = c.ext->reject_link_mic(room, id);
    if (!r) return error_env(400, "Failed to reject link mic");
    return ok_value(link_mic_json(*r));
  }
  // Only the end action can reach this point, since each earlier branch returns. The call hands no
  // request back, so the reply carries no data.
  if (!c.ext->end_link_mic(room, id)) return error_env(400, "Failed to end link mic");
  return ok_plain();
}

}  // namespace plugin_live
