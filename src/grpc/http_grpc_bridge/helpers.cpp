// Query, path and body readings shared by the bridge's routes, and its error replies.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "grpc/http_grpc_bridge/bridge.hpp"
#include "sdk/http/json_reader.hpp"
#include "grpc/pb/codec.hpp"
#include "sdk/http/envelope.hpp"
#include "base/strings.hpp"

namespace ostrivel::grpc::http_grpc_bridge {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

sdk::http::HttpResponse error_reply(std::uint16_t status, const char* reason, std::string_view message) {
  nlohmann::json body = {{"code", status}, {"message", std::string(message)}};
  return sdk::http::json_response(sdk::http::HttpResponse(status, reason), body);
}

}  // namespace

BridgeOptions bridge_options_from_env() {
  BridgeOptions o;
  if (const char* v = std::getenv("OSTRIVEL_GRPC_BRIDGE_TIMEOUT_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == 0 && ms > 0) o.call_timeout = std::chrono::milliseconds(ms);
  }
  return o;
}

QueryMap parse_query_map(const std::optional<std::string>& query) {
  QueryMap map;
  if (!query) return map;
  std::string_view q = *query;
  while (true) {
    auto amp = q.find('&');
    auto pair_text = q.substr(0, amp);
    auto eq = pair_text.find('=');
    if (eq != std::string_view::npos) map.insert_or_assign(std::string(pair_text.substr(0, eq)), std::string(pair_text.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return map;
}

std::optional<std::int32_t> parse_query_int(const std::string* value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view v = *value;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 2147483648LL) return std::nullopt;
  }
  if (negative) n = -n;
  if (n > 2147483647LL || n < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

std::string decode_path_param(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return pb::is_valid_utf8(out) ? out : std::string(raw);
}

std::uint64_t parse_task_id(std::string_view raw) {
  return base::parse_decimal(raw).value_or(0);
}

nlohmann::json parse_json_body(std::string_view body) {
  auto v = sdk::http::read_json(body);
  if (!v) return nullptr;
  return std::move(v).value();
}

sdk::http::HttpResponse grpc_status_to_json_error(int code, std::string_view message) {
  switch (code) {
    case 3: return error_reply(400, "Bad Request", message);
    case 5: return error_reply(404, "Not Found", message);
    case 7: return error_reply(403, "Forbidden", message);
    case 16: return error_reply(401, "Unauthorized", message);
    default: return error_reply(500, "Internal Server Error", message);
  }
}

sdk::http::HttpResponse json_error_running_proxy() { return error_reply(409, "Conflict", "Cannot update running proxy"); }
sdk::http::HttpResponse json_error_not_found(std::string_view m) { return error_reply(404, "Not Found", m); }
sdk::http::HttpResponse json_error_bad_request(std::string_view m) { return error_reply(400, "Bad Request", m); }
sdk::http::HttpResponse json_error_internal(std::string_view m) { return error_reply(500, "Internal Server Error", m); }

}  // namespace ostrivel::grpc::http_grpc_bridge
