/*
 * Runs SQL statements synchronously against an in-memory SQLite database that starts empty and
 * vanishes with its object. Single statements, batches, dumps and set-up statements all pass
 * through one private `run`, which prepares, binds, steps and finalizes. The coroutines never
 * suspend, so each finishes on the thread that resumes it. Tests script failures through `fail`
 * and `fail_statement`, while set-up, dumps and transaction control still work with `fail` set.
 * The inherited `write` goes through `execute`, so `fail` reaches it too.
 */
#pragma once
// Helpers of tests that need a database or run coroutines: a private in-memory SQLite database
// behind the sdk's statement interface, and `run` (sdk/testing/run.hpp).
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/services/sql.hpp"
#include "sdk/testing/run.hpp"

namespace ostrivel::sdk::testing {

// One connection; statements run one at a time on the caller's thread.
class SqliteDatabase final : public ostrivel::sdk::SqlDatabase {
 public:
  SqliteDatabase() { sqlite3_open(":memory:", &db_); }
  ~SqliteDatabase() override { sqlite3_close(db_); }
  bool fail = false;  // every statement fails while set

  boost::asio::awaitable<ostrivel::Result<std::int64_t, std::string>> execute(
      std::string sql, std::vector<ostrivel::sdk::SqlValue> params) override {
    auto r = run(sql, params, nullptr);
    if (!r) co_return ostrivel::Err(r.error());
    co_return static_cast<std::int64_t>(sqlite3_changes(db_));
  }
  // One transaction on the one connection; `fail_statement`, when set, fails the statement of that
  // index (as a database that refuses it midway would).
  std::optional<std::size_t> fail_statement;
  std::size_t batches = 0;  // write_all calls that committed
  boost::asio::awaitable<ostrivel::Result<std::int64_t, std::string>> write_all(
      std::vector<ostrivel::sdk::SqlStatement> statements) override {
    // Checked before BEGIN, because the transaction statements ignore `fail`; a refused batch thus
    // opens no transaction.
    if (fail) co_return ostrivel::Err(std::string("database is closed"));
    (void)run("BEGIN", {}, nullptr, true);
    std::int64_t changed = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      // The index counts from 0 and the chosen statement never reaches SQLite. With two statements
      // and `fail_statement` = 1, the first runs, the second answers "refused", the rollback
      // undoes the first and `batches` stays as it was.
      auto r = fail_statement && *fail_statement == i ? ostrivel::Result<void, std::string>(ostrivel::Err(std::string("refused")))
                                                       : run(statements[i].sql, statements[i].params, nullptr);
      if (!r) {
        (void)run("ROLLBACK", {}, nullptr, true);
        co_return ostrivel::Err(r.error());
      }
      // SQLite reports the changes of the latest statement only, so they are added up inside the
      // loop: 2 rows, then 3, answer 5.
      changed += sqlite3_changes(db_);
    }
    (void)run("COMMIT", {}, nullptr, true);
    ++batches;
    co_return changed;
  }
  boost::asio::awaitable<ostrivel::Result<std::vector<ostrivel::sdk::SqlRow>, std::string>> query(
      std::string sql, std::vector<ostrivel::sdk::SqlValue> params) override {
    std::vector<ostrivel::sdk::SqlRow> rows;
    auto r = run(sql, params, &rows);
    if (!r) co_return ostrivel::Err(r.error());
    co_return rows;
  }
  // Rows written as "a|b|c" lines, NULL as the empty text, as the sqlite3 shell prints them.
  std::string dump(const std::string& sql) {
    std::vector<ostrivel::sdk::SqlRow> rows;
    (void)run(sql, {}, &rows, true);
    std::string out;
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        // The separator goes before every column but the first, so a NULL keeps its place: 7,
        // NULL, "x" gives "7||x".
        if (i) out += "|";
        if (auto* s = std::get_if<std::string>(&row[i])) out += *s;
        else if (auto* n = std::get_if<std::int64_t>(&row[i])) out += std::to_string(*n);
      }
      out += "\n";
    }
    return out;
  }
  // Errors are dropped here, and only the first statement of the text runs.
  void exec(const std::string& sql) { (void)run(sql, {}, nullptr, true); }

 private:
  // With `rows` null, result rows are stepped over and discarded. `always` bypasses `fail`. The
  // lock is not recursive, so callers must not hold `mu_`.
  ostrivel::Result<void, std::string> run(const std::string& sql, const std::vector<ostrivel::sdk::SqlValue>& params,
                                          std::vector<ostrivel::sdk::SqlRow>* rows, bool always = false) {
    std::lock_guard lock(mu_);
    if (fail && !always) return ostrivel::Err(std::string("database is closed"));
    sqlite3_stmt* st = nullptr;
    // Compiles just the first statement of the text. On failure `st` stays null, so there is
    // nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return ostrivel::Err(std::string(sqlite3_errmsg(db_)));
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] binds to ?1.
      int at = static_cast<int>(i + 1);
      if (auto* s = std::get_if<std::string>(&params[i])) sqlite3_bind_text(st, at, s->c_str(), -1, SQLITE_TRANSIENT);
      else if (auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(st, at, *n);
      else if (auto* d = std::get_if<double>(&params[i])) sqlite3_bind_double(st, at, *d);
      else sqlite3_bind_null(st, at);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!rows) continue;
      ostrivel::sdk::SqlRow row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st, c)); break;
          case SQLITE_NULL: row.emplace_back(ostrivel::sdk::SqlNull{}); break;
          default: row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))));
        }
      }
      rows->push_back(std::move(row));
    }
    // The message is copied before finalizing, since a later SQLite call may overwrite it.
    // Finalizing comes before either return, as a statement left open would keep the connection
    // from closing.
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (!err.empty()) return ostrivel::Err(err);
    return {};
  }
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};


}  // namespace ostrivel::sdk::testing
