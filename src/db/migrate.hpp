#pragma once
// Forward-only schema migrations with a bookkeeping table that records each applied
// version with the SHA-384 digest of its script.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/connection.hpp"
#include "db/error.hpp"

namespace ostrivel::db {

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;  // may use named parameters, bound from the runner's parameters
  bool transactional = true;
};

inline constexpr std::string_view kMigrationsTable = "_ostrivel_migrations";

// SHA-384 of the text (48 bytes).
std::vector<std::uint8_t> sha384(std::string_view text);

// Applies the migrations not yet recorded, in ascending order of version. Fails on a
// partially applied version, on a recorded version missing from the list, on a
// changed checksum and on a failing statement (its transaction is rolled back).
Result<void, DbError> apply_migrations(Connection& conn, const std::vector<Migration>& migrations,
                                       const NamedParams& params = {});

}  // namespace ostrivel::db
