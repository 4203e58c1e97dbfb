#pragma once
// What a password check costs the server before the client has proven anything, bounded:
//  - the checks run on a small pool of their own, never on a serving loop and never on the pool
//    that reads files, and at most a few wait there at once (past them a check is refused at
//    once rather than queued behind the others);
//  - every source address (an IPv6 one by its /64) has a small budget of failed checks that
//    refills slowly; a source that has spent it is refused without a check until it refills,
//    with one counted line, while the other addresses go on as before.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrivel::sdk::http {

class PasswordPool {
 public:
  PasswordPool(unsigned threads, std::size_t max_pending);
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Runs `check` on the pool and resumes the caller on its own executor with the result; none,
  // without running it, when `max_pending` checks are already running or waiting.
  boost::asio::awaitable<std::optional<bool>> run(std::function<bool()> check);
  std::size_t pending() const { return pending_.load(); }

  // The process's pool for password checks (two threads, 16 at once).
  static PasswordPool& shared();

 private:
  boost::asio::thread_pool pool_;
  std::size_t max_pending_;
  std::atomic<std::size_t> pending_{0};
};

class FailedChecks {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    double burst = 10;                                 // failures a quiet source may have at once
    Clock::duration refill = std::chrono::seconds(1);  // one more failure allowed this often
    std::size_t sources = 4096;                        // addresses tracked at once
  };
  // `what` names the door in the refusal line ("admin login", "app login").
  FailedChecks(std::string what, Limits limits);
  FailedChecks(const FailedChecks&) = delete;
  FailedChecks& operator=(const FailedChecks&) = delete;

  // Takes one check from the source's budget: false (and the counted line) when it is spent.
  // A check taken is a failure unless given back by `succeeded`, so that checks running at
  // once are bounded as well.
  bool take(std::string_view source, Clock::time_point now = Clock::now());
  void succeeded(std::string_view source);
  // The time a refused source has to wait for its next check, in whole seconds (at least 1).
  unsigned retry_after(std::string_view source, Clock::time_point now = Clock::now()) const;
  std::size_t sources() const;
  std::uint64_t refused() const { return refused_.load(); }

 private:
  struct Budget {
    double left = 0;
    Clock::time_point at{};
  };
  double refilled(const Budget& b, Clock::time_point now) const;

  std::string what_;
  Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Budget> budgets_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace ostrivel::sdk::http
