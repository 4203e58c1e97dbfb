#pragma once
// The asynchronous face of the pool: a coroutine awaits work that runs on one of
// the pool's worker threads and resumes on its own executor afterwards.
//   auto op = db::async_run(pool, [](db::Connection& c) { return c.query_int("SELECT 1"); });
//   auto n = co_await std::move(op);
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

}  // namespace ostrivel::db
