/*
 * Serves the HTTP interface for listing, adding and lifting room bans and chat mutes. A request is
 * matched against the route table, passed through the guard for reading or acting, and handed to a
 * coroutine that works on the database repository. Changes go to the database first and to the
 * live room, if there is one, only after that succeeded, so a failed write leaves the room as it
 * was. Replies share one JSON envelope, and CORS headers are added last, to refusals as well.
 */
#include "room/moderation_api.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/body.hpp"
#include "base/log.hpp"
#include "db/repos/room_moderation.hpp"
#include "sdk/http/envelope.hpp"
#include "sdk/http/json_reader.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room::moderation_api"};
namespace asio = boost::asio;
using sdk::http::HttpRequest;
using sdk::http::HttpResponse;
using ojson = nlohmann::ordered_json;

// The names must match the keys that ban() reads: text_or_empty turns a misspelt key into empty
// text instead of an error.
const api::BodyShape kBanShape{"BanUserRequest",
                             {{"room_id", api::FieldKind::String, true, false},
                              {"user_id", api::FieldKind::String, true, false},
                              {"user_name", api::FieldKind::String, false, false},
                              {"reason", api::FieldKind::String, false, false},
                              {"banned_by", api::FieldKind::String, false, false}}};
// As duration_secs is declared U32 here, mute() reads it as a 32-bit number without a check of its
// own.
const api::BodyShape kMuteShape{"MuteUserRequest",
                              {{"room_id", api::FieldKind::String, true, false},
                               {"user_id", api::FieldKind::String, true, false},
                               {"user_name", api::FieldKind::String, false, false},
                               {"reason", api::FieldKind::String, false, false},
                               {"muted_by", api::FieldKind::String, false, false},
                               {"duration_secs", api::FieldKind::U32, false, false}}};

// Knows the statuses 200, 400 and 404; any other is sent as 500, even though the body would still
// carry the number given. A new status needs its own branch here.
HttpResponse reply(std::uint16_t status, const ojson& body) {
  HttpResponse r = status == 200   ? HttpResponse::ok()
                   : status == 400 ? HttpResponse::bad_request()
                   : status == 404 ? HttpResponse::not_found()
                                   : HttpResponse::internal_server_error();
  std::string text;
  // Serialization can throw, for instance on text that isn't valid UTF-8. The fixed text then
  // replaces the body, so the client still receives JSON with a matching status.
  try {
    text = sdk::http::json_text(body);
  } catch (const std::exception& e) {
    log.error("JSON response serialization failed: {}", e.what());
    r = HttpResponse::internal_server_error();
    text = R"({"code":500,"message":"JSON serialization failed"})";
  }
  r.with_header("Content-Type", "application/json");
  r.body = sdk::Bytes(text);
  return r;
}
// The code in the body is 0 on success, not 200; failure repeats the HTTP status there.
HttpResponse success(ojson data) { return reply(200, ojson{{"code", 0}, {"message", "success"}, {"data", std::move(data)}}); }
HttpResponse failure(std::uint16_t status, std::string message) {
  return reply(status, ojson{{"code", status}, {"message", std::move(message)}});
}

// Reads the whole text or nothing: "12" and "+12" give 12, while "", "12a" and a number beyond 64
// bits give nullopt. The plus sign is removed by hand because from_chars doesn't accept one.
std::optional<std::int64_t> read_i64(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// get throws if the value isn't a string, so this is only for bodies that body_of has held to
// their shape.
std::string text_or_empty(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : it->get<std::string>();
}

// The room id and user id of "/bans/{room}/{user}", both non-empty.
std::optional<std::pair<std::string, std::string>> pair_of(std::string_view rest) {
  // Expects exactly one slash with text on both sides: "r1/u1" is split, while "r1", "/u1" and
  // "r1/u1/x" are refused.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto room = rest.substr(0, slash), user = rest.substr(slash + 1);
  if (room.empty() || user.empty() || user.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(room), std::string(user)};
}

ojson opt_time(const std::optional<db::UtcTime>& t) { return t ? ojson(db::timestamp_z(*t)) : ojson(nullptr); }

class ModerationApi final : public sdk::http::PluginHttpHandler {
 public:
  // The repository is built from d_.pool and not from d, which has been moved from by then. This
  // relies on d_ being declared before repo_, as members are initialised in that order.
  explicit ModerationApi(ModerationApiDeps d) : d_(std::move(d)), repo_(d_.pool) {}

  // The lists name users and their reasons: only a configured origin's page may read a reply.
  asio::awaitable<HttpResponse> handle(HttpRequest req) override {
    // The request is held by value in this coroutine's frame, which keeps the reference given to
    // serve valid across its suspensions.
    auto reply = co_await serve(req);
    sdk::http::apply_guarded_cors(d_.cors_guard.get(), req, reply);
    co_return reply;
  }

 private:
  asio::awaitable<HttpResponse> serve(const HttpRequest& req) {
    log.info("Moderation API request: {} {}", req.method, req.path);
    // Trailing slashes are dropped, so "/bans/" is handled as "/bans"; the path "/" itself is
    // kept.
    std::string path = req.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const ModerationRoute* route = nullptr;
    for (const auto& r : moderation_routes()) {
      if (r.method != req.method) continue;
      // A prefix route needs at least one character after its prefix. A known path with the wrong
      // method matches nothing and gets 404.
      if (r.prefix ? (path.size() > r.path.size() && path.starts_with(r.path)) : path == r.path) {
        route = &r;
        break;
      }
    }
    if (!route) co_return failure(404, "Not found");
    // Chosen by whether the route changes something, and run before a body is read or the database
    // is asked. A response from the guard is a refusal and is sent as it is.
    const auto& guard = route->acting ? d_.acting_guard : d_.reading_guard;
    if (guard)
      if (auto refused = guard(req)) co_return std::move(*refused);
    using K = ModerationRouteKind;
    switch (route->kind) {
      case K::ListBans: co_return co_await list_rows(req, true);
      case K::ListMutes: co_return co_await list_rows(req, false);
      case K::Ban: co_return co_await ban(req);
      case K::Mute: co_return co_await mute(req);
      case K::Unban:
      // The two lifting routes leave the switch because they carry their ids in the path and share
      // the code below.
      case K::Unmute: break;
    }
    // The match above ensures that the path is longer than the prefix: "/bans/r1/u1" without its
    // first 6 characters leaves "r1/u1".
    auto ids = pair_of(std::string_view(path).substr(route->path.size()));
    if (!ids) co_return failure(404, "Not found");
    co_return co_await lift(ids->first, ids->second, route->kind == K::Unban);
  }

  // Returns the body or fills refusal, never both: the caller sends refusal exactly when the
  // result is empty. The size is tested first, so an oversized body isn't parsed.
  std::optional<nlohmann::json> body_of(const HttpRequest& req, const api::BodyShape& shape, HttpResponse& refusal) {
    if (req.body.size() > sdk::http::kMaxJsonBodyBytes) {
      refusal = failure(400, fmt::format("Invalid request: body too large: {} bytes, at most {}", req.body.size(),
                                         sdk::http::kMaxJsonBodyBytes));
      return std::nullopt;
    }
    // A body that can't be had as text is passed on as empty text, which leaves the verdict to
    // read_body.
    auto text = req.body_text();
    auto r = api::read_body(text ? *text : std::string_view(), shape);
    if (auto* e = std::get_if<std::string>(&r)) {
      refusal = failure(400, "Invalid request: " + *e);
      return std::nullopt;
    }
    return std::get<nlohmann::json>(std::move(r));
  }

  // Bans and mutes share the paging and the envelope and differ in their row fields. An unreadable
  // page or page_size isn't refused; page_window falls back to its defaults.
  asio::awaitable<HttpResponse> list_rows(const HttpRequest& req, bool bans) {
    const std::string q = req.query.value_or("");
    auto room_id = moderation_query_param(q, "room_id");
    auto w = page_window(moderation_query_param(q, "page"), moderation_query_param(q, "page_size"));
    // An offset past what a 64-bit count holds finds no rows; the total is still counted.
    const std::int64_t limit = w.offset ? w.limit : 0;
    const std::int64_t offset = w.offset.value_or(0);
    if (bans) {
      auto op = repo_.list_bans(room_id, limit, offset);
      auto r = co_await std::move(op);
      if (!r) co_return failure(500, "Failed to list bans: " + r.error());
      ojson rows = ojson::array();
      for (const auto& b : r.value().rows)
        rows.push_back(ojson{{"id", b.id}, {"room_id", b.room_id}, {"user_id", b.user_id}, {"user_name", b.user_name},
                             {"reason", b.reason}, {"banned_by", b.banned_by},
                             {"created_at", db::timestamp_z(b.created_at)}, {"revoked_at", opt_time(b.revoked_at)}});
      co_return success(ojson{{"bans", std::move(rows)}, {"total", r.value().total}});
    }
    auto op = repo_.list_mutes(room_id, limit, offset);
    auto r = co_await std::move(op);
    if (!r) co_return failure(500, "Failed to list mutes: " + r.error());
    ojson rows = ojson::array();
    for (const auto& m : r.value().rows)
      rows.push_back(ojson{{"id", m.id}, {"room_id", m.room_id}, {"user_id", m.user_id}, {"user_name", m.user_name},
                           {"reason", m.reason}, {"muted_by", m.muted_by}, {"duration_secs", m.duration_secs},
                           {"expires_at", opt_time(m.expires_at)}, {"created_at", db::timestamp_z(m.created_at)},
                           {"revoked_at", opt_time(m.revoked_at)}});
    co_return success(ojson{{"mutes", std::move(rows)}, {"total", r.value().total}});
  }

  // Null when there is no room service or the room isn't live. Callers then change the database
  // alone.
  std::shared_ptr<Room> live_room(const std::string& id) const { return d_.rooms ? d_.rooms->find_room(id) : nullptr; }

  asio::awaitable<HttpResponse> ban(const HttpRequest& req) {
    HttpResponse refusal;
    auto body = body_of(req, kBanShape, refusal);
    if (!body) co_return refusal;
    const auto room_id = text_or_empty(*body, "room_id"), user_id = text_or_empty(*body, "user_id");
    auto by = text_or_empty(*body, "banned_by");
    // A missing and an empty banned_by are treated alike.
    if (by.empty()) by = "admin";
    auto op = repo_.ban_user(room_id, user_id, text_or_empty(*body, "user_name"), text_or_empty(*body, "reason"), by);
    auto r = co_await std::move(op);
    if (!r) co_return failure(500, "Failed to ban user: " + r.error());
    // The live room is told of the ban before the user is made to leave it. Whether the user was
    // present makes no difference to the reply.
    if (auto room = live_room(room_id)) {
      room->ban(user_id);
      d_.rooms->depart(room, user_id, Departure::Banned);
    }
    co_return success("User banned");
  }

  asio::awaitable<HttpResponse> mute(const HttpRequest& req) {
    HttpResponse refusal;
    auto body = body_of(req, kMuteShape, refusal);
    if (!body) co_return refusal;
    const auto room_id = text_or_empty(*body, "room_id"), user_id = text_or_empty(*body, "user_id");
    // An absent duration and an explicit 0 both mean a mute without an end: no expiry in the row
    // and none in the room.
    std::uint32_t secs = 0;
    if (auto it = body->find("duration_secs"); it != body->end()) secs = it->get<std::uint32_t>();
    std::optional<db::UtcTime> expires;
    if (secs > 0) expires = db::utc_now() + std::chrono::seconds(secs);
    auto by = text_or_empty(*body, "muted_by");
    if (by.empty()) by = "admin";
    auto op = repo_.mute_user(room_id, user_id, text_or_empty(*body, "user_name"), text_or_empty(*body, "reason"), by,
                              secs, expires);
    auto r = co_await std::move(op);
    if (!r) co_return failure(500, "Failed to mute user: " + r.error());
    if (auto room = live_room(room_id)) {
      std::optional<Clock::time_point> until;
      // The row's expiry is UTC wall time, but the room works with the service's clock, so the end
      // is worked out again. It counts from after the write, so the two can differ by the time the
      // write took.
      if (secs > 0) until = d_.rooms->now() + std::chrono::seconds(secs);
      room->chat_mute(user_id, until);
    }
    co_return success("User muted");
  }

  asio::awaitable<HttpResponse> lift(std::string room_id, std::string user_id, bool is_ban) {
    // Only a starting value, as one of the two branches below replaces it.
    Result<bool, std::string> r = Err(std::string());
    if (is_ban) r = co_await repo_.unban_user(room_id, user_id);
    else r = co_await repo_.unmute_user(room_id, user_id);
    if (!r) co_return failure(500, std::string(is_ban ? "Failed to unban user: " : "Failed to unmute user: ") + r.error());
    // False means that the query worked but found nothing to lift, hence 404 and not 500. The live
    // room is left alone in that case.
    if (!r.value()) co_return failure(404, is_ban ? "No active ban found" : "No active mute found");
    if (auto room = live_room(room_id)) {
      if (is_ban) room->unban(user_id);
      else room->chat_unmute(user_id);
    }
    co_return success(is_ban ? "User unbanned" : "User unmuted");
  }

  ModerationApiDeps d_;
  db::RoomModerationRepo repo_;
};

}  // namespace

const std::vector<ModerationRoute>& moderation_routes() {
  using K = ModerationRouteKind;
  // The two flags are prefix and acting. Exact paths must be written without a trailing slash,
  // since serve() strips it before comparing and such a route would never match.
  static const std::vector<ModerationRoute> routes = {
      {"GET", "/mutes", false, false, K::ListMutes}, {"POST", "/mutes", false, true, K::Mute},
      {"DELETE", "/mutes/", true, true, K::Unmute},  {"GET", "/bans", false, false, K::ListBans},
      {"POST", "/bans", false, true, K::Ban},        {"DELETE", "/bans/", true, true, K::Unban},
  };
  return routes;
}

// Returns the first match as it stands in the query: "page=2&page=3" gives "2", and "page=" gives
// an empty text, not nullopt. Pieces without an equals sign, or with more than one, are skipped.
std::optional<std::string> moderation_query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos && piece.substr(0, eq) == name)
      return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// Turns a page counted from 1 into an offset: page 3 with size 20 gives 40. A page that is
// missing, unreadable or below 1 counts as the first, and a negative size keeps the default limit.
// A size of 0 is accepted.
PageWindow page_window(std::optional<std::string> page, std::optional<std::string> page_size) {
  PageWindow w;
  std::int64_t p = 1;
  if (page)
    if (auto v = read_i64(*page)) p = *v;
  if (page_size)
    if (auto v = read_i64(*page_size); v && *v >= 0) w.limit = *v;
  std::int64_t offset = 0;
  // Testing p > 1 first keeps p - 1 from overflowing and offsets from going negative. If the
  // product exceeds 64 bits, the offset stays unset, which list_rows turns into a limit of 0.
  if (p > 1 && __builtin_mul_overflow(p - 1, w.limit, &offset)) return w;
  w.offset = offset;
  return w;
}

std::shared_ptr<sdk::http::PluginHttpHandler> make_moderation_api(ModerationApiDeps deps) {
  return std::make_shared<ModerationApi>(std::move(deps));
}

}  // namespace ostrivel::room
