#pragma once
// Database addresses: parsing of SQLite DSNs, the kind name and the display
// form that never shows a password.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/error.hpp"

namespace ostrivel::db {

// The parsed form of a DSN with the scheme "sqlite".
struct SqliteDsn {
  std::string path;          // file path, or the shared-memory URI for in-memory databases
  bool in_memory = false;
  bool read_only = false;
  bool create = false;       // create the file when missing (mode=rwc)
  bool shared_cache = false;
  bool immutable = false;
  std::string vfs;
  std::string journal_mode;  // one of SQLite's journal modes in upper case; empty keeps SQLite's default
  bool uri = false;          // path must be opened as a file: URI
};

// Parses "sqlite:FILE?mode=rwc", "sqlite://FILE", "sqlite::memory:" and the like.
// Query arguments: mode (ro, rw, rwc, memory), cache (shared, private), immutable, vfs and
// journal_mode (delete, truncate, persist, memory, wal, off; any letter case).
Result<SqliteDsn, DbError> parse_sqlite_dsn(std::string_view dsn);

// "SQLite", "MySQL", "PostgreSQL" or "Unknown", from the beginning of the DSN.
std::string database_kind_name(std::string_view dsn);

// The DSN as it may be logged or shown: the password of the user information and the
// value of every password-like query argument masked by the masking helper.
std::string mask_dsn(std::string_view dsn);

}  // namespace ostrivel::db
