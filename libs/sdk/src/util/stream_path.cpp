#include "sdk/util/stream_path.hpp"

namespace ostrivel::sdk {

StreamPathArgs parse_stream_path_args(std::string_view text) {
  StreamPathArgs out;
  std::size_t q = text.find('?');
  if (q == std::string_view::npos) {
    out.path = std::string(text);
    return out;
  }
  out.path = std::string(text.substr(0, q));
  std::string_view rest = text.substr(q + 1);
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    out.args.insert_or_assign(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace ostrivel::sdk
