#include "db/dsn.hpp"

#include <atomic>
#include <cctype>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/strings.hpp"
#include "sdk/util/mask.hpp"

namespace ostrivel::db {
namespace {

bool valid_utf8(std::string_view s) { return base::is_valid_utf8(s); }

// A value quoted for an error text. The formatter's debug form stops the process on text that is
// not UTF-8 (percent-decoding can produce any byte), so such text is shown byte by byte instead.
std::string quoted(const std::string& v) {
  if (valid_utf8(v)) return fmt::format("{:?}", v);
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

bool parse_bool(std::string_view v, bool& out) {
  if (v == "true" || v == "1") { out = true; return true; }
  if (v == "false" || v == "0") { out = false; return true; }
  return false;
}

// The journal mode is set by a statement, so only SQLite's own names are taken, in the form the
// statement is built from.
bool journal_mode_name(const std::string& v, std::string& out) {
  static constexpr std::string_view kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  std::string up;
  for (unsigned char c : v) up += static_cast<char>(std::toupper(c));
  for (auto m : kModes) {
    if (up == m) {
      out = std::string(m);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<SqliteDsn, DbError> parse_sqlite_dsn(std::string_view dsn) {
  std::string_view rest;
  if (base::starts_with(dsn, "sqlite://")) rest = dsn.substr(9);
  else if (base::starts_with(dsn, "sqlite:")) rest = dsn.substr(7);
  else {
    std::size_t colon = dsn.find(':');
    std::string scheme(colon == std::string_view::npos ? std::string_view("") : dsn.substr(0, colon));
    if (scheme.empty()) return Err{DbError{"invalid database URL: missing scheme"}};
    return Err{DbError{fmt::format("no database driver for URL scheme \"{}\"", scheme)}};
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  SqliteDsn out;
  std::string path = base::percent_decode(rest);
  if (path == ":memory:" || path.empty()) out.in_memory = true;
  else out.path = path;

  std::size_t pos = 0;
  while (!query.empty() && pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = base::percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : base::percent_decode(pair.substr(eq + 1));
      if (key == "mode") {
        if (value == "ro") { out.read_only = true; out.create = false; }
        else if (value == "rw") { out.read_only = false; out.create = false; }
        else if (value == "rwc") { out.read_only = false; out.create = true; }
        else if (value == "memory") out.in_memory = true;
        else return Err{DbError{"unknown value " + quoted(value) + " for `mode` in SQLite URL"}};
      } else if (key == "cache") {
        if (value == "shared") out.shared_cache = true;
        else if (value == "private") out.shared_cache = false;
        else return Err{DbError{"unknown value " + quoted(value) + " for `cache` in SQLite URL"}};
      } else if (key == "immutable") {
        if (!parse_bool(value, out.immutable))
          return Err{DbError{"unknown value " + quoted(value) + " for `immutable` in SQLite URL"}};
      } else if (key == "journal_mode") {
        if (!journal_mode_name(value, out.journal_mode))
          return Err{DbError{"unknown value " + quoted(value) + " for `journal_mode` in SQLite URL"}};
      } else if (key == "vfs") {
        out.vfs = value;
      } else {
        return Err{DbError{fmt::format("unknown query parameter `{}` in SQLite URL", key)}};
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (out.in_memory) {
    // Every connection of one pool must see the same in-memory database, so it is
    // opened as a named shared-cache database that lives while a connection is open.
    static std::atomic<unsigned> seq{0};
    out.path = fmt::format("file:ostrivel-memory-{}?mode=memory&cache=shared", seq.fetch_add(1));
    out.uri = true;
    out.create = true;
    out.shared_cache = true;
  }
  return out;
}

std::string database_kind_name(std::string_view dsn) {
  if (base::starts_with(dsn, "sqlite:")) return "SQLite";
  if (base::starts_with(dsn, "mysql:")) return "MySQL";
  if (base::starts_with(dsn, "postgres:") || base::starts_with(dsn, "postgresql:")) return "PostgreSQL";
  return "Unknown";
}

std::string mask_dsn(std::string_view dsn) { return sdk::mask_url_secrets(dsn); }

}  // namespace ostrivel::db
