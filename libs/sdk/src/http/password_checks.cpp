#include "sdk/http/password_checks.hpp"
#include "sdk/network/source_key.hpp"

#include <boost/asio/co_spawn.hpp>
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

// The budget of an address: an IPv6 peer is one of its /64, which one host or network holds
// whole (a budget per address there would be no budget at all).

}  // namespace

PasswordPool::PasswordPool(unsigned threads, std::size_t max_pending)
    : pool_(std::max(1u, threads)), max_pending_(std::max<std::size_t>(1, max_pending)) {}

PasswordPool::~PasswordPool() { pool_.join(); }

asio::awaitable<std::optional<bool>> PasswordPool::run(std::function<bool()> check) {
  if (pending_.fetch_add(1) >= max_pending_) {
    pending_.fetch_sub(1);
    co_return std::nullopt;
  }
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{pending_};
  auto job = [check = std::move(check)]() -> asio::awaitable<bool> { co_return check(); };
  // The result comes back on the caller's executor: the awaiting coroutine resumes where it ran.
  co_return co_await asio::co_spawn(pool_.get_executor(), std::move(job), asio::use_awaitable);
}

PasswordPool& PasswordPool::shared() {
  static PasswordPool pool(2, 16);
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

void FailedChecks::succeeded(std::string_view address) {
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
