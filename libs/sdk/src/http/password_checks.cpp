#include "sdk/http/password_checks.hpp"
#include "sdk/network/source_key.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/log_repeats.hpp"

namespace ostrivel::sdk::http {
namespace {

namespace asio = boost::asio;

const Logger log{"sdk::http"};

// Once per address and door a minute; the refusals between are counted.
RepeatLog::Keyed& refusal_lines() {
  static RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  return lines;
}

}  // namespace

namespace {
// Sources the pool remembers while none of their checks is running or waiting (their standing).
constexpr std::size_t kRememberedSources = 4096;
// How fast a source's failed checks are forgotten: half of them every five minutes, so that a
// source sending one wrong login every few seconds or every minute is failing after a few (ten
// in ten minutes stand at about six, three within a minute at nearly three), while a typo or two
// leave it in good standing.
constexpr double kFailureHalfLifeSeconds = 300.0;
constexpr double kFailingAt = 2.5;
// "Failed once more lately": a failure counts as such until it is half forgotten (failures go on
// decaying from the moment they are counted, so a whole one is never quite one a moment later).
constexpr double kOnceMore = 0.5;
}  // namespace

PasswordPool::PasswordPool(unsigned threads, std::size_t max_pending, std::size_t per_source)
    : pool_(std::max(1u, threads)),
      max_pending_(std::max<std::size_t>(1, max_pending)),
      per_source_(std::max<std::size_t>(1, per_source)) {}

PasswordPool::~PasswordPool() { pool_.join(); }

asio::awaitable<std::optional<bool>> PasswordPool::run(std::function<bool()> check, std::string_view source,
                                                       bool proven) {
  // Not a coroutine of its own: the awaitable asio makes holds the initiation, which a temporary
  // in a co_await here would not outlive safely.
  auto initiation = [this, key = network::source_share_key(source), check = std::move(check), proven](auto handler) mutable {
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    enqueue(std::move(check), std::move(key), proven, Handler{std::move(handler), std::move(work)});
  };
  // The result comes back on the caller's executor: the awaiting coroutine resumes where it ran.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<bool>)>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

std::size_t PasswordPool::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

namespace {
// A source's recent failures as they stand at `now`.
template <typename S>
double decayed(const S& s, std::chrono::steady_clock::time_point now) {
  if (s.failures <= 0) return 0;
  const double age = std::chrono::duration<double>(std::max(std::chrono::steady_clock::duration::zero(), now - s.failed_at)).count();
  return s.failures * std::exp2(-age / kFailureHalfLifeSeconds);
}
}  // namespace

bool PasswordPool::failing(const Source& s, Clock::time_point now) const { return decayed(s, now) >= kFailingAt; }

int PasswordPool::standing(const Source& s, Clock::time_point now) const {
  // A source whose last check matched has proved itself (whatever its typos before); one that
  // has not failed lately comes before one that has, so that a right login is not queued behind
  // the first wrong logins of many sources.
  if (s.matched) return 0;
  const double failed = decayed(s, now);
  if (failed >= kFailingAt) return 3;
  return failed >= kOnceMore ? 2 : 1;
}

void PasswordPool::finish(Handler done, std::optional<bool> result) {
  auto ex = done.executor;
  asio::post(ex, [done = std::move(done.done), result]() mutable { std::move(done)(result); });
}

PasswordPool::Source* PasswordPool::lowest_standing(const std::string& key, Clock::time_point now,
                                                     std::string& victim_key) {
  Source* victim = nullptr;
  int worst = 0;
  std::uint64_t newest = 0;
  for (auto& [k, other] : sources_) {
    if (k == key) continue;
    const Job* last = newest_unproven(other);
    if (!last) continue;  // nothing waiting there that a proven check may take
    const int r = standing(other, now);
    if (r == 0) continue;  // its last check matched: as proven as the newcomer
    if (victim && (r < worst || (r == worst && last->seq < newest))) continue;
    victim = &other;
    victim_key = k;
    worst = r;
    newest = last->seq;
  }
  return victim;
}

const PasswordPool::Job* PasswordPool::newest_unproven(const Source& s) {
  for (auto it = s.waiting.rbegin(); it != s.waiting.rend(); ++it)
    if (!(*it)->proven) return it->get();
  return nullptr;
}

PasswordPool::Handler PasswordPool::take_unproven(Source& s, bool newest) {
  auto proven = [](const std::unique_ptr<Job>& j) { return j->proven; };
  std::deque<std::unique_ptr<Job>>::iterator at;
  if (newest) {
    auto r = std::find_if_not(s.waiting.rbegin(), s.waiting.rend(), proven);
    at = std::prev(r.base());
  } else {
    at = std::find_if_not(s.waiting.begin(), s.waiting.end(), proven);
  }
  Handler done = std::move((*at)->done);
  s.waiting.erase(at);
  return done;
}

void PasswordPool::note_refused(const std::string& source) {
  const auto n = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (refusal_lines().first(source, "busy"))
    log.warn("Password checks are busy: a check from {} was not made ({} not made in all)", source, n);
}

void PasswordPool::enqueue(std::function<bool()> check, std::string key, bool proven, Handler done) {
  const auto now = Clock::now();
  // Built in place, never assigned: this asio's handler type cannot be assigned safely.
  std::optional<Handler> displaced;
  std::string victim_key;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (sources_.size() >= kRememberedSources && !sources_.contains(key)) {
      auto idle = [](const auto& e) { return e.second.waiting.empty() && e.second.running == 0; };
      std::erase_if(sources_, [&](const auto& e) { return idle(e) && !failing(e.second, now); });
      if (sources_.size() >= kRememberedSources) std::erase_if(sources_, idle);
    }
    Source& mine = sources_[key];
    // A credential that matched before is proven whatever its source did since (a typo, or a
    // shared address's wrong logins); the source's own last match proves its next check too.
    const bool credential = proven;
    proven = proven || mine.matched;
    bool newest = false;  // the victim gives its newest waiting check, not its oldest
    Source* victim = nullptr;
    if (mine.waiting.size() + mine.running >= per_source_) {
      // A proven credential is not kept out by its own address's unproven checks: it takes the
      // place of the newest of them, or (all of them running) one place past the share.
      if (credential && newest_unproven(mine)) {
        victim = &mine;
        victim_key = key;
        newest = true;
      } else if (!credential || mine.waiting.size() + mine.running >= 2 * per_source_) {
        refused = true;
      }
    }
    if (!refused && !victim && pending_ >= max_pending_) {
      // Every place is taken. A proven newcomer takes the newest waiting check of the lowest
      // standing; else the source holding the most waiting checks (more than this one's will)
      // gives its oldest waiting one; else a source in worse standing does; else this one is
      // refused. A proven check waiting is never the one that gives way to an unproven one.
      victim = proven ? lowest_standing(key, now, victim_key) : nullptr;
      newest = victim != nullptr;
      if (!victim) waiting_.give_way_to(key, 1, [&](const std::string& k) {
        auto it = sources_.find(k);
        if (it == sources_.end() || !newest_unproven(it->second)) return false;
        victim = &it->second;
        victim_key = k;
        return true;
      });
      if (!victim && !failing(mine, now)) {
        // Every source holds as many as this one will: for a source in good standing, the one in
        // the worst standing gives way, if it fails or has failed at least once more than this
        // one lately, so that many sources each sending a wrong login now and then cannot keep
        // a source that has not failed out.
        const double mine_failed = decayed(mine, now);
        double worst = 0;
        for (auto& [k, other] : sources_) {
          if (&other == &mine || !newest_unproven(other)) continue;
          const double failed = decayed(other, now);
          const bool worse = failed >= mine_failed + kOnceMore || failing(other, now);
          if (!worse || (victim && failed <= worst)) continue;
          victim = &other;
          victim_key = k;
          worst = failed;
        }
      }
      if (!victim) refused = true;
    }
    if (victim) {
      displaced.emplace(take_unproven(*victim, newest));
      waiting_.remove(victim_key);
      --pending_;
    }
    if (refused) {
      // Asking where there is no place is what a flood does: it lowers the source's standing in
      // this pool as a failure does (its login budget is the caller's, and not spent for it).
      mine.failures = decayed(mine, now) + 1;
      mine.failed_at = now;
    } else {
      mine.waiting.push_back(std::make_unique<Job>(Job{std::move(check), std::move(done), ++arrivals_, proven}));
      waiting_.add(key);
      ++pending_;
    }
  }
  if (refused) {
    note_refused(key);
    finish(std::move(done), std::nullopt);
    return;
  }
  if (displaced) {
    note_refused(victim_key);
    finish(std::move(*displaced), std::nullopt);
  }
  asio::post(pool_, [this] { run_next(); });
}

void PasswordPool::run_next() {
  std::unique_ptr<Job> job;
  std::string key;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    Source* next = nullptr;
    int next_rank = 0;
    std::deque<std::unique_ptr<Job>>::iterator next_job;
    for (auto& [k, s] : sources_) {
      if (s.waiting.empty()) continue;
      // A source's proven check goes before its others, in the standing of a proven one: its
      // typos and the wrong logins of its address lower the rest only.
      auto job_at = std::find_if(s.waiting.begin(), s.waiting.end(), [](const auto& j) { return j->proven; });
      const int r = job_at != s.waiting.end() ? 0 : standing(s, now);
      if (job_at == s.waiting.end()) job_at = s.waiting.begin();
      // Sources in better standing first; among equals the one served longest ago, then the one
      // that asked first.
      const bool before = !next || r < next_rank ||
                          (r == next_rank && (s.served_at < next->served_at ||
                                              (s.served_at == next->served_at && (*job_at)->seq < (*next_job)->seq)));
      if (before) {
        next = &s;
        next_rank = r;
        next_job = job_at;
        key = k;
      }
    }
    // A check that gave its place away leaves its turn to nobody.
    if (!next) return;
    job = std::move(*next_job);
    next->waiting.erase(next_job);
    waiting_.remove(key);
    ++next->running;
    next->served_at = ++turn_;
  }
  bool matched = false;
  try {
    matched = job->check();
  } catch (...) {
    matched = false;  // a check that cannot be made matches nothing
  }
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    Source& s = sources_[key];
    --s.running;
    --pending_;
    s.matched = matched;
    if (!matched) {
      s.failures = decayed(s, now) + 1;
      s.failed_at = now;
    }
  }
  finish(std::move(job->done), matched);
}

PasswordPool& PasswordPool::shared() {
  static PasswordPool pool(2, 32, 2);
  return pool;
}

FailedChecks::FailedChecks(std::string what, Limits limits) : what_(std::move(what)), limits_(limits) {
  limits_.burst = std::max(1.0, limits_.burst);
  if (limits_.refill <= Clock::duration::zero()) limits_.refill = std::chrono::seconds(1);
  limits_.sources = std::max<std::size_t>(1, limits_.sources);
}

double FailedChecks::refilled(const Budget& b, Clock::time_point now) const {
  const auto elapsed = std::max(Clock::duration::zero(), now - b.at);
  const double gained = std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(limits_.refill);
  return std::min(limits_.burst, b.left + gained);
}

bool FailedChecks::take(std::string_view address, Clock::time_point now) {
  const std::string source = network::source_share_key(address);
  {
    std::lock_guard lock(mu_);
    auto it = budgets_.find(source);
    if (it == budgets_.end()) {
      if (budgets_.size() >= limits_.sources)
        std::erase_if(budgets_, [&](const auto& e) { return refilled(e.second, now) >= limits_.burst; });
      // Past the addresses tracked a new one is still checked: the pool's bound holds for it.
      if (budgets_.size() >= limits_.sources) return true;
      it = budgets_.emplace(source, Budget{limits_.burst, now}).first;
    }
    Budget& b = it->second;
    b.left = refilled(b, now);
    b.at = now;
    if (b.left >= 1) {
      b.left -= 1;
      return true;
    }
  }
  const auto refused = refused_.fetch_add(1) + 1;
  if (refusal_lines().first(source, what_, now))
    log.warn("Too many failed {} attempts from {}: refused until its budget refills ({} refused in all)", what_,
             source, refused);
  return false;
}

void FailedChecks::give_back(std::string_view address) {
  const std::string source = network::source_share_key(address);
  std::lock_guard lock(mu_);
  auto it = budgets_.find(source);
  if (it == budgets_.end()) return;
  it->second.left = std::min(limits_.burst, it->second.left + 1);
}

unsigned FailedChecks::retry_after(std::string_view address, Clock::time_point now) const {
  const std::string source = network::source_share_key(address);
  std::lock_guard lock(mu_);
  auto it = budgets_.find(source);
  if (it == budgets_.end()) return 1;
  const double missing = std::max(0.0, 1.0 - refilled(it->second, now));
  const double secs = missing * std::chrono::duration<double>(limits_.refill).count();
  return static_cast<unsigned>(std::max(1.0, std::ceil(secs)));
}

std::size_t FailedChecks::sources() const {
  std::lock_guard lock(mu_);
  return budgets_.size();
}

}  // namespace ostrivel::sdk::http
