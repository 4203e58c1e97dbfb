#pragma once
// The one writer of a database. Writes that must not be lost (room sessions, reports, daily
// statistics, customer-service sessions) go through it in the order they were handed in, on one
// connection of its own, grouped in transactions. A database locked by another connection longer
// than the connection's busy time-out is waited out: the group is rolled back and tried again
// until it is stored or the pool closes. A write that finally fails is logged with what it would
// have stored.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/connection.hpp"
#include "db/dsn.hpp"
#include "db/error.hpp"

namespace ostrivel::db {

struct WriterOptions {
  // Writes waiting to be stored. A submitter that finds the queue full waits for room (the writes
  // come from bounded room and session activity, so the wait is short-lived back-pressure).
  std::size_t max_queued = 10000;
  // Writes grouped in one transaction.
  std::size_t max_batch = 64;
  // Pause between two attempts while the database stays busy, doubling up to the longest.
  std::chrono::milliseconds retry_first{50};
  std::chrono::milliseconds retry_longest{1000};
  // At close: how long what is still queued may take to be stored before the rest is logged as lost.
  std::chrono::milliseconds flush_timeout{std::chrono::seconds(10)};
};

// One write. `run` holds its statements; it runs inside the writer's transaction and runs again from
// the start when the database was busy (the earlier attempt was rolled back, so it must not keep
// anything of that attempt but its latest result). `done` hears once how the write ended: no error
// once committed, else the error that ended it.
struct WriteJob {
  std::string what;  // what the write stores, for the line that logs it lost
  std::function<Result<void, DbError>(Connection&)> run;
  std::function<void(const DbError*)> done;
};

class Writer {
 public:
  Writer(SqliteDsn dsn, std::chrono::milliseconds busy_timeout, WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the write whatever the queue holds; after close the write is refused, logged lost and
  // its `done` hears why.
  void submit(WriteJob job);
  // Queues the write, waiting on this thread while the queue is full. Never on a runtime thread.
  void submit_wait(WriteJob job);
  // Whether a write queued now would stay within the bound.
  bool has_room() const;
  std::size_t queued() const;  // waiting and being stored

  // The stop has begun: from now on what is queued, and what comes until close(), has the flush
  // time-out (counted from the first call) to be stored; past it every write is failed at once.
  // Returns that deadline. Writes are still accepted.
  std::chrono::steady_clock::time_point begin_stop();
  // The deadline of a stop that has begun; none before.
  std::optional<std::chrono::steady_clock::time_point> stop_deadline() const;

  // Stores what is queued within the stop's deadline (begun now unless begin_stop() came first),
  // logs and fails what is left, closes the connection. Later writes are refused.
  void close();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// A statement and its parameters as one line of text, for the log of a lost write (bounded).
std::string describe_write(std::string_view sql, const std::vector<Value>& params);

}  // namespace ostrivel::db
