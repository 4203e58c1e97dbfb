/*
 * Checks stream paths piece by piece and splits "path?name=value&..." text into a path and its
 * arguments; parsing does not validate the path, so a caller wanting both calls both.
 */
#include "sdk/util/stream_path.hpp"

namespace ostrivel::sdk {

bool is_valid_stream_path(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = 0;
  // The bound includes p.size() so that the empty piece after a trailing slash is seen: "a/" comes
  // round with start 2 and is refused.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view piece = p.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char ch : piece) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F || ch == '\\') return false;
    }
    start = end + 1;
  }
  return true;
}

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
    // The last of several equal names wins; "a" without "=" is stored with an empty value. Nothing
    // is percent-decoded.
    out.args.insert_or_assign(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace ostrivel::sdk
