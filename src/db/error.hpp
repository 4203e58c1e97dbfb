#pragma once
// Errors of the SQL layer: one display text, built by the failing step.
#include <string>

namespace ostrivel::db {

struct DbError {
  std::string message;
  int code = 0;  // SQLite's result code (extended) when SQLite gave one, else 0
  std::string to_string() const { return message; }
  // Another connection holds the lock this step needed: the same step can succeed later.
  bool busy() const {
    const int primary = code & 0xff;
    return primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */;
  }
};

}  // namespace ostrivel::db
