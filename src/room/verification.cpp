// Joins checked by the verification service, and private-room passwords.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/async/cancellation.hpp"
#include "base/log.hpp"
#include "http_client/client.hpp"
#include "room/service.hpp"
#include "sdk/http/json_reader.hpp"
#include "sdk/util/mask.hpp"

namespace ostrivel::room {
namespace {
const Logger log{"ostrivel::room"};
namespace asio = boost::asio;
using json = nlohmann::json;

// A user or room id in the verification query: what is not unreserved is percent-encoded.
std::string query_encode(std::string_view s) {
  return boost::urls::encode(boost::urls::string_view(s.data(), s.size()), boost::urls::unreserved_chars);
}
}  // namespace

Result<VerifyResult, std::string> read_verify_reply(std::string_view body) {
  sdk::http::JsonReadOptions options;
  options.max_bytes = 64 * 1024;
  options.duplicates = sdk::http::DuplicateKeys::TopLevel;
  auto read = sdk::http::read_json(body, options);
  if (!read) return Err(read.error().text);
  const json& j = read.value();
  if (!j.is_object()) return Err(fmt::format("invalid type: {}, expected struct VerifyResponse", j.type_name()));
  auto valid = j.find("valid");
  if (valid == j.end()) return Err(std::string("missing field `valid`"));
  if (!valid->is_boolean()) return Err(fmt::format("invalid type: {}, expected a boolean", valid->type_name()));
  // The optional members: absent or null is "not set"; any other kind refuses the reply.
  auto text = [&](const char* name) -> Result<std::optional<std::string>, std::string> {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return Err(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), name));
    return std::optional<std::string>(it->get<std::string>());
  };
  auto name = text("user_name");
  if (!name) return Err(name.error());
  auto role = text("role");
  if (!role) return Err(role.error());
  auto error = text("error");
  if (!error) return Err(error.error());
  VerifyResult out;
  out.valid = valid->get<bool>();
  if (out.valid) {
    out.user_name = name.value();
    if (role.value()) out.role = role_from_text(*role.value());
  } else {
    out.error = error.value();
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret worth hiding; the content is compared without an early exit.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

asio::awaitable<VerifyOutcome> RoomService::verify(std::string user_id, std::string token, std::string room_id,
                                                   std::optional<std::string> password) {
  const auto& v = settings_.verifier;
  if (!v.url || !http_) co_return VerifyResult{true, std::nullopt, std::nullopt, std::nullopt};
  log.info("Verifying user {} for room {} via {}", user_id, room_id, sdk::mask_url_secrets(*v.url));
  http_client::OutgoingRequest req;
  std::string method = v.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  req.method = method == "GET" ? "GET" : "POST";
  for (const auto& [k, val] : v.headers) req.headers.emplace_back(k, val);
  if (req.method == "GET") {
    // The token stays out of the URL: URLs end up in access logs.
    log.warn("GET method used for verification - token and password are excluded from URL for security");
    req.url = *v.url + (v.url->find('?') == std::string::npos ? "?" : "&") + "user_id=" + query_encode(user_id) +
              "&room_id=" + query_encode(room_id);
  } else {
    req.url = *v.url;
    json body = json::object();
    std::string text = "{\"user_id\":" + json(user_id).dump() + ",\"token\":" + json(token).dump() +
                       ",\"room_id\":" + json(room_id).dump();
    if (password) text += ",\"password\":" + json(*password).dump();
    text += "}";
    req.body = std::move(text);
    req.has_body = true;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.options.timeout = v.timeout;
  req.options.connect_timeout = v.connect_timeout;
  req.options.max_body_bytes = 64 * 1024;
  // The request carries the user's token, the room password and the configured headers: it goes
  // to the configured service only, and a redirect is its answer, not a place to send them.
  req.options.follow_redirects = false;
  auto op = http_->send(std::move(req), async::CancellationToken{});
  auto r = co_await std::move(op);
  if (!r) {
    const auto& e = r.error();
    if (e.find("Timeout") != std::string::npos || e.find("timed out") != std::string::npos)
      co_return Err(std::string("Timeout"));
    co_return Err(fmt::format("NetworkError({})", json(e).dump()));
  }
  const auto& res = r.value();
  if (res.status < 200 || res.status > 299) co_return Err(fmt::format("HttpError({})", res.status));
  auto parsed = read_verify_reply(res.body);
  if (!parsed) co_return Err(fmt::format("ParseError({})", json(parsed.error()).dump()));
  VerifyResult out = std::move(parsed).value();
  if (out.valid)
    log.info("User {} verified successfully for room {}, role: {}", user_id, room_id,
             out.role ? fmt::format("Some({})", role_log(*out.role)) : std::string("None"));
  else
    log.warn("User {} verification failed for room {}: {}", user_id, room_id,
             out.error ? fmt::format("Some({})", json(*out.error).dump()) : std::string("None"));
  co_return out;
}

std::optional<bool> RoomService::check_private_password(const std::string& room_id,
                                                        const std::optional<std::string>& pw) const {
  auto it = settings_.private_rooms.find(room_id);
  if (it == settings_.private_rooms.end()) return std::nullopt;
  return pw && constant_time_equal(*pw, it->second);
}

}  // namespace ostrivel::room
