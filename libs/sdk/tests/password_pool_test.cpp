// The password pool's places and turns: each source within its places, the sources served in
// turn with those whose checks do not fail first, and a source in good standing never refused
// for want of a place while failing sources wait.
#include "sdk/http/password_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrivel::sdk::http;

struct Harness {
  PasswordPool pool;
  boost::asio::io_context io;
  std::atomic<bool> open{false};
  std::atomic<bool> gate_running{false};
  std::mutex mu;
  std::vector<std::string> order;  // sources, as their checks ran
  std::vector<std::pair<std::string, std::optional<bool>>> results;

  Harness(std::size_t max_pending, std::size_t per_source) : pool(1, max_pending, per_source) {}

  // The coroutines take what they use as parameters, which their frames keep.
  static boost::asio::awaitable<void> asking(Harness* h, std::string source, bool right) {
    std::function<bool()> check = [h, source, right] {
      std::lock_guard lock(h->mu);
      h->order.push_back(source);
      return right;
    };
    auto r = co_await h->pool.run(std::move(check), source);
    std::lock_guard lock(h->mu);
    h->results.emplace_back(source, r);
  }
  static boost::asio::awaitable<void> holding(Harness* h) {
    std::function<bool()> check = [h] {
      h->gate_running = true;
      while (!h->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    co_await h->pool.run(std::move(check), "192.0.2.200");
  }
  void ask(const std::string& source, bool right) {
    boost::asio::co_spawn(io, asking(this, source, right), boost::asio::detached);
    io.poll();
  }
  // Holds the pool's one thread until `open`.
  void hold_thread() {
    boost::asio::co_spawn(io, holding(this), boost::asio::detached);
    io.poll();
    while (!gate_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void finish() {
    open = true;
    io.run();
    io.restart();
    open = false;
    gate_running = false;
  }
  int refused(const std::string& source) {
    int n = 0;
    for (const auto& [s, r] : results) n += s == source && !r;
    return n;
  }
};

TEST(PasswordPool, ServesSourcesInTurnAndFailingOnesLast) {
  Harness h(64, 2);
  h.ask("10.0.0.1", false);  // 10.0.0.1 has failed before
  h.finish();
  h.order.clear();
  h.results.clear();
  h.hold_thread();
  h.ask("10.0.0.1", false);
  h.ask("10.0.0.1", false);
  h.ask("10.0.0.2", false);
  h.ask("10.0.0.2", false);
  h.ask("10.0.0.3", true);
  h.finish();
  // The new sources first, in the order they asked; once 10.0.0.2 fails, it takes turns with
  // 10.0.0.1 behind the source whose checks pass.
  const std::vector<std::string> expected{"10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.1"};
  EXPECT_EQ(h.order, expected);
  EXPECT_EQ(h.pool.pending(), 0u);
}

TEST(PasswordPool, ASourceHasItsPlacesAndAGoodOneTakesAFailingOnesPlace) {
  Harness h(4, 2);
  h.ask("10.0.0.1", false);  // a flooding source...
  h.ask("10.0.0.9", false);  // ...and another, both failing from now on
  h.finish();
  h.results.clear();
  h.hold_thread();  // one place
  struct Step {
    const char* source;
    std::size_t pending;  // after the step
  };
  // 10.0.0.1's third check finds no place of its own; 10.0.0.9's second finds the pool full
  // and none in worse standing; the new source 10.0.0.3 takes the place of 10.0.0.1's newest.
  const Step steps[] = {{"10.0.0.1", 2}, {"10.0.0.1", 3}, {"10.0.0.1", 3}, {"10.0.0.9", 4},
                        {"10.0.0.9", 4}, {"10.0.0.3", 4}};
  for (const auto& s : steps) {
    h.ask(s.source, false);
    EXPECT_EQ(h.pool.pending(), s.pending) << s.source;
  }
  h.finish();
  EXPECT_EQ(h.refused("10.0.0.1"), 2);
  EXPECT_EQ(h.refused("10.0.0.9"), 1);
  EXPECT_EQ(h.refused("10.0.0.3"), 0);
  EXPECT_EQ(h.pool.pending(), 0u);
}

}  // namespace
