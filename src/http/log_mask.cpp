#include "http/log_mask.hpp"

#include "base/strings.hpp"

namespace ostrivel::http {

namespace {
bool sensitive(std::string_view raw_name) {
  const std::string n = base::to_lower(raw_name);
  static constexpr std::string_view kExact[] = {"secret", "password", "passwd", "pwd",  "token",
                                                "key",    "sign",     "signature", "auth"};
  for (auto e : kExact)
    if (n == e) return true;
  return n.find("secret") != std::string::npos || n.find("password") != std::string::npos ||
         n.find("token") != std::string::npos;
}
}  // namespace

std::string mask_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && sensitive(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace ostrivel::http
