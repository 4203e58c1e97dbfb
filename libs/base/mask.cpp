#include "base/mask.hpp"

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"

namespace ostrivel::base {

namespace {
bool secret_argument(std::string_view raw_name) {
  const std::string n = base::to_lower(raw_name);
  if (n.empty()) return false;
  // Session and login tickets are credentials too: whoever reads one acts as its holder ("session",
  // "jwt", a CAS "ticket", an OAuth "code").
  static constexpr std::string_view kExact[] = {"secret",    "password", "passwd",        "pwd",        "pass",
                                                "token",     "key",      "passphrase",    "sign",       "sig",
                                                "signature", "auth",     "authorization", "credential", "credentials",
                                                "hdnts",     "session",  "jwt",           "ticket",     "code"};
  for (auto e : kExact)
    if (n == e) return true;
  for (std::string_view part : {"secret", "password", "passwd", "passphrase", "token", "credential"})
    if (n.find(part) != std::string::npos) return true;
  for (std::string_view end : {"key", "pass", "pwd", "signature", "_sign", "_sig"})
    if (base::ends_with(n, end)) return true;
  return base::starts_with(n, "auth_") || base::starts_with(n, "auth-");
}
bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URL or word of a free text ends: blanks, control characters, quotes and brackets that
// messages put around addresses, and the "|" that joins FFmpeg's tee outputs (none of them
// belongs in a URL unencoded).
bool word_end(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '|';
}

// Every "scheme://" of the text with the password of its userinfo masked. The userinfo is read by
// the URL's own structure, not by words: it runs to the last "@" before the first "/", "?" or "#"
// after the "://", and what follows its first ":" is the password, whatever characters it holds
// (a quote, a blank or a "|" ends no password).
std::string mask_userinfo_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    const auto sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    const std::size_t begin = sep + 3;
    from = begin;
    const auto end = std::min(text.find_first_of("/?#", begin), text.size());
    const auto authority = text.substr(begin, end - begin);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(copied, begin + colon + 1 - copied));
    out += kMaskedSecret;
    copied = begin + at;
    from = copied;
  }
  out.append(text.substr(copied));
  return out;
}

// Where a query's arguments begin: "?", or a ";" or "#" that carries arguments the same way.
constexpr std::string_view kQueryStarts = "?;#";

}  // namespace

std::string mask_text_secrets(std::string_view raw) {
  const std::string passwords_masked = mask_userinfo_passwords(raw);
  const std::string_view text = passwords_masked;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (word_end(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !word_end(text[end])) ++end;
    // Punctuation after a URL belongs to the sentence ("rtmp://h/a: Connection refused",
    // "(see rtmp://h/a)."): it stays as it is, outside what is masked.
    std::size_t tail = end;
    while (tail > i && std::string_view(".,;:!?)]}").find(text[tail - 1]) != std::string_view::npos) --tail;
    const std::string_view word = text.substr(i, tail - i);
    // A URL may follow other characters of its word ("(rtmp://..", "url=srt://.."): the scheme
    // starts after the last character that cannot belong to one.
    // Several URLs in one word (FFmpeg's "tee" outputs joined by "|") end where the next begins.
    auto scheme_start = [&](std::size_t sep) {
      while (sep > 0 && scheme_char(word[sep - 1])) --sep;
      return sep;
    };
    auto sep = word.find("://");
    if (sep != std::string_view::npos) {
      std::size_t begin = scheme_start(sep);
      out.append(word.substr(0, begin));
      while (sep != std::string_view::npos) {
        const auto next = word.find("://", sep + 3);
        const std::size_t stop = next == std::string_view::npos ? word.size() : std::max(scheme_start(next), sep + 3);
        out += mask_url_secrets(word.substr(begin, stop - begin));
        begin = stop;
        sep = next;
      }
    } else if (word.find_first_of(kQueryStarts) != std::string_view::npos) {
      out += mask_query_secrets(word);
    } else {
      out.append(word);
    }
    out.append(text.substr(tail, end - tail));
    i = end;
  }
  return out;
}

std::string mask_query_arguments(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  std::string_view rest = query;
  bool first = true;
  char separator = '&';
  while (true) {
    auto amp = rest.find_first_of("&;#");
    std::string_view piece = rest.substr(0, amp);
    if (!first) out += separator;
    first = false;
    if (amp != std::string_view::npos) separator = rest[amp];
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && secret_argument(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out += kMaskedSecret;
    } else if (eq != std::string_view::npos && piece.find_first_of(kQueryStarts, eq) != std::string_view::npos) {
      out.append(piece.substr(0, eq + 1));
      out += mask_query_secrets(piece.substr(eq + 1));
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string mask_query_secrets(std::string_view target) {
  auto q = target.find_first_of(kQueryStarts);
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  out += mask_query_arguments(target.substr(q + 1));
  return out;
}

std::string mask_url_secrets(std::string_view url) { return mask_query_secrets(mask_url_password(url)); }

std::string mask_value_secrets(std::string_view value) {
  const bool one_word = !value.empty() && std::none_of(value.begin(), value.end(), word_end);
  if (!one_word) return mask_text_secrets(value);
  return mask_text_secrets(mask_address_password(value));
}

std::string mask_address_password(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return mask_url_password(address);
  const auto end = std::min(address.find_first_of("/?#"), address.size());
  const auto at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const auto colon = address.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, colon + 1));
  out += kMaskedSecret;
  out += address.substr(at);
  return out;
}

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto auth_begin = scheme_end + 3;
  // The authority ends at the first "/", "?" or "#"; its userinfo at the last "@" inside it.
  auto auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const auto authority = url.substr(auth_begin, auth_end - auth_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += kMaskedSecret;
  out += url.substr(auth_begin + at);
  return out;
}

}  // namespace ostrivel::base
