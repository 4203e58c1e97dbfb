#pragma once
// Errors of the SQL layer: one display text, built by the failing step.
#include <string>

namespace ostrivel::db {

struct DbError {
  std::string message;
  std::string to_string() const { return message; }
};

}  // namespace ostrivel::db
