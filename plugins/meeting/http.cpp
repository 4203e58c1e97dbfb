/*
 * Answers the meeting plugin's HTTP requests. MeetingApi passes each request to
 * meeting_api_router, which normalises the path, applies the access check and picks a handler by
 * path and method; what no branch answers ends in route_not_found. Handlers that take a body
 * decode it before they touch the shared MeetingExtension, and results go out as JSON through
 * json_reply. The reservation handlers are coroutines that purge expired reservations before they
 * look at the stored ones.
 */
#include "meeting/http.hpp"

#include "base/log.hpp"
#include "base/time/rfc3339.hpp"
#include "sdk/http/envelope.hpp"

namespace plugin_meeting {
namespace {
namespace asio = boost::asio;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using Ext = std::shared_ptr<MeetingExtension>;
const ostrivel::Logger log{"plugin_meeting"};
using ostrivel::sdk::Bytes;

// Records keep their declared key order, so they are written here rather than by the shared
// (key-sorted) writer.
HttpResponse json_reply(const ojson& v, HttpResponse base = HttpResponse::ok()) {
  std::string text;
  // A throw from the writer must not escape the handler: the prepared base reply is dropped and a
  // plain-text 500 goes out instead.
  try {
    text = ostrivel::sdk::http::json_text(v);
  } catch (const std::exception& e) {
    log.error("JSON response serialization failed: {}", e.what());
    return HttpResponse::internal_server_error().with_text("JSON serialization failed");
  }
  return std::move(base).with_header("Content-Type", "application/json").with_body(Bytes(std::move(text)));
}
HttpResponse text_reply(HttpResponse base, std::string_view text) { return std::move(base).with_text(text); }
HttpResponse bad(std::string_view text) { return text_reply(HttpResponse::bad_request(), text); }
HttpResponse not_found(std::string_view text) { return text_reply(HttpResponse::not_found(), text); }
HttpResponse invalid_body() { return bad("invalid json body"); }
HttpResponse empty_object() { return json_reply(ojson::object()); }

// The reply has the same five keys whether or not a state exists: without one, both flags are
// false and host_id is null. The user count comes from the caller because it lives in the room
// record, not in the state.
ojson room_info(const std::string& id, std::uint64_t users, const std::optional<MeetingRoomState>& st) {
  ojson o = ojson::object();
  o["id"] = id;
  o["user_count"] = users;
  o["is_locked"] = st ? st->is_locked : false;
  o["is_recording"] = st ? st->is_recording : false;
  o["host_id"] = st && st->host_id ? ojson(*st->host_id) : ojson(nullptr);
  return o;
}

// ---- rooms and controls

HttpResponse list_rooms(const Ext& ext) {
  ojson rooms = ojson::array();
  // Records and states are fetched by separate calls, so a room whose state is gone by now is
  // still listed, with room_info's defaults.
  for (const auto& r : ext->room_records()) rooms.push_back(room_info(r.room_id, r.user_ids.size(), ext->room_state(r.room_id)));
  ojson o = ojson::object();
  // The count must be taken before the move below, since a moved-from array no longer holds the
  // rows. The template and reservation lists follow the same order.
  const auto n = rooms.size();
  o["rooms"] = std::move(rooms);
  o["total"] = n;
  return json_reply(o);
}

HttpResponse create_room(const Ext& ext, const HttpRequest& req) {
  auto body = decode_create_room(req.body.view());
  if (!body) return invalid_body();
  // The trimmed id is the one created and returned, so " r1 " makes room "r1" and an id of blanks
  // alone is refused.
  auto id = trim_white(body->room_id);
  if (id.empty()) return bad("room_id is required");
  ext->create_room(id);
  // The count is 0 because the record was just replaced, but the state is read back: create_room
  // keeps an existing one, so recreating a locked room reports is_locked as true.
  return json_reply(room_info(id, 0, ext->room_state(id)));
}

// An unknown room gives an empty array, not a 404. The ids come from an unordered set, so their
// order may differ between replies.
HttpResponse room_users(const Ext& ext, const std::string& id) {
  ojson list = ojson::array();
  if (auto r = ext->room_record(id))
    for (const auto& u : r->user_ids) {
      ojson p = ojson::object();
      p["id"] = u;
      p["role"] = "participant";
      p["is_muted"] = false;
      p["is_camera_on"] = true;
      list.push_back(std::move(p));
    }
  return json_reply(list);
}

HttpResponse room_meta(const Ext& ext, const std::string& id) {
  if (auto r = ext->room_record(id)) return json_reply(room_info(id, r->user_ids.size(), ext->room_state(id)));
  nlohmann::json o{{"error", "room_not_found"}, {"room_id", id}};
  // read_rooms takes "/rooms/reservations" for a room of that name, so a caller who wanted the
  // reservation list lands here.
  if (id == "reservations")
    o["hint"] = "Reservation list is GET /meeting/api/reservations. Room metadata is GET /meeting/api/rooms/{roomId}.";
  return ostrivel::sdk::http::json_response(HttpResponse::not_found(), o);
}

// The router lets only "mute", "unmute" and "kick" through, so the last branch below means kick. A
// new operation needs its own branch here, or it would remove the user.
HttpResponse control(const Ext& ext, const HttpRequest& req, std::string_view op) {
  auto body = decode_control(req.body.view());
  if (!body) return invalid_body();
  if (auto& api = ext->room_api()) {
    if (op == "mute") api->chat_mute(body->room_id, body->user_id, std::nullopt);
    else if (op == "unmute") api->chat_unmute(body->room_id, body->user_id);
    else api->remove_user(body->room_id, body->user_id);
  }
  return empty_object();
}

HttpResponse stats(const Ext& ext) {
  std::uint64_t users = 0;
  // Both totals come from this one copy, so they agree with each other. A user present in two
  // rooms counts twice.
  auto records = ext->room_records();
  for (const auto& r : records) users += r.user_ids.size();
  ojson o = ojson::object();
  o["total_rooms"] = records.size();
  o["total_users"] = users;
  return json_reply(o);
}

// ---- templates

HttpResponse list_templates(const Ext& ext) {
  ojson list = ojson::array();
  for (const auto& t : ext->templates()) list.push_back(to_json(t));
  ojson o = ojson::object();
  const auto n = list.size();
  o["templates"] = std::move(list);
  o["total"] = n;
  return json_reply(o);
}

HttpResponse create_template(const Ext& ext, const HttpRequest& req) {
  auto body = decode_template_create(req.body.view());
  if (!body) return invalid_body();
  const auto now = format_rfc3339_utc(std::chrono::system_clock::now());
  // An empty string is stored as no value, so a blank description or password in the body equals
  // leaving it out.
  auto none_if_empty = [](const std::optional<std::string>& s) {
    return s && !s->empty() ? s : std::nullopt;
  };
  MeetingTemplate t;
  t.id = ext->next_id("tpl-");
  t.name = body->name;
  t.description = none_if_empty(body->description);
  t.max_participants = body->max_participants;
  t.default_password = none_if_empty(body->default_password);
  t.auto_record = body->auto_record;
  t.auto_lock = body->auto_lock;
  t.enabled = body->enabled;
  t.sort_order = body->sort_order;
  // Both stamps share one reading of the clock, so a new template has equal created_at and
  // updated_at.
  t.created_at = now;
  t.updated_at = now;
  ext->add_template(t);
  return json_reply(to_json(t));
}

// The lookup and the change happen inside one patch_template call, which returns the patched
// template for the reply; no value means that no template has this id.
HttpResponse update_template(const Ext& ext, const HttpRequest& req, const std::string& id) {
  auto body = decode_template_patch(req.body.view());
  if (!body) return invalid_body();
  auto t = ext->patch_template(id, *body, format_rfc3339_utc(std::chrono::system_clock::now()));
  if (!t) return not_found("Template not found");
  return json_reply(to_json(*t));
}

HttpResponse delete_template(const Ext& ext, const std::string& id) {
  if (!ext->delete_template(id)) return not_found("Template not found");
  return empty_object();
}

// ---- reservations

HttpResponse reservation_list_reply(const Ext& ext) {
  ojson list = ojson::array();
  for (const auto& r : ext->list_reservations()) list.push_back(to_json(r));
  ojson o = ojson::object();
  const auto n = list.size();
  o["reservations"] = std::move(list);
  o["total"] = n;
  return json_reply(o);
}

// Blank entries are dropped, while order and duplicates stay: [" a ", "", "a"] becomes ["a", "a"].
std::vector<std::string> trimmed_participants(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in)
    if (auto t = trim_white(p); !t.empty()) out.push_back(std::move(t));
  return out;
}

// Fills the reservation's content from a body; id and created_at stay.
void fill_reservation(MeetingReservation& r, const MeetingReservationBody& b) {
  r.room_id = trim_white(b.room_id);
  r.room_name = trim_white(b.room_name);
  r.host_user_id = trim_white(b.host_user_id);
  r.host_user_name = trim_white(b.host_user_name);
  // Copied untrimmed, because check_reservation_body parsed exactly this text.
  r.start_time = b.start_time;
  // Zero and negative durations become one minute. check_reservation_body applies the same floor
  // before its range test, so the two must change together.
  r.duration_minutes = std::max<std::int32_t>(b.duration_minutes, 1);
  r.timezone = trim_white(b.timezone);
  r.participants = trimmed_participants(b.participants);
  r.has_password = b.has_password;
  r.mute_all = b.mute_all;
  r.mute_video_all = b.mute_video_all;
}

// Returns the finished refusal, or nullopt when the body may be stored; callers run it before
// fill_reservation. The duration is tested last because it needs the parsed start. With a start of
// 2262-04-11T23:40:00Z, 7 whole minutes are left on the clock, so a duration of 7 passes and 8 is
// refused.
std::optional<HttpResponse> check_reservation_body(const MeetingReservationBody& b) {
  if (trim_white(b.room_id).empty() || trim_white(b.room_name).empty())
    return bad("room_id and room_name are required");
  std::string why;
  const auto start = ostrivel::base::parse_rfc3339(b.start_time, &why);
  if (!start) {
    // This compares the parser's exact wording. If that text changes, an out-of-range time falls
    // through to the format message below.
    if (why == "input is out of range") return bad("start_time is out of range");
    return bad("start_time must be RFC3339 format");
  }
  // The meeting's end must be an instant the clock holds, or every later comparison with it wraps.
  if (std::max<std::int64_t>(b.duration_minutes, 1) > minutes_left_on_clock(start->instant))
    return bad("duration_minutes is out of range: the meeting would end after 2262-04-11T23:47:16Z");
  return std::nullopt;
}

asio::awaitable<HttpResponse> list_reservations(Ext ext) {
  // Runs before the list is read, so that reservations already over are removed from it first.
  co_await ext->remove_expired_reservations();
  co_return reservation_list_reply(ext);
}

// req is a reference held across suspensions. That works because the router awaits this coroutine
// while the request sits in its own frame; a detached call would leave the reference dangling.
asio::awaitable<HttpResponse> create_reservation(Ext ext, const HttpRequest& req) {
  auto body = decode_reservation(req.body.view());
  if (!body) co_return invalid_body();
  co_await ext->remove_expired_reservations();
  if (auto refusal = check_reservation_body(*body)) co_return std::move(*refusal);
  MeetingReservation r;
  r.id = ext->next_id("resv-");
  fill_reservation(r, *body);
  r.created_at = format_rfc3339_utc(std::chrono::system_clock::now());
  auto saved = co_await ext->save_reservation(r);
  // The extension reports failure as a value, and its text is passed on to the client in a 400.
  if (!saved) co_return bad("failed to save reservation: " + saved.error().text);
  co_return json_reply(to_json(r));
}

// The steps run from cheap to costly: decode, purge, check the content, then look up the stored
// record. A malformed body is therefore answered before anything in the store is touched.
asio::awaitable<HttpResponse> update_reservation(Ext ext, const HttpRequest& req, std::string id) {
  auto body = decode_reservation(req.body.view());
  if (!body) co_return invalid_body();
  co_await ext->remove_expired_reservations();
  if (trim_white(id).empty()) co_return bad("reservation_id is required");
  if (auto refusal = check_reservation_body(*body)) co_return std::move(*refusal);
  auto found = ext->find_reservation(id);
  if (!found) co_return not_found("reservation not found");
  // The test uses the stored times, not those in the body, so a running meeting cannot be changed
  // by sending a later start.
  if (reservation_in_progress(*found, std::chrono::system_clock::now())) co_return bad("会议进行中，无法修改");
  // Starting from the stored record keeps id and created_at, which fill_reservation leaves alone.
  MeetingReservation r = *found;
  fill_reservation(r, *body);
  auto done = co_await ext->update_reservation(r);
  if (!done) {
    // The record was found above, but another request can remove it before the update is done;
    // that case gets the same 404 as an unknown id.
    if (done.error().not_found) co_return not_found("reservation not found");
    co_return bad("failed to update reservation: " + done.error().text);
  }
  co_return json_reply(to_json(r));
}

asio::awaitable<HttpResponse> delete_reservation(Ext ext, std::string id) {
  co_await ext->remove_expired_reservations();
  if (trim_white(id).empty()) co_return bad("reservation_id is required");
  // The record itself is needed here, not just its id, because the test for a running meeting
  // reads its times.
  auto found = ext->find_reservation(id);
  if (!found) co_return not_found("reservation not found");
  if (reservation_in_progress(*found, std::chrono::system_clock::now())) co_return bad("会议进行中，无法取消");
  auto done = co_await ext->delete_reservation(id);
  if (!done) co_return bad("failed to delete reservation: " + done.error().text);
  co_return empty_object();
}

HttpResponse route_not_found(const std::string& method, const std::string& path) {
  return ostrivel::sdk::http::json_response(
      HttpResponse::not_found(), nlohmann::json{{"error", "meeting_route_not_found"}, {"method", method}, {"path", path}});
}

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends(std::string_view s, std::string_view p) { return s.ends_with(p); }

// A GET of "/rooms", "/rooms/{id}/users", "/rooms/{id}" or "/room/{id}".
HttpResponse read_rooms(const Ext& ext, const std::string& p) {
  const std::size_t L = p.size();
  if (p == "/rooms") return list_rooms(ext);
  // "/rooms/" and "/users" take 7 + 6 = 13 characters, so "/rooms/a/users" (14) yields "a".
  // Without the length test, "/rooms/users" (12) would match both ends through its shared slash
  // and 12 - 13 would wrap; with it, that path names a room called "users".
  if (starts(p, "/rooms/") && L >= 13 && ends(p, "/users")) {
    auto id = p.substr(7, L - 7 - 6);
    if (id.empty()) return bad("Missing room_id");
    return room_users(ext, id);
  }
  // "/room/" is 6 characters and "/rooms/" 7. The rest is the id even if it contains slashes, so
  // "/rooms/a/b" asks for room "a/b".
  auto id = p.substr(starts(p, "/room/") ? 6 : 7);
  if (id.empty()) return bad("Missing room_id");
  return room_meta(ext, id);
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame across each await.
// The act check precedes all dispatch, so a refused POST to an unknown path gets the refusal, not
// a 404. A known path with an unsupported method mostly falls through to the last line.
asio::awaitable<HttpResponse> meeting_api_router(Ext ext, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard,
                                                 HttpRequest req) {
  // A reference into req, so req must not be moved from while the router still compares methods.
  const std::string& m = req.method;
  std::string p = req.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // A path made of slashes alone is empty after the loop; "/rooms//" has become "/rooms".
  if (p.empty()) p = "/";
  // Who may act is the server's one rule; reads of rooms and reservations take the read check.
  if (m == "POST" || m == "PUT" || m == "DELETE")
    if (auto refusal = ostrivel::sdk::http::refuse_act(guard.get(), req)) co_return std::move(*refusal);

  if (m == "GET" && (p == "/rooms" || starts(p, "/rooms/") || starts(p, "/room/"))) {
    // The rooms name their hosts and users: the login when it is on.
    if (auto refusal = ostrivel::sdk::http::refuse_read(guard.get(), req)) co_return std::move(*refusal);
    auto reply = read_rooms(ext, p);
    // Applied to the finished reply, so the 400 and 404 answers of read_rooms pass through it too.
    ostrivel::sdk::http::apply_guarded_cors(guard.get(), req, reply);
    co_return reply;
  }
  if (p == "/rooms") {
    if (m == "POST") co_return create_room(ext, req);
  } else {
    if (starts(p, "/rooms/")) {
      const std::string rest = p.substr(7);
      if (m == "DELETE") {
        if (rest.empty()) co_return bad("Missing room_id");
        ext->delete_room(rest);
        co_return empty_object();
      }
      // The size test keeps the subtraction from wrapping: "/rooms/lock" leaves "lock" (4) yet
      // ends in "/lock". For "r1/lock" the id is the first 7 - 5 = 2 characters. "r1/unlock" does
      // not match here, because an "n" stands before "lock".
      if (rest.size() >= 5 && ends(p, "/lock") && m == "POST") {
        ext->set_room_locked(rest.substr(0, rest.size() - 5), true);
        co_return empty_object();
      }
      if (rest.size() >= 7 && ends(p, "/unlock") && m == "POST") {
        ext->set_room_locked(rest.substr(0, rest.size() - 7), false);
        co_return empty_object();
      }
    }
  }
  if (p == "/features" && m == "GET") {
    ojson ids = ojson::array();
    for (auto& id : ext->feature_registry()->feature_ids()) ids.push_back(id);
    co_return json_reply(ids);
  }
  // "/control/" is 9 characters, so the handler receives just "mute", "kick" or "unmute".
  if ((p == "/control/mute" || p == "/control/kick" || p == "/control/unmute") && m == "POST")
    co_return control(ext, req, p.substr(9));
  if (p == "/stats" && m == "GET") co_return stats(ext);
  if (p == "/recordings" && m == "GET") {
    ojson o = ojson::object();
    o["recordings"] = ojson::array();
    o["total"] = 0;
    co_return json_reply(o);
  }
  if (starts(p, "/recordings/")) {
    const std::string rest = p.substr(12);
    const auto slash = rest.find('/');
    const bool one = slash == std::string::npos;
    // The test of one comes first because npos + 1 wraps to 0 and would search from the start. For
    // "r1/play", slash is 2 and second is "play"; a third part, as in "r1/a/play", leaves second
    // empty.
    const bool two = !one && rest.find('/', slash + 1) == std::string::npos;
    const std::string second = two ? rest.substr(slash + 1) : "";
    if ((one && m == "DELETE") || (two && (second == "play" || second == "download") && m == "GET"))
      co_return not_found("Recording not found");
  }
  if (p == "/templates") {
    if (m == "GET") co_return list_templates(ext);
    if (m == "POST") co_return create_template(ext, req);
  } else if (starts(p, "/templates/")) {
    const std::string id = p.substr(11);
    // Ids are a single path part, so "/templates/a/b" is refused here and never reaches the
    // extension.
    if (id.empty() || id.find('/') != std::string::npos) co_return not_found("Not Found");
    if (m == "DELETE") co_return delete_template(ext, id);
    if (m == "PUT") co_return update_template(ext, req, id);
  }
  if (p == "/reservations") {
    // The reservation rows name who meets when: the login when it is on.
    if (m == "GET") {
      if (auto refusal = ostrivel::sdk::http::refuse_read(guard.get(), req)) co_return std::move(*refusal);
      auto reply = co_await list_reservations(ext);
      ostrivel::sdk::http::apply_guarded_cors(guard.get(), req, reply);
      co_return reply;
    }
    if (m == "POST") co_return co_await create_reservation(ext, req);
  } else if (starts(p, "/reservations/")) {
    const std::string id = p.substr(14);
    if (id.empty() || id.find('/') != std::string::npos) co_return not_found("Not Found");
    if (m == "DELETE") co_return co_await delete_reservation(ext, id);
    if (m == "PUT") co_return co_await update_reservation(ext, req, id);
  }
  // Reports the path after its trailing slashes were stripped, which may differ from what the
  // client sent.
  co_return route_not_found(m, p);
}

namespace {
// Adapts the router to the handler interface. Each call copies both shared pointers into the
// router's frame, so the extension and the guard stay alive until that request is answered.
class MeetingApi final : public ostrivel::sdk::http::PluginHttpHandler {
 public:
  MeetingApi(Ext ext, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard)
      : ext_(std::move(ext)), guard_(std::move(guard)) {}
  asio::awaitable<HttpResponse> handle(HttpRequest request) override {
    co_return co_await meeting_api_router(ext_, guard_, std::move(request));
  }

 private:
  Ext ext_;
  std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard_;
};
}  // namespace

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_meeting_api(
    Ext ext, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard) {
  return std::make_shared<MeetingApi>(std::move(ext), std::move(guard));
}

}  // namespace plugin_meeting
