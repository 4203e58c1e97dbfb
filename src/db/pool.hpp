#pragma once
// A small pool of SQLite connections. Each connection belongs to a worker thread
// of its own; work is queued and served in arrival order by the next free worker.
// Blocking callers use run_blocking(); coroutines use db::async_run (db/async.hpp).
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "db/connection.hpp"
#include "db/dsn.hpp"
#include "db/error.hpp"
#include "db/writer.hpp"

namespace ostrivel::db {

struct PoolOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 0;  // capped at max_connections
  // A connection above the minimum that stays idle this long is closed (0 = never).
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  // A connection older than this is reopened before its next use (0 = never).
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  // How long queued work may wait for a connection.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  // How long a statement waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
  bool test_before_acquire = true;
  // The pool's one writer (db/writer.hpp), on a connection of its own beside the workers.
  WriterOptions writer;
};

// Move-only callable run on a worker: given a connection, or the reason there is none.
class PoolJob {
 public:
  PoolJob() = default;
  template <typename F>
  PoolJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT
  void operator()(Connection* c, const DbError* e) { impl_->call(c, e); }
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Connection*, const DbError*) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call(Connection* c, const DbError* e) override { f(c, e); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class DbPool {
 public:
  // Opens the pool: makes min_connections connections at once, then hands out and
  // returns one connection; any failure fails the opening.
  static Result<std::shared_ptr<DbPool>, DbError> open(std::string_view dsn, PoolOptions options);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Queues work; it runs on a worker thread with that worker's connection.
  void submit(PoolJob job);

  // Runs f(Connection&) -> Result<T, DbError> on a worker and waits for it.
  template <typename F>
  auto run_blocking(F f) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    std::promise<R> done;
    auto fut = done.get_future();
    submit([&done, &f](Connection* c, const DbError* e) {
      if (c) done.set_value(f(*c));
      else done.set_value(R(Err(*e)));
    });
    return fut.get();
  }

  // The writer through which writes that must not be lost go, in order (db/writer.hpp).
  Writer& writer() { return *writer_; }

  // Stores what the writer holds (within its flush time-out), stops every worker after its
  // current work, closes the connections and fails work still queued. Called by the destructor too.
  void close();

  const std::string& dsn() const;
  const PoolOptions& options() const;
  std::size_t size() const;       // open connections (workers)
  std::size_t idle_count() const; // workers waiting for work

 private:
  struct Core;
  explicit DbPool(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::unique_ptr<Writer> writer_;
};


}  // namespace ostrivel::db
