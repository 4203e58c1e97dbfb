#pragma once
// Waiting for the first of several awaitables, and time-outs. The losing awaitables are
// cancelled. Which one is started first is chosen at random on every call, so that no
// source is favoured when several are ready at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <random>
#include <type_traits>
#include <variant>

namespace ostrivel::async {

namespace detail {
inline bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}
template <typename T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
}  // namespace detail

// Runs `a` on a strand of the current executor. The branches of a parallel wait (the
// `||` of Asio's awaitable operators) must not complete concurrently: on a
// multi-threaded executor they would race on the group's cancellation state.
template <typename T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> a) {
  const auto coro_executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(coro_executor);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(strand, std::move(a), boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::co_spawn(strand, std::move(a), boost::asio::use_awaitable);
  }
}

// Index 0 when `a` finished first, 1 when `b` did, with its value.
template <typename A, typename B>
boost::asio::awaitable<std::variant<detail::Slot<A>, detail::Slot<B>>> first_of(boost::asio::awaitable<A> a,
                                                                               boost::asio::awaitable<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Out = std::variant<detail::Slot<A>, detail::Slot<B>>;
  if (detail::coin()) {
    auto both = std::move(a) || std::move(b);
    auto r = co_await std::move(both);
    if (r.index() == 0) co_return Out(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return Out(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto both = std::move(b) || std::move(a);
  auto r = co_await std::move(both);
  if (r.index() == 0) co_return Out(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return Out(std::in_place_index<0>, std::move(std::get<1>(r)));
}

// Sleeps for `d` (returns early, without error, when the coroutine is cancelled).
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  const auto coro_executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(coro_executor, d);
  boost::system::error_code ec;
  auto wait = t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(wait);
}

// The awaitable's value, or nothing when `d` passed first (the awaitable is cancelled).
template <typename T>
boost::asio::awaitable<std::optional<detail::Slot<T>>> with_timeout(boost::asio::awaitable<T> a,
                                                                    std::chrono::steady_clock::duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto nap = sleep_for(d);
  auto both = std::move(a) || std::move(nap);
  auto r = co_await std::move(both);
  if (r.index() == 0) co_return std::optional<detail::Slot<T>>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

}  // namespace ostrivel::async
