#pragma once
// The server database as plugins see it: single statements with positional parameters
// ("?" and "?N"), run on the database's own workers. Plugins that keep tables of their own
// reach the database only through this.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::sdk {

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string>;
// The columns of one result row, in the order the statement selects them.
using SqlRow = std::vector<SqlValue>;

struct SqlStatement {
  std::string sql;
  std::vector<SqlValue> params;
};

class SqlDatabase {
 public:
  virtual ~SqlDatabase() = default;
  // Runs one statement; answers the number of changed rows, or the database's error text.
  virtual boost::asio::awaitable<Result<std::int64_t, std::string>> execute(std::string sql,
                                                                           std::vector<SqlValue> params) = 0;
  // Runs one statement that stores something that must not be lost: after every write handed in
  // before it, waiting out a database another program keeps locked, retried until stored or the
  // server stops; a write that finally fails is logged with what it would have stored. Answers the
  // number of changed rows, or the error that ended it. A database without such a writer runs it
  // as `execute`.
  virtual boost::asio::awaitable<Result<std::int64_t, std::string>> write(std::string sql,
                                                                         std::vector<SqlValue> params) {
    co_return co_await execute(std::move(sql), std::move(params));
  }
  // Runs the statements in order as one write of `write`: every one stored, or none (the first
  // that fails ends it and undoes the others). Answers the changed rows of all of them, or the
  // error that ended it. A database without such a writer runs them one by one as `write`, and
  // what came before a failing one stays.
  virtual boost::asio::awaitable<Result<std::int64_t, std::string>> write_all(std::vector<SqlStatement> statements) {
    std::int64_t changed = 0;
    for (auto& s : statements) {
      auto r = co_await write(std::move(s.sql), std::move(s.params));
      if (!r) co_return r;
      changed += *r;
    }
    co_return changed;
  }
  // Runs one statement; answers every result row in order.
  virtual boost::asio::awaitable<Result<std::vector<SqlRow>, std::string>> query(std::string sql,
                                                                                std::vector<SqlValue> params) = 0;
};

}  // namespace ostrivel::sdk
