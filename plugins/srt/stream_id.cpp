/*
 * Splits a caller's stream id into mode, path and query by its prefix and first "?", and
 * separately rewrites ids for logs.
 */
#include "srt/stream_id.hpp"


#include "sdk/util/stream_path.hpp"

namespace plugin_srt {
namespace {

bool valid_path(std::string_view p) { return ostrivel::sdk::is_valid_stream_path(p); }

}  // namespace

std::optional<SrtStreamId> parse_srt_stream_id(std::string_view s) {
  SrtStreamId id;
  if (s.substr(0, 8) == "publish:") {
    id.mode = SrtMode::Publish;
    s.remove_prefix(8);
  } else if (s.substr(0, 10) == "subscribe:") {
    s.remove_prefix(10);
  }
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  if (auto q = s.find('?'); q != std::string_view::npos) {
    // A bare trailing "?" leaves the query unset rather than an empty string.
    if (q + 1 < s.size()) id.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // Leading slashes and the query are already cut off here, so "/live/x?k=1" is judged as
  // "live/x".
  if (!valid_path(s)) return std::nullopt;
  id.path = std::string(s);
  return id;
}

std::string masked_stream_id(std::string_view id) {
  auto q = id.find('?');
  if (q == std::string_view::npos) return std::string(id);
  std::string out(id.substr(0, q + 1));
  std::string_view rest = id.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    // On the last pair amp is npos and substr takes all that remains, so "?a=1&b=2" becomes
    // "?a=***&b=***".
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    out += pair.substr(0, eq);
    if (eq != std::string_view::npos) out += "=***";
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace plugin_srt
