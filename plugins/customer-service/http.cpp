/*
 * Answers HTTP requests about customer service sessions: opening, listing, reading, assigning and
 * closing them, plus the counts and the daily trend. The handler built at the bottom runs cs_api,
 * which asks the guard first, then matches method and path by hand and calls the session manager.
 * Request bodies pass through read_record, and sessions go out through session_json. No state is
 * kept here between requests; it lives in the manager that the handler shares. Bad bodies and
 * unknown sessions become plain text replies, and the CORS step runs on whichever reply comes out.
 */
#include "customer_service/http.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "sdk/http/envelope.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/plugin/stopping.hpp"

namespace plugin_customer_service {
namespace {

namespace asio = boost::asio;
using ostrivel::sdk::http::HttpRequest;
using ostrivel::sdk::http::HttpResponse;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

HttpResponse text_reply(HttpResponse r, std::string_view text) { return std::move(r).with_text(text); }
HttpResponse not_found(std::string_view text) { return text_reply(HttpResponse::not_found(), text); }
HttpResponse bad_request(std::string_view text) { return text_reply(HttpResponse::bad_request(), text); }

// Writes the value in its own type first, so an ordered object keeps the key order it was built
// in. Only if that throws is it converted to plain json, whose keys are sorted, and handed to the
// sdk's writer.
template <typename J>
HttpResponse json_reply(const J& value) {
  try {
    auto text = ostrivel::sdk::http::json_text(value);
    return HttpResponse::ok()
        .with_header("Content-Type", "application/json")
        .with_body(ostrivel::sdk::Bytes::copy_from(text));
  } catch (const std::exception&) {
    // What cannot be written at all: the sdk's writer logs and answers the 500.
    return ostrivel::sdk::http::json_response(HttpResponse::ok(), json(value));
  }
}

std::string_view kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "string";
  }
}

// A body read as one JSON object with the named string members; `required` marks those that
// must be there, the others may be null. Unknown members are skipped.
struct FieldRule {
  std::string_view name;
  bool required;
};

// Returns nullopt on success and the error text on failure, so a caller that gets a value has a
// bad request. `out` is filled by position: slot i belongs to the i-th rule, whatever order the
// body uses, and an optional member that is absent or null leaves its slot empty. After a success
// the slots of required fields hold a string and can be dereferenced unchecked.
std::optional<std::string> read_record(const HttpRequest& req, std::string_view record,
                                       std::initializer_list<FieldRule> fields,
                                       std::vector<std::optional<std::string>>& out) {
  const std::string_view text = req.body.view();
  // Trailing whitespace is left out so that errors about the whole body point just past its last
  // real character: for `{}` followed by two newlines, end goes from 4 to 2. A body of nothing but
  // whitespace reaches 0 and is answered before the reader runs.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  const std::string at_end = ostrivel::sdk::http::json_position(text, end);
  if (end == 0) return fmt::format("EOF while parsing a value at {}", at_end);
  ostrivel::sdk::http::JsonReadOptions opts;
  opts.duplicates = ostrivel::sdk::http::DuplicateKeys::TopLevel;
  auto parsed = ostrivel::sdk::http::read_json(text, opts);
  if (!parsed) {
    const auto& e = parsed.error();
    // A syntax error is reported at its own offset, the other kinds at the end of the body.
    if (e.kind == ostrivel::sdk::http::JsonReadError::Kind::Syntax)
      return fmt::format("{} at {}", e.text, ostrivel::sdk::http::json_position(text, e.offset));
    return fmt::format("{} at {}", e.text, at_end);
  }
  const json& v = parsed.value();
  if (!v.is_object()) return fmt::format("invalid type: {}, expected struct {} at {}", kind_of(v), record, at_end);
  out.assign(fields.size(), std::nullopt);
  std::size_t i = 0;
  for (const auto& f : fields) {
    auto it = v.find(std::string(f.name));
    // A required member that is null does not count as missing: it fails this test, goes on to the
    // string check and is reported as `invalid type: null`.
    if (it == v.end() || (it->is_null() && !f.required)) {
      if (f.required) return fmt::format("missing field `{}` at {}", f.name, at_end);
    } else if (!it->is_string()) {
      return fmt::format("invalid type: {}, expected a string for `{}` at {}", kind_of(*it), f.name, at_end);
    } else {
      out[i] = it->get<std::string>();
    }
    // Must run for skipped fields too, or later values would land in the wrong slot.
    ++i;
  }
  return std::nullopt;
}

// Accepts the whole text or nothing: `+7` gives 7, while `7x`, `-1`, a lone `+` and 4294967296
// (one past the maximum) give nullopt. The plus is removed by hand because from_chars does not
// take one.
std::optional<std::uint32_t> parse_u32(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// The reference parameters stay valid across a suspension because cs_api awaits this coroutine
// while its own frame holds the request and the manager.
asio::awaitable<HttpResponse> create(CsSessionManager& m, const HttpRequest& req) {
  // The stop flushes the sessions' writes once: a session made after it would never be stored.
  if (ostrivel::sdk::server_stopping())
    co_return HttpResponse::service_unavailable().with_text(std::string(ostrivel::sdk::kServerStoppingText));
  std::vector<std::optional<std::string>> f;
  if (auto e = read_record(req, "CreateRequest",
                           {{"title", false}, {"customer_id", true}, {"customer_name", true}, {"session_id", false}}, f))
    co_return bad_request(fmt::format("Invalid request: {}", *e));
  // The stored id can differ from the one sent: `cs-42` becomes `customer_service_42`, and an
  // absent one is generated. The other routes use the id in the path as it is, so a client has to
  // go on with the id from this reply.
  const std::string id = normalize_session_id(f[3].value_or(""));
  // The default title replaces an absent or null one; an empty string that was sent is kept.
  const std::string title = f[0] ? *f[0] : fmt::format("客服会话 {}", id);
  auto made = m.create(id, title, *f[1], *f[2]);
  if (!made) co_return HttpResponse::service_unavailable().with_text(std::string(ostrivel::sdk::kServerStoppingText));
  co_return json_reply(session_json(*made));
}

asio::awaitable<HttpResponse> assign(CsSessionManager& m, const HttpRequest& req, std::string_view path) {
  static constexpr std::string_view kHead = "/sessions/", kTail = "/assign";
  // `/sessions/assign` matches both the head and the tail by sharing a slash, but has 16
  // characters where the two need 17. Without this test the length below would wrap around and
  // `assign` would be taken for an id. `/sessions/42/assign` has 19, which leaves 2 for `42`.
  if (path.size() < kHead.size() + kTail.size())
    co_return bad_request("Missing session_id");
  const std::string id(path.substr(kHead.size(), path.size() - kHead.size() - kTail.size()));
  if (id.empty()) co_return bad_request("Missing session_id");
  std::vector<std::optional<std::string>> f;
  if (auto e = read_record(req, "AssignRequest", {{"agent_id", true}, {"agent_name", true}}, f))
    co_return bad_request(fmt::format("Invalid request: {}", *e));
  auto s = m.assign_agent(id, *f[0], *f[1]);
  if (!s) co_return not_found("Session not found");
  co_return json_reply(session_json(*s));
}

}  // namespace

// Keys are written in the order of the assignments, and the optional members appear as null rather
// than being left out, so a client finds the same ten keys for a session in any state.
ojson session_json(const CsSession& s) {
  auto opt = [](const auto& v) -> ojson { return v ? ojson(*v) : ojson(nullptr); };
  auto opt_time = [](const std::optional<CsTime>& t) -> ojson { return t ? ojson(format_time_z(*t)) : ojson(nullptr); };
  ojson o = ojson::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["customer_id"] = s.customer_id;
  o["customer_name"] = s.customer_name;
  o["agent_id"] = opt(s.agent_id);
  o["agent_name"] = opt(s.agent_name);
  o["status"] = std::string(to_string(s.status));
  o["created_at"] = format_time_z(s.created_at);
  o["started_at"] = opt_time(s.started_at);
  o["ended_at"] = opt_time(s.ended_at);
  return o;
}

// Gives a number of days from 1 to 90, with 7 when there is no usable value: `days=0` gives 1,
// `days=500` gives 90 and `days=x` gives 7. The text is compared as sent, without percent
// decoding.
std::uint32_t trend_days(const std::optional<std::string>& query) {
  std::uint32_t days = 7;
  if (query) {
    std::string_view q = *query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos || item.substr(0, eq) != "days") continue;
      if (auto n = parse_u32(item.substr(eq + 1))) days = *n;
      // The first `days` item decides, even if it cannot be parsed: `days=x&days=3` still gives 7.
      break;
    }
  }
  if (days == 0) return 1;
  return days > 90 ? 90 : days;
}

asio::awaitable<HttpResponse> cs_api(std::shared_ptr<CsSessionManager> manager,
                                     const ostrivel::sdk::http::AccessGuard* guard, HttpRequest req) {
  auto& m = *manager;
  const std::string_view method = req.method, path = req.path;
  constexpr std::string_view kHead = "/sessions/";
  // This condition and `rows` below repeat the routes further down. A new route that changes or
  // shows sessions has to be added here as well, or it is served without asking the guard.
  const bool acting = (method == "POST" && (path == "/sessions" || (path.starts_with(kHead) && path.ends_with("/assign")))) ||
                      (method == "DELETE" && path.starts_with(kHead));
  if (acting)
    if (auto refusal = ostrivel::sdk::http::refuse_act(guard, req)) co_return std::move(*refusal);
  // The session rows name the customers and agents: the login when it is on.
  const bool rows = method == "GET" && (path == "/sessions" || (path.starts_with(kHead) && !path.ends_with("/assign")));
  if (rows)
    if (auto refusal = ostrivel::sdk::http::refuse_read(guard, req)) co_return std::move(*refusal);

  if (method == "GET" && path == "/sessions") {
    // Turning each row into plain json sorts its keys, so the list shows them alphabetically while
    // a single session keeps the order of session_json.
    json list = json::array();
    for (const auto& s : m.list()) list.push_back(json(session_json(s)));
    // Has to be read before the list is moved into the reply.
    const auto total = list.size();
    co_return json_reply(json{{"sessions", std::move(list)}, {"total", total}});
  }
  if (method == "POST" && path == "/sessions") co_return co_await create(m, req);
  if (method == "GET" && path.starts_with(kHead) && !path.ends_with("/assign")) {
    const std::string id(path.substr(kHead.size()));
    if (id.empty()) co_return bad_request("Missing session_id");
    auto s = m.get(id);
    if (!s) co_return not_found("Session not found");
    co_return json_reply(session_json(*s));
  }
  if (method == "POST" && path.starts_with(kHead) && path.ends_with("/assign")) co_return co_await assign(m, req, path);
  if (method == "DELETE" && path.starts_with(kHead)) {
    const std::string id(path.substr(kHead.size()));
    if (id.empty()) co_return bad_request("Missing session_id");
    auto s = m.close(id);
    if (!s) co_return not_found("Session not found");
    co_return json_reply(session_json(*s));
  }
  if (method == "GET" && path == "/stats") {
    const auto st = m.stats();
    ojson o = ojson::object();
    o["total_sessions"] = st.total_sessions;
    o["active_sessions"] = st.active_sessions;
    o["waiting_sessions"] = st.waiting_sessions;
    co_return json_reply(o);
  }
  if (method == "GET" && path == "/stats/trend") {
    const auto days = trend_days(req.query);
    auto entries = co_await m.daily_trend(days);
    json trend = json::array();
    for (auto& e : entries) trend.push_back(json{{"date", std::move(e.date)}, {"sessions", e.sessions}});
    // `days` is the clamped number, so the client sees the window that was really used.
    co_return json_reply(json{{"days", days}, {"trend", std::move(trend)}});
  }
  co_return not_found("Not Found");
}

std::shared_ptr<ostrivel::sdk::http::PluginHttpHandler> make_cs_handler(
    std::shared_ptr<CsSessionManager> manager, std::shared_ptr<const ostrivel::sdk::http::AccessGuard> guard) {
  return ostrivel::sdk::http::make_http_handler(
      [manager = std::move(manager), guard = std::move(guard)](HttpRequest req) -> asio::awaitable<HttpResponse> {
        // These copies live in the coroutine's own frame. The captures belong to the lambda
        // object, which the frame does not keep alive while it is suspended, and cs_api gets the
        // guard only as a raw pointer.
        auto keep = manager;
        auto g = guard;
        // The request is moved into cs_api, but the CORS step still needs it afterwards.
        HttpRequest asked = req;
        auto reply = co_await cs_api(std::move(keep), g.get(), std::move(req));
        ostrivel::sdk::http::apply_guarded_cors(g.get(), asked, reply);
        co_return reply;
      });
}

}  // namespace plugin_customer_service
