/*
 * Answers the live plugin's HTTP requests. route_live_request tidies the path, applies the guard
 * checks, offers the request to robot_route and otherwise hands it to dispatch_route, a chain of
 * method and path tests where the first match wins. Handlers read their input through read_record,
 * opt_text and query_u64, work on the shared state behind c.ext, and answer through a few reply
 * helpers. Most JSON replies carry a code, message and data envelope, but the room list and the
 * stats are sent bare. Room state is copied out or changed in a callback under the extension's
 * lock, so separate calls in one handler are not atomic together.
 */
#include "live/http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/json_reader.hpp"

namespace plugin_live {
namespace {

using ostrivel::sdk::http::HttpResponse;
const ostrivel::Logger http_log{"plugin_live::http"};

// Changes only A to Z, whatever the locale; the bytes of UTF-8 text pass through untouched.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether the caller may see what only operators see (the stream key).
bool trusted(const Ctx& c, const Req& req) {
  // Without a configured guard the loopback guard decides. The answer only controls whether the
  // stream key is filled in; the request itself goes on either way.
  const auto* g = c.guard ? c.guard.get() : ostrivel::sdk::http::loopback_guard().get();
  return g->check(req).allowed;
}

// Adds what the room state does not hold: the audience count and, for the detail reply, a second
// copy of room_id under "id".
ordered_json room_with(const LiveRoomState& r, bool key, std::size_t audience, bool with_id) {
  json j = room_json(r, key);
  j["audience_count"] = audience;
  if (with_id) j["id"] = r.room_id;
  return ordered(j);
}

// ---- rooms

HttpResponse list_rooms(Ctx& c, const Req& req) {
  auto rooms = c.ext->all_rooms();
  if (auto s = req.query_param("status")) {
    auto f = ascii_lower(*s);
    // A status that matches none of the four names leaves this empty, and the list then goes out
    // unfiltered instead of being refused.
    std::optional<LiveRoomStatus> want;
    if (f == "preparing") want = LiveRoomStatus::Preparing;
    else if (f == "living") want = LiveRoomStatus::Living;
    else if (f == "paused") want = LiveRoomStatus::Paused;
    else if (f == "ended") want = LiveRoomStatus::Ended;
    if (want) std::erase_if(rooms, [&](const LiveRoomState& r) { return r.status != *want; });
  }
  // Taken after filtering, so total counts the matching rooms and not all rooms.
  const std::uint64_t total = rooms.size();
  // Fetched once for the whole page. Rooms and members have separate locks, so a count may be
  // slightly newer than the room copied above.
  auto counts = c.ext->audience_counts();
  const std::uint64_t page = query_u64(req, "page", 0), size = query_u64(req, "page_size", 20);
  const bool key = trusted(c, req);
  ordered_json list = ordered_json::array();
  std::uint64_t start;
  // Pages start at 0. A product too large for 64 bits gives an empty page; without the check page
  // 2^63 with size 2 would wrap to 0 and return the first page.
  if (!__builtin_mul_overflow(page, size, &start) && start < total) {
    // Limiting the size to what is left keeps the sum from overflowing: page 2 of size 20 with 45
    // rooms has start 40 and 5 left, so end is 45.
    const std::uint64_t end = std::min<std::uint64_t>(total, start + std::min(size, total - start));
    for (std::uint64_t i = start; i < end; ++i) {
      auto it = counts.find(rooms[i].room_id);
      list.push_back(room_with(rooms[i], key, it == counts.end() ? 0 : it->second, false));
    }
  }
  ordered_json body;
  body["rooms"] = std::move(list);
  body["total"] = total;
  body["page"] = page;
  body["page_size"] = size;
  return reply_json(HttpResponse::ok(), body);
}

HttpResponse room_detail(Ctx& c, const Req& req, std::string_view path) {
  // Both /rooms/{id} and /room/{id} arrive here; the prefixes are 7 and 6 characters long.
  std::string id(starts(path, "/rooms/") ? path.substr(7) : path.substr(6));
  if (id.empty()) return text_reply(400, "Missing room_id");
  auto r = c.ext->get_live_room(id);
  if (!r) return error_env(404, "Room not found");
  return ok_value(room_with(*r, trusted(c, req), c.ext->audience_count(id), true));
}

HttpResponse create_room(Ctx& c, const Req& req) {
  // The body may be an object or an array of exactly five values; the index passed with each field
  // below is its place in the array form, so the numbers are part of the request format.
  auto b = read_record(req, "CreateRoomRequest", 5);
  if (!b) return std::move(b).error();
  const BodyRecord& rec = b.value();
  std::optional<std::string> title, host_id, host_name, cover;
  if (auto e = opt_text(rec, 0, "title", title)) return *e;
  if (auto e = opt_text(rec, 1, "host_id", host_id)) return *e;
  if (auto e = opt_text(rec, 2, "host_name", host_name)) return *e;
  if (auto e = opt_text(rec, 3, "cover", cover)) return *e;
  if (const json* a = rec.get(4, "allow_anonymous"); a && !a->is_null() && !a->is_boolean())
    return invalid_json(rec, "invalid type for field `allow_anonymous`, expected a boolean");
  const std::string id = "live_" + new_uuid();
  // The id was just generated, so this adds a new room, and it has to happen before the host is
  // set because set_room_entry_strings ignores unknown rooms.
  c.ext->get_or_create_live_room(id);
  // A host_name sent without host_id is not stored; a missing one is stored as an empty string
  // beside the id.
  if (host_id) c.ext->set_room_entry_strings(id, *host_id, host_name.value_or(""));
  http_log.info("Live room created via API room={}", id);
  ordered_json data;
  data["id"] = id;
  data["title"] = title ? ordered_json(*title) : ordered_json(nullptr);
  return envelope(HttpResponse::created(), 0, "success", std::move(data));
}

HttpResponse update_room(Ctx& c, const Req& req, const std::string& id) {
  if (id.empty()) return error_env(400, "Missing room_id");
  auto b = read_record(req, "UpdateRoomRequest", 5);
  if (!b) return std::move(b).error();
  const BodyRecord& rec = b.value();
  std::optional<std::string> title, cover, host_id, host_name, host_avatar;
  if (auto e = opt_text(rec, 0, "title", title)) return *e;
  if (auto e = opt_text(rec, 1, "cover", cover)) return *e;
  if (auto e = opt_text(rec, 2, "host_id", host_id)) return *e;
  if (auto e = opt_text(rec, 3, "host_name", host_name)) return *e;
  if (auto e = opt_text(rec, 4, "host_avatar", host_avatar)) return *e;
  // The callback runs before update_room returns, so capturing the locals by reference is fine.
  // Title and cover left out of the body keep their stored values.
  bool found = c.ext->update_room(id, [&](LiveRoomState& r) {
    if (title) r.title = title;
    if (cover) r.cover_url = cover;
    r.from_room_service = false;  // described by its owner: registered from now on
  });
  if (!found) return error_env(404, "Room not found");
  return ok_value(json{{"id", id}});
}

// Replies with success whether or not the room existed, so repeating the call does no harm. POST
// /close and DELETE both end up here.
HttpResponse delete_room(Ctx& c, const std::string& id) {
  if (id.empty()) return error_env(400, "Missing room_id");
  c.ext->remove_room(id);
  return ok_plain();
}

// ---- lifecycle

HttpResponse start_live(Ctx& c, const Req& req, const std::string& id) {
  auto title = req.query_param("title");
  auto host_id = req.query_param("host_id");
  auto host_name = req.query_param("host_name");
  const bool any = c.ext->config.allow_any_user_start_live;
  // With open starting disabled, the room must exist and already have a host, and the caller must
  // name that same host. The status tells the cases apart: 404 for no room, 409 for a room without
  // a host, 403 for a missing or different host_id.
  if (!any) {
    auto r = c.ext->get_live_room(id);
    if (!r) return error_env(404, "Room not found");
    if (!host_id || trim_ws(*host_id).empty())
      return error_env(403, "Starting live requires host_id when allow_any_user_start_live is disabled");
    if (!r->host_id || trim_ws(*r->host_id).empty())
      return error_env(409, "Room host is not configured; please assign host before starting live");
    // Surrounding whitespace is ignored on both sides, so " u1 " matches "u1".
    if (trim_ws(*host_id) != trim_ws(*r->host_id)) return error_env(403, "Only the configured host can start this live room");
  }
  auto start = [](LiveRoomState& r) {
    r.status = LiveRoomStatus::Living;
    r.started_at = now_utc();
    r.from_room_service = false;  // started over the API: registered from now on
  };
  // Each part takes the rooms lock by itself, so a reader may briefly see the new status with the
  // old title or host.
  auto apply = [&] {
    if (title) c.ext->update_room(id, [&](LiveRoomState& r) { r.title = title; });
    if (host_id) c.ext->set_room_entry_strings(id, *host_id, host_name.value_or(""));
  };
  if (c.ext->update_room(id, start)) {
    apply();
  } else {
    if (!any) return error_env(404, "Room not found");
    // Only the open mode creates a room on start. Title and host are filled in before the status
    // changes, so the new room does not show as Living without them.
    c.ext->get_or_create_live_room(id);
    apply();
    // The room can be removed by another request after it was created above, hence the second
    // check.
    if (!c.ext->update_room(id, start)) return error_env(404, "Room not found");
  }
  http_log.info("Live started via API room={}", id);
  return ok_plain();
}

HttpResponse end_live(Ctx& c, const std::string& id) {
  bool found = c.ext->update_room(id, [](LiveRoomState& r) {
    r.status = LiveRoomStatus::Ended;
    r.ended_at = now_utc();
  });
  if (!found) return error_env(404, "Room not found");
  // The session is ended after the rooms lock is released, and only for a known room. Without a
  // bound room service the room is still marked Ended.
  if (auto api = c.ext->room_api()) api->force_end_session(id);
  http_log.info("Live ended via API room={}", id);
  return ok_plain();
}

// Changes the status alone; started_at and ended_at keep their values on pause and resume.
HttpResponse set_status(Ctx& c, const std::string& id, LiveRoomStatus s) {
  if (!c.ext->update_room(id, [s](LiveRoomState& r) { r.status = s; })) return error_env(404, "Room not found");
  return ok_plain();
}

HttpResponse regenerate_key(Ctx& c, const std::string& id) {
  std::string key;
  if (!c.ext->update_room(id, [&](LiveRoomState& r) {
        r.stream_key = generate_stream_key(r.room_id);
        // Copied out under the lock, so the reply carries the key this call stored even when two
        // requests regenerate it at once.
        key = r.stream_key;
      }))
    return error_env(404, "Room not found");
  return ok_value(json{{"stream_key", key}});
}

// ---- events, audience, timeline

HttpResponse room_events(Ctx& c, const Req& req, const std::string& id) {
  // An unknown room gives an empty list and total 0, not a 404. Records come oldest first, so page
  // 0 holds the oldest ones still kept.
  auto all = c.ext->events(id);
  const std::uint64_t total = all.size();
  const std::uint64_t page = query_u64(req, "page", 0), size = query_u64(req, "page_size", 50);
  ordered_json list = ordered_json::array();
  std::uint64_t start;
  if (!__builtin_mul_overflow(page, size, &start) && start < total) {
    // Start is below total here, so the subtraction cannot wrap: 120 events with page 2 of size 50
    // give start 100 and end 120.
    const std::uint64_t end = start + std::min(size, total - start);
    for (std::uint64_t i = start; i < end; ++i) {
      const auto& e = all[i];
      ordered_json o;
      o["id"] = e.id;
      o["type"] = e.type;
      o["user_id"] = e.user_id;
      o["user_name"] = e.user_name;
      o["content"] = e.content;
      o["timestamp"] = time_offset(e.timestamp);
      list.push_back(std::move(o));
    }
  }
  ordered_json data;
  data["events"] = std::move(list);
  data["total"] = total;
  data["page"] = page;
  data["page_size"] = size;
  return ok_value(std::move(data));
}

// A room without members, or one that does not exist, yields an empty array with status 200.
HttpResponse room_users(Ctx& c, const std::string& id) {
  ordered_json list = ordered_json::array();
  for (const auto& [uid, u] : c.ext->room_members(id)) {
    ordered_json o;
    o["id"] = uid;
    o["name"] = u.name;
    o["avatar"] = "";
    o["role"] = live_role_text(u.role);
    o["is_muted"] = u.is_muted;
    o["joined_at"] = time_offset(u.joined_at);
    list.push_back(std::move(o));
  }
  return ok_value(std::move(list));
}

HttpResponse stats(Ctx& c) {
  auto rooms = c.ext->all_rooms();
  std::uint64_t living = 0;
  for (const auto& r : rooms)
    if (r.status == LiveRoomStatus::Living) ++living;
  ordered_json o;
  o["total_rooms"] = static_cast<std::uint64_t>(rooms.size());
  o["living_rooms"] = living;
  return reply_json(HttpResponse::ok(), o);
}

// Looks for the words anywhere in the path, not only at its end.
bool has_any(std::string_view p, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (has(p, w)) return true;
  return false;
}

// Rows are tried from top to bottom, so a broad pattern must exclude the narrower ones that follow
// it. The room detail row does this with a word list: a new GET path under /rooms/ needs its word
// added there, or the detail row takes the whole remainder as a room id.
HttpResponse dispatch_route(Ctx& c, const Req& req, std::string_view p) {
  const std::string& m = req.method;
  const bool get = m == "GET", post = m == "POST", put = m == "PUT", del = m == "DELETE";
  auto room_of = [&](std::string_view suffix) { return between(p, "/rooms/", suffix); };
  // Callers test the prefix and suffix first, and this cuts out the id: "/rooms/r1/start" calls fn
  // with "r1", while "/rooms/start" yields an empty id and a 400.
  auto room_or_missing = [&](std::string_view suffix, auto&& fn) -> HttpResponse {
    std::string id = room_of(suffix);
    if (id.empty()) return error_env(400, "Missing room_id");
    return fn(id);
  };
  auto pk_or_missing = [&](std::string_view suffix, auto&& fn) -> HttpResponse {
    std::string id = between(p, "/pk/", suffix);
    if (id.empty()) return error_env(400, "Missing pk_id");
    return fn(id);
  };
  const bool rooms_sub = starts(p, "/rooms/");

  if (get && p == "/rooms") return list_rooms(c, req);
  if (get && p == "/stats") return stats(c);
  // The robot rows come before these (robot_route).
  if (get && (rooms_sub || starts(p, "/room/")) &&
      !has_any(p, {"/start", "/end", "/pause", "/resume", "/close", "/regenerate-key", "/warn", "/gifts", "/events",
                   "/timeline", "/users", "/linkmic", "/pk", "/rankings"}))
    return room_detail(c, req, p);
  if (post && rooms_sub && ends(p, "/start")) return room_or_missing("/start", [&](auto& id) { return start_live(c, req, id); });
  // Link mic paths that finish in /end are left out here so that they reach h_link_mic at the
  // bottom.
  if (post && rooms_sub && ends(p, "/end") && !has(p, "/linkmic/"))
    return room_or_missing("/end", [&](auto& id) { return end_live(c, id); });
  if (post && p == "/rooms") return create_room(c, req);
  if (post && rooms_sub && ends(p, "/pause"))
    return room_or_missing("/pause", [&](auto& id) { return set_status(c, id, LiveRoomStatus::Paused); });
  if (post && rooms_sub && ends(p, "/resume"))
    return room_or_missing("/resume", [&](auto& id) { return set_status(c, id, LiveRoomStatus::Living); });
  if (post && rooms_sub && ends(p, "/close")) return room_or_missing("/close", [&](auto& id) { return delete_room(c, id); });
  // substr(7) drops "/rooms/" and takes everything after it as the room id.
  if (put && rooms_sub && !has_any(p, {"/start", "/end", "/pause", "/resume", "/close"}))
    return update_room(c, req, std::string(p.substr(7)));
  if (post && rooms_sub && ends(p, "/regenerate-key"))
    return room_or_missing("/regenerate-key", [&](auto& id) { return regenerate_key(c, id); });
  if (post && rooms_sub && ends(p, "/warn"))
    return room_or_missing("/warn", [&](auto& id) {
      if (!c.ext->get_live_room(id)) return error_env(404, "Room not found");
      return ok_value(ordered_json("Warning sent"));
    });
  if (del && rooms_sub) return delete_room(c, std::string(p.substr(7)));
  if (post && p == "/upload") return h_upload(c, req, false);
  if (get && p == "/gifts/all") return h_list_all_gifts(c, req);
  if (post && p == "/gifts/admin") return h_create_gift(c, req);
  if (post && p == "/gifts/upload") return h_upload(c, req, true);
  if (get && p == "/gifts") return h_list_gifts(c, req);
  // The prefix "/gifts/admin/" is 13 characters long; the rest is the gift id.
  if (put && starts(p, "/gifts/admin/")) return h_update_gift(c, req, std::string(p.substr(13)));
  if (del && starts(p, "/gifts/admin/")) return h_delete_gift(c, req, std::string(p.substr(13)));
  // Rankings live under the singular /room/ prefix. The detail row above accepts that prefix too
  // and lets this path through only because "/rankings" is in its word list.
  if (get && starts(p, "/room/") && ends(p, "/rankings")) return h_room_rankings(c, req, p);
  if (get && p == "/gifts/history") {
    ordered_json d;
    d["records"] = ordered_json::array();
    d["total"] = 0;
    return ok_value(std::move(d));
  }
  if (get && p == "/gifts/rankings") {
    ordered_json d;
    d["rankings"] = ordered_json::array();
    d["room_id"] = "";
    return ok_value(std::move(d));
  }
  if (get && rooms_sub && ends(p, "/gifts")) return h_room_gift_history(c, req, p);
  if (post && p == "/gifts/send") return h_send_gift(c, req);
  if (get && rooms_sub && ends(p, "/events")) return room_or_missing("/events", [&](auto& id) { return room_events(c, req, id); });
  if (get && rooms_sub && ends(p, "/users")) return room_or_missing("/users", [&](auto& id) { return room_users(c, id); });
  if (get && rooms_sub && ends(p, "/timeline"))
    return room_or_missing("/timeline", [&](auto&) { return ok_value(json{{"timeline", json::array()}}); });
  if (post && rooms_sub && ends(p, "/pk/invite"))
    return room_or_missing("/pk/invite", [&](auto& id) { return h_pk_invite(c, req, id); });
  if (get && rooms_sub && ends(p, "/pk/status"))
    return room_or_missing("/pk/status", [&](auto& id) { return h_pk_status(c, req, id); });
  if (post && rooms_sub && ends(p, "/pk/score"))
    return room_or_missing("/pk/score", [&](auto& id) { return h_pk_score(c, req, id); });
  if (get && rooms_sub && ends(p, "/pk/history"))
    return room_or_missing("/pk/history", [&](auto& id) { return h_pk_history(c, req, id); });
  // These paths begin with the match's own id, unlike the /rooms/{id}/pk/ rows above, which begin
  // with the room's.
  if (post && starts(p, "/pk/") && ends(p, "/accept")) return pk_or_missing("/accept", [&](auto& id) { return h_pk_accept(c, req, id); });
  if (post && starts(p, "/pk/") && ends(p, "/reject")) return pk_or_missing("/reject", [&](auto& id) { return h_pk_reject(c, req, id); });
  if (post && starts(p, "/pk/") && ends(p, "/end")) return pk_or_missing("/end", [&](auto& id) { return h_pk_end(c, req, id); });
  // h_link_mic returns an empty optional for a path it does not handle, which then falls through
  // to the 404.
  if (rooms_sub)
    if (auto r = h_link_mic(c, req, p)) return std::move(*r);
  return error_env(404, "Not Found");
}

}  // namespace

// ---- reply forms

ordered_json ordered(const json& j) { return ordered_json::parse(dump_text(j)); }

HttpResponse reply_json(HttpResponse base, const ordered_json& body) {
  std::string text;
  // A failure while writing the body becomes a plain-text 500, so the exception does not escape to
  // the caller. That reply can't use the JSON envelope, which would come back through this
  // function.
  try {
    text = dump_text(body);
  } catch (const std::exception& e) {
    http_log.error("JSON response serialization failed: {}", e.what());
    return HttpResponse::internal_server_error().with_text("JSON serialization failed");
  }
  base.with_header("Content-Type", "application/json");
  return std::move(base).with_body(ostrivel::sdk::Bytes(std::move(text)));
}

HttpResponse envelope(HttpResponse base, std::int64_t code, std::string_view message, ordered_json data) {
  ordered_json o;
  o["code"] = code;
  o["message"] = message;
  o["data"] = std::move(data);
  return reply_json(std::move(base), o);
}

HttpResponse ok_value(ordered_json data) { return envelope(HttpResponse::ok(), 0, "success", std::move(data)); }
// Overload for plain json, which has to be converted to ordered_json first.
HttpResponse ok_value(const json& data) { return ok_value(ordered(data)); }
HttpResponse ok_plain() { return envelope(HttpResponse::ok(), 0, "success", nullptr); }

// The HTTP status is repeated as the envelope's code, while success uses 0: a missing room gives
// status 404 with code 404 and data null.
HttpResponse error_env(std::uint16_t status, std::string_view message) {
  HttpResponse base{status, std::string(ostrivel::sdk::http::reason_phrase(status))};
  return envelope(std::move(base), status, message, nullptr);
}

HttpResponse text_reply(std::uint16_t status, std::string_view text) {
  HttpResponse base{status, std::string(ostrivel::sdk::http::reason_phrase(status))};
  return std::move(base).with_text(text);
}

// Objects are searched by name and arrays by position. nullptr means the field is absent, which
// differs from a field present as JSON null. The pointer leads into this record's value, so it
// must not outlive the record.
const json* BodyRecord::get(std::size_t i, std::string_view name) const {
  if (value.is_object()) {
    auto it = value.find(std::string(name));
    return it == value.end() ? nullptr : &*it;
  }
  return i < value.size() ? &value[i] : nullptr;
}

ostrivel::Result<BodyRecord, HttpResponse> read_record(const HttpRequest& req, std::string_view struct_name,
                                                       std::size_t fields) {
  ostrivel::sdk::http::JsonReadOptions o;
  o.duplicates = ostrivel::sdk::http::DuplicateKeys::TopLevel;
  auto v = ostrivel::sdk::http::read_json_body(req, o);
  if (!v) return ostrivel::Err(std::move(v).error());
  BodyRecord b{std::move(v).value(), req.body_text().value_or("")};
  // Array bodies must match the field count exactly, since positions carry the meaning; three
  // values for CreateRoomRequest give "invalid length 3, expected struct CreateRoomRequest with 5
  // elements". Passing 0 for fields turns the check off.
  if (b.value.is_array() && fields != 0 && b.value.size() != fields)
    return ostrivel::Err(invalid_json(b, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                     b.value.size(), struct_name, fields)));
  if (!b.value.is_object() && !b.value.is_array())
    return ostrivel::Err(invalid_json(b, fmt::format("invalid type, expected struct {}", struct_name)));
  return b;
}

HttpResponse invalid_json(const BodyRecord& b, std::string_view what) {
  // The reported position is the end of the body without trailing whitespace, not the place of the
  // offending field.
  std::string_view t = b.text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  return text_reply(400, fmt::format("Invalid JSON: {} at {}", what, ostrivel::sdk::http::json_position(t, t.size())));
}

// An empty return means success and a filled one is the reply to send, hence the callers' "if
// (auto e = ...) return *e" pattern. JSON null counts as a wrong type here.
std::optional<HttpResponse> need_text(const BodyRecord& b, std::size_t i, std::string_view name, std::string& out) {
  const json* v = b.get(i, name);
  if (!v) return invalid_json(b, fmt::format("missing field `{}`", name));
  if (!v->is_string()) return invalid_json(b, fmt::format("invalid type for field `{}`, expected a string", name));
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<HttpResponse> opt_text(const BodyRecord& b, std::size_t i, std::string_view name,
                                     std::optional<std::string>& out, bool null_ok) {
  const json* v = b.get(i, name);
  // An absent field, or a null when null_ok is set, leaves out as it was, so the caller's empty
  // optional means "not given".
  if (!v || (null_ok && v->is_null())) return std::nullopt;
  if (!v->is_string()) return invalid_json(b, fmt::format("invalid type for field `{}`, expected a string", name));
  out = v->get<std::string>();
  return std::nullopt;
}

// Checks lengths only; the caller has already matched both ends. The size test stops the
// subtraction from wrapping when prefix and suffix overlap, as in "/rooms/start", whose 12
// characters are fewer than 7 plus 6.
std::string between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (path.size() < prefix.size() + suffix.size()) return {};
  return std::string(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

std::uint64_t query_u64(const HttpRequest& req, std::string_view name, std::uint64_t fallback) {
  auto v = req.query_param(name);
  if (!v) return fallback;
  // A value that does not parse counts as missing, so a malformed page number gives the default
  // page and not an error.
  return parse_u64(*v).value_or(fallback);
}

// Context and request are taken by value, so the coroutine frame owns them across each co_await,
// and the views into them stay valid.
boost::asio::awaitable<HttpResponse> route_live_request(std::shared_ptr<LiveHttpContext> ctx, HttpRequest req) {
  std::string_view p = req.path;
  while (p.size() > 1 && p.substr(0, 2) == "//") p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Slashes are tidied at both ends only: "//rooms/r1//" becomes "/rooms/r1" and an empty path
  // becomes "/", while doubled slashes in the middle stay. The guard tests and the routes below
  // compare this form, so it has to be built before them.
  std::string path = p.empty() || p.front() != '/' ? "/" + std::string(p) : std::string(p);
  // Everything but a read goes through the guard; so does the listing of server directories.
  if (req.method != "GET" || path == "/robots/files") {
    // A filled refusal is the finished reply; an empty one lets the request continue to the
    // routing at the end.
    if (auto refusal = ostrivel::sdk::http::refuse_act(ctx->guard.get(), req)) co_return std::move(*refusal);
  } else if (path == "/robots" || path.starts_with("/robots/")) {
    // The robots' rows are configuration (their sources): the login when it is on, and only a
    // configured origin's page reads them.
    if (auto refusal = ostrivel::sdk::http::refuse_read(ctx->guard.get(), req)) co_return std::move(*refusal);
    auto op = robot_route(*ctx, req, path);
    auto robots = co_await std::move(op);
    // An empty result means robot_route has no such row, so the ordinary routes answer. Either way
    // the reply gets the guarded CORS headers below.
    HttpResponse reply = robots ? std::move(*robots) : dispatch_route(*ctx, req, path);
    ostrivel::sdk::http::apply_guarded_cors(ctx->guard.get(), req, reply);
    co_return reply;
  }
  // Non-GET requests that passed the guard and the remaining reads arrive here. The robot rows are
  // asked first because the room detail row in dispatch_route would otherwise accept many paths
  // under /rooms/.
  if (auto r = co_await robot_route(*ctx, req, path)) co_return std::move(*r);
  co_return dispatch_route(*ctx, req, path);
}

}  // namespace plugin_live
