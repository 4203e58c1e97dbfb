// Adding upper platforms and sharing device channels with them.
#include <re2/re2.h>

#include <chrono>

#include "api/json_body.hpp"
#include "api/router.hpp"
#include "gb28181/time.hpp"
#include "sdk/http/envelope.hpp"

namespace plugin_gb28181 {

namespace http = ostrivel::sdk::http;

namespace {

HttpResponse failure(std::uint16_t status, std::string_view message) {
  return json_reply(status, http::error_envelope(status, message));
}
HttpResponse success(nlohmann::json data) { return json_reply(200, http::success_envelope(std::move(data))); }

// The whole text must match; a digit is any Unicode decimal digit.
bool full_match(std::string_view text, const char* pattern) {
  // A pattern that does not compile counts as no match, so the field is refused rather than let
  // through; Quiet keeps RE2 from logging the error.
  RE2 re(pattern, RE2::Quiet);
  return re.ok() && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The decoded fields come in the order of the layout table, so the number in each GB_SET must be
// the position of its name there: server_port is entry 4. A field inserted in the middle shifts
// the numbers after it.
Result<Platform, std::string> decode_platform(std::string_view text) {
  auto j = body::parse(text);
  if (!j) return Err(j.error());
  static const std::vector<body::Field> layout = {
      {"name"}, {"server_id"}, {"server_domain"}, {"server_ip"}, {"server_port", false}, {"local_id"},
      {"local_port", false}, {"username", false}, {"password", false}, {"protocol", false},
      {"auto_register", false}, {"register_interval", false}, {"heartbeat_interval", false}};
  auto d = body::fields(*j, text, layout, "AddPlatformRequest", 9);
  if (!d) return Err(d.error());
  Platform p;
// An absent field leaves the default of Platform in place, and the first value that does not
// convert ends the decoding with its error.
#define GB_SET(idx, expr, target)    \
  if ((*d)[idx]) {                   \
    auto r = expr;                   \
    if (!r) return Err(r.error());   \
    target = *r;                     \
  }
  GB_SET(0, body::as_string(*(*d)[0], *d), p.name)
  GB_SET(1, body::as_string(*(*d)[1], *d), p.server_id)
  GB_SET(2, body::as_string(*(*d)[2], *d), p.server_domain)
  GB_SET(3, body::as_string(*(*d)[3], *d), p.server_ip)
  GB_SET(4, body::as_unsigned(*(*d)[4], 65535, *d), p.server_port)
  GB_SET(5, body::as_string(*(*d)[5], *d), p.local_id)
  if ((*d)[6] && !(*d)[6]->is_null()) {
    // Kept out of the macro because null is accepted here as well and leaves the default. The
    // limit of 65535 lets the cast to 16 bits keep the value.
    auto r = body::as_unsigned(*(*d)[6], 65535, *d);
    if (!r) return Err(r.error());
    p.local_port = static_cast<std::uint16_t>(*r);
  }
  {
    // The possibly empty entry itself is passed, with no test before it, and the optional that
    // comes back is stored as it is.
    auto u = body::as_opt_string((*d)[7], *d);
    if (!u) return Err(u.error());
    p.username = *u;
    auto pw = body::as_opt_string((*d)[8], *d);
    if (!pw) return Err(pw.error());
    p.password = *pw;
  }
  GB_SET(9, body::as_string(*(*d)[9], *d), p.protocol)
  GB_SET(10, body::as_bool(*(*d)[10], *d), p.auto_register)
  GB_SET(11, body::as_unsigned(*(*d)[11], 0xFFFFFFFFull, *d), p.register_interval)
  GB_SET(12, body::as_unsigned(*(*d)[12], 0xFFFFFFFFull, *d), p.heartbeat_interval)
#undef GB_SET
  return p;
}

Result<PlatformChannel, std::string> decode_channel(std::string_view text) {
  auto j = body::parse(text);
  if (!j) return Err(j.error());
  static const std::vector<body::Field> layout = {{"platform_id"}, {"channel_id"}, {"device_id"}, {"channel_name", false}};
  auto d = body::fields(*j, text, layout, "AddPlatformChannelRequest", 4);
  if (!d) return Err(d.error());
  PlatformChannel c;
  // One loop fills the three required ids; the numbers are positions in the layout above.
  for (auto [i, target] : {std::pair{0, &c.platform_id}, std::pair{1, &c.channel_id}, std::pair{2, &c.device_id}}) {
    auto s = body::as_string(*(*d)[i], *d);
    if (!s) return Err(s.error());
    *target = *s;
  }
  auto name = body::as_opt_string((*d)[3], *d);
  if (!name) return Err(name.error());
  // A missing name falls back to the channel id, so this must follow the loop that fills the id.
  c.channel_name = name->value_or(c.channel_id);
  return c;
}

}  // namespace

HttpResponse add_platform(const GbApiState& state, const HttpRequest& req) {
  auto text = req.body_text();
  if (!text) return text_reply(400, "Missing request body");
  auto p = decode_platform(*text);
  if (!p) return text_reply(400, "Invalid JSON: " + p.error());
  if (p->name.empty()) return failure(400, "name is required");
  // The exact count refuses 19 or 21 digits, and the anchors refuse surrounding blanks.
  if (!full_match(p->server_id, "^\\p{Nd}{20}$")) return failure(400, "server_id must be 20 digits");
  if (!full_match(p->local_id, "^\\p{Nd}{20}$")) return failure(400, "local_id must be 20 digits");
  // Four dotted groups of one to three digits, so a host name or an IPv6 address is refused.
  if (!full_match(p->server_ip, "^(\\p{Nd}{1,3}\\.){3}\\p{Nd}{1,3}$")) return failure(400, "Invalid server_ip format");
  if (p->server_port == 0) return failure(400, "server_port must be between 1 and 65535");
  // One clock reading serves both the text in the reply and the seconds given to the manager, so
  // the two cannot disagree.
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Nothing registers with upper platforms, so a platform is only ever "created", whatever
  // auto_register asks for.
  p->status = "created";
  p->created_at = rfc3339_utc(now);
  // Filled before the platform is moved away below; the id joins last because the manager returns
  // it.
  nlohmann::json data{{"name", p->name}, {"status", p->status}, {"created_at", p->created_at}};
  data["id"] = state.platform_manager->add_platform(std::move(*p), secs);
  return success(std::move(data));
}

HttpResponse add_platform_channel(const GbApiState& state, const HttpRequest& req) {
  auto text = req.body_text();
  if (!text) return text_reply(400, "Missing request body");
  auto c = decode_channel(*text);
  if (!c) return text_reply(400, "Invalid JSON: " + c.error());
  if (c->platform_id.empty() || c->channel_id.empty() || c->device_id.empty())
    return failure(400, "platform_id, channel_id and device_id are required");
  // Looks in the registry in memory only, so a device that is merely stored in the database gets a
  // 404.
  if (!state.device_manager->get_device(c->device_id)) return failure(404, "Device not found: " + c->device_id);
  c->is_shared = true;
  c->shared_at = now_rfc3339();
  // Copies the ids before the channel is moved into the manager.
  nlohmann::json data{{"platform_id", c->platform_id}, {"channel_id", c->channel_id}, {"device_id", c->device_id}};
  auto r = state.platform_manager->add_channel(std::move(*c));
  if (!r) return failure(400, r.error().to_string());
  return success(std::move(data));
}

}  // namespace plugin_gb28181
