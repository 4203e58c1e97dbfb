#pragma once
// What a password check costs the server before the client has proven anything, bounded:
//  - the checks run on a small pool of their own, never on a serving loop and never on the pool
//    that reads files; each source address (an IPv6 one by its /64) has at most two checks
//    running or waiting there, a few wait in all, and a check past them is refused at once
//    rather than queued behind the others;
//  - the pool serves the sources in turn, and the sources whose recent checks did not fail
//    before the others (a proven check first of all: its source's last check matched, or the
//    same login matched lately): a right login from an address that is not flooding is checked
//    next however many addresses are. When every place is taken, a proven newcomer takes the
//    place of the newest waiting check of the lowest standing that is not proven (never seen to
//    match, failing first); any other newcomer takes the oldest waiting check of the source
//    holding the most of them (more than the newcomer's will), or else of the source in the
//    worst standing, when it has failed at least once more than the newcomer lately. A proven
//    check waiting never gives way to an unproven one, and a credential that matched before
//    keeps its standing whatever its address did since (a typo, a shared address's wrong
//    logins): it takes the place of its own address's newest unproven check, or goes one place
//    past the address's share when all of those run; failures
//    count over minutes, so that a source sending a wrong login every few seconds is failing
//    after a few of them. A check refused for want of a place is no failed login (the caller's
//    budget of failed logins is not spent for it), though asking where there is no place lowers
//    the source's standing here as a failure does; refusals and displacements are written once
//    per address a minute, then counted;
//  - every source has a small budget of failed checks that refills slowly; a source that has
//    spent it is refused without a check until it refills, with one counted line, while the
//    other addresses go on as before.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/network/source_holdings.hpp"

namespace ostrivel::sdk::http {

class PasswordPool {
 public:
  using Clock = std::chrono::steady_clock;
  PasswordPool(unsigned threads, std::size_t max_pending, std::size_t per_source = 2);
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Runs `check` (true: the password matched) on the pool for `source` (its address) and resumes
  // the caller on its own executor with the result; none, without running it, when the source
  // or the pool has no place for it, or when a check of a source in better standing took its
  // place while it waited. `proven`: the caller's credential matched before (the source's own
  // last match counts without it, though only for the source's share of places).
  boost::asio::awaitable<std::optional<bool>> run(std::function<bool()> check, std::string_view source,
                                                  bool proven = false);
  // The same for one source of its own.
  boost::asio::awaitable<std::optional<bool>> run(std::function<bool()> check) { return run(std::move(check), {}); }
  // Checks refused or displaced for want of a place so far.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // Checks running or waiting.
  std::size_t pending() const;

  // The process's pool for password checks (two threads, 32 at once, two of one source).
  static PasswordPool& shared();

 private:
  // The awaiting caller: its completion and its executor, which has work outstanding while the
  // check waits or runs.
  struct Handler {
    boost::asio::any_completion_handler<void(std::optional<bool>)> done;
    boost::asio::any_io_executor executor;
    explicit operator bool() const { return static_cast<bool>(done); }
  };
  struct Job {
    std::function<bool()> check;
    Handler done;
    std::uint64_t seq = 0;  // order of arrival
    bool proven = false;
  };
  struct Source {
    std::deque<std::unique_ptr<Job>> waiting;
    std::size_t running = 0;
    std::uint64_t served_at = 0;  // turn of its last check taken; 0: none yet
    double failures = 0;          // recent failed checks, decaying
    Clock::time_point failed_at{};
    bool matched = false;  // its last check matched
  };

  void enqueue(std::function<bool()> check, std::string source, bool proven, Handler done);
  // At a full pool, under the lock: the source of the newest waiting check in the lowest
  // standing that is not proven, for a proven newcomer of `key`.
  Source* lowest_standing(const std::string& key, Clock::time_point now, std::string& victim_key);
  // The newest waiting check of a source that is not proven (none: all its waiting ones are).
  static const Job* newest_unproven(const Source& s);
  // Takes a waiting check that is not proven out of its source, the newest or the oldest (one
  // must be there), and gives its caller back.
  static Handler take_unproven(Source& s, bool newest);
  void note_refused(const std::string& source);
  void run_next();
  bool failing(const Source& s, Clock::time_point now) const;
  // The order sources are served in: 0 first (its last check matched), then 1 (no recent failure),
  // 2 (one lately), 3 (failing).
  int standing(const Source& s, Clock::time_point now) const;
  static void finish(Handler done, std::optional<bool> result);

  boost::asio::thread_pool pool_;
  const std::size_t max_pending_;
  const std::size_t per_source_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Source> sources_;
  // The waiting checks of each source, which decide who gives way when every place is taken.
  network::SourceHoldings<std::string> waiting_;
  std::size_t pending_ = 0;
  std::uint64_t turn_ = 0;
  std::uint64_t arrivals_ = 0;
  std::atomic<std::uint64_t> refused_{0};
};

class FailedChecks {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    double burst = 10;                                 // failures a quiet source may have at once
    // One more failure allowed this often: over minutes, so that a source sending a wrong
    // login every few seconds spends its budget and then costs the pool one check a minute.
    Clock::duration refill = std::chrono::seconds(60);
    std::size_t sources = 4096;                        // addresses tracked at once
  };
  // `what` names the door in the refusal line ("admin login", "app login").
  FailedChecks(std::string what, Limits limits);
  FailedChecks(const FailedChecks&) = delete;
  FailedChecks& operator=(const FailedChecks&) = delete;

  // Takes one check from the source's budget: false (and the counted line) when it is spent.
  // A check taken is a failure unless given back by `succeeded` (a right password) or
  // `give_back` (a check not made), so that checks running at once are bounded as well.
  bool take(std::string_view source, Clock::time_point now = Clock::now());
  void succeeded(std::string_view source) { give_back(source); }
  // A check taken that was not made (the pool had no place): the source has its try back.
  void give_back(std::string_view source);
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
