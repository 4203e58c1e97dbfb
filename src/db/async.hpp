#pragma once
// The asynchronous face of the pool: a coroutine awaits work that runs on one of
// the pool's worker threads and resumes on its own executor afterwards.
//   auto op = db::async_run(pool, [](db::Connection& c) { return c.query_int("SELECT 1"); });
//   auto n = co_await std::move(op);
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "db/pool.hpp"

namespace ostrivel::db {

template <typename F>
auto async_run(std::shared_ptr<DbPool> pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F, Connection&>> {
  using R = std::invoke_result_t<F, Connection&>;
  auto init = [pool](auto handler, F fn) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    pool->submit([h = std::move(handler), fn = std::move(fn), work = std::move(work)](Connection* c,
                                                                                      const DbError* e) mutable {
      auto result = std::make_shared<std::optional<R>>();
      if (c) result->emplace(fn(*c));
      else result->emplace(Err(*e));
      auto ex = work.get_executor();
      boost::asio::dispatch(ex, [h = std::move(h), result]() mutable { std::move(h)(std::move(**result)); });
      work.reset();
    });
  };
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(std::move(init),
                                                                                      boost::asio::use_awaitable,
                                                                                      std::move(f));
  co_return co_await std::move(op);
}

// A write through the pool's one writer (db/writer.hpp): it runs after every write handed in before
// it, waits out a busy database and resumes the coroutine once stored or finally failed. `f` may
// run more than once (each earlier attempt rolled back); its last result is the answer.
//   auto op = db::async_write(pool, db::describe_write(sql, params), [=](db::Connection& c) {
//     return c.execute(sql, params); });
template <typename F>
auto async_write(std::shared_ptr<DbPool> pool, std::string what, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  // A full queue makes the caller wait its turn here rather than grow without bound.
  if (!pool->writer().has_room()) {
    const auto coro_executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(coro_executor);
    while (!pool->writer().has_room()) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
  auto slot = std::make_shared<std::optional<R>>();
  auto init = [pool, slot](auto handler, std::string what, F fn) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    WriteJob job;
    job.what = std::move(what);
    job.run = [fn = std::move(fn), slot](Connection& c) mutable -> Result<void, DbError> {
      slot->emplace(fn(c));
      if (!**slot) return Err((*slot)->error());
      return {};
    };
    job.done = [h, slot, work](const DbError* e) mutable {
      if (e && (!*slot || **slot)) slot->emplace(Err(*e));
      else if (!*slot) slot->emplace(Err(DbError{"the write did not run"}));
      auto ex = work.get_executor();
      boost::asio::dispatch(ex, [h, slot]() mutable { std::move (*h)(std::move(**slot)); });
      work.reset();
    };
    pool->writer().submit(std::move(job));
  };
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(init), boost::asio::use_awaitable, std::move(what), std::move(f));
  co_return co_await std::move(op);
}

}  // namespace ostrivel::db
