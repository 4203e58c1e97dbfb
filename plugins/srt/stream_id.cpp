#include "srt/stream_id.hpp"

#include <fmt/format.h>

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
    if (q + 1 < s.size()) id.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!valid_path(s)) return std::nullopt;
  id.path = std::string(s);
  return id;
}

namespace {

// A refused id is logged as the caller sent it: a line break or a terminal escape in it would let
// the caller write lines of its own into the log, so control bytes are written as \xNN.
std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
  return out;
}

}  // namespace

std::string masked_stream_id(std::string_view id) {
  auto q = id.find('?');
  if (q == std::string_view::npos) return visible(id);
  std::string out(visible(id.substr(0, q + 1)));
  std::string_view rest = id.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    out += visible(pair.substr(0, eq));
    if (eq != std::string_view::npos) out += "=***";
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace plugin_srt
