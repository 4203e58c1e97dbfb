#include "db/migrate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>

namespace ostrivel::db {

std::vector<std::uint8_t> sha384(std::string_view text) {
  std::vector<std::uint8_t> out(48);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha384(), nullptr);
  out.resize(len);
  return out;
}

Result<void, DbError> apply_migrations(Connection& conn, const std::vector<Migration>& migrations,
                                       const NamedParams& params) {
  // SQLite offers no advisory lock: the file lock of each transaction serialises runners.
  auto created = conn.execute_script(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  version BIGINT PRIMARY KEY,\n"
      "  description TEXT NOT NULL,\n"
      "  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "  success BOOLEAN NOT NULL,\n"
      "  checksum BLOB NOT NULL,\n"
      "  execution_time BIGINT NOT NULL\n"
      ");",
      kMigrationsTable));
  if (!created) return Err(std::move(created).error());

  auto dirty = conn.query(fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1",
                                      kMigrationsTable));
  if (!dirty) return Err(std::move(dirty).error());
  if (!dirty->empty()) {
    return Err(DbError{fmt::format("migration {} is partially applied; repair it and remove its row from {}",
                                   as_int(dirty->front()[0]), kMigrationsTable)});
  }

  auto applied = conn.query(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable));
  if (!applied) return Err(std::move(applied).error());
  std::map<std::int64_t, Blob> recorded;
  for (auto& row : *applied) {
    Blob sum;
    if (auto* b = std::get_if<Blob>(&row[1])) sum = *b;
    recorded.emplace(as_int(row[0]), std::move(sum));
  }

  std::vector<const Migration*> ordered;
  for (auto& m : migrations) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->version < b->version; });

  for (auto& [version, sum] : recorded) {
    bool known = std::any_of(ordered.begin(), ordered.end(), [v = version](auto* m) { return m->version == v; });
    if (!known)
      return Err(DbError{fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                                     version)});
  }

  for (const Migration* m : ordered) {
    Blob checksum = sha384(m->sql);
    if (auto it = recorded.find(m->version); it != recorded.end()) {
      if (it->second != checksum)
        return Err(DbError{fmt::format("migration {} was previously applied but has been modified", m->version)});
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    if (m->transactional) {
      if (auto r = conn.execute_script("BEGIN IMMEDIATE;"); !r) return Err(std::move(r).error());
    }
    auto fail = [&](DbError e) -> Result<void, DbError> {
      if (m->transactional) (void)conn.execute_script("ROLLBACK;");
      return Err(DbError{fmt::format("while executing migration {}: {}", m->version, e.message)});
    };
    if (auto r = conn.execute_script(m->sql, params); !r) return fail(std::move(r).error());
    auto ins = conn.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                        "VALUES (?1, ?2, TRUE, ?3, -1)",
                                        kMigrationsTable),
                            {m->version, m->description, checksum});
    if (!ins) return fail(std::move(ins).error());
    if (m->transactional) {
      if (auto r = conn.execute_script("COMMIT;"); !r) return fail(std::move(r).error());
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    auto upd = conn.execute(fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", kMigrationsTable),
                            {static_cast<std::int64_t>(elapsed.count()), m->version});
    if (!upd) return Err(std::move(upd).error());
  }
  return {};
}

}  // namespace ostrivel::db
