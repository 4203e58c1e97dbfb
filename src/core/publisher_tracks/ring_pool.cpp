#include "core/publisher_tracks/ring_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "sdk/network/source_key.hpp"

namespace ostrivel::core::publisher_tracks {

namespace {
const ostrivel::Logger log{"ostrivel::core::publisher_tracks"};

std::uint64_t process_total() {
  if (const char* v = std::getenv("OSTRIVEL_ANONYMOUS_RING_TOTAL_MB")) {
    char* end = nullptr;
    const unsigned long long mb = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0' && mb > 0 && mb < (1ull << 20)) return mb * 1024 * 1024;
  }
  return RingPool::kDefaultTotal;
}
}  // namespace

void RingPool::Account::charge(std::int64_t delta) noexcept {
  if (delta == 0) return;
  const auto d = static_cast<std::uint64_t>(delta);  // a fall wraps, as the counts rise again by it
  held_.fetch_add(d, std::memory_order_acq_rel);
  pool_.total_.fetch_add(d, std::memory_order_acq_rel);
}

RingPool::RingPool(std::uint64_t total) : limit_(total) {}

RingPool& RingPool::process() {
  // Never destroyed: a publisher that outlives the process's static objects still gives back.
  static RingPool* pool = new RingPool(process_total());
  return *pool;
}

std::shared_ptr<RingPool::Account> RingPool::open(std::string source, std::function<bool(std::uint64_t)> try_shed) {
  std::shared_ptr<Account> a(new Account(*this, sdk::network::source_share_key(source), std::move(try_shed)));
  std::lock_guard lk(mu_);
  by_source_[a->source_].push_back(a.get());
  return a;
}

void RingPool::close(const std::shared_ptr<Account>& a, const std::function<void()>& detach) {
  if (!a) return;
  std::lock_guard lk(mu_);
  if (!a->open_) return;
  a->open_ = false;
  if (detach) detach();
  holdings_.remove(a->source_, a->counted_);
  a->counted_ = 0;
  if (auto it = by_source_.find(a->source_); it != by_source_.end()) {
    std::erase(it->second, a.get());
    if (it->second.empty()) by_source_.erase(it);
  }
  // The owner gave its rings' bytes back already; anything left is no longer anyone's.
  total_.fetch_sub(a->held_.exchange(0, std::memory_order_acq_rel), std::memory_order_acq_rel);
}

std::uint64_t RingPool::held_by(std::string_view source) const {
  std::lock_guard lk(mu_);
  std::uint64_t n = 0;
  if (auto it = by_source_.find(source); it != by_source_.end())
    for (const Account* a : it->second) n += a->held();
  return n;
}

void RingPool::sync_holdings() {
  for (auto& [source, accounts] : by_source_) {
    for (Account* a : accounts) {
      const std::uint64_t now = a->held();
      if (now > a->counted_) holdings_.add(source, now - a->counted_);
      if (now < a->counted_) holdings_.remove(source, a->counted_ - now);
      a->counted_ = now;
    }
  }
}

void RingPool::shed_from(const std::string& source, std::uint64_t bytes, const Account* pusher) {
  auto it = by_source_.find(source);
  if (it == by_source_.end()) return;
  std::vector<Account*> accounts = it->second;
  std::sort(accounts.begin(), accounts.end(), [](const Account* x, const Account* y) { return x->held() > y->held(); });
  for (Account* a : accounts) {
    if (bytes == 0) break;
    const std::uint64_t part = std::min(bytes, a->held());
    if (part == 0) continue;
    bytes -= part;
    // Without the owner's writer running the bytes go now; else its writer drops them at its next
    // frame (the request only grows, so two askings before that frame ask for the larger).
    if (a != pusher && a->try_shed_ && a->try_shed_(part)) continue;
    std::uint64_t asked = a->shed_.load(std::memory_order_acquire);
    while (asked < part && !a->shed_.compare_exchange_weak(asked, part, std::memory_order_acq_rel)) {
    }
  }
}

void RingPool::give_way(Account& pusher) {
  static RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  std::lock_guard lk(mu_);
  if (!pusher.open_) return;
  const std::uint64_t total = total_.load(std::memory_order_acquire);
  if (total <= limit_) return;
  const std::uint64_t over = total - limit_;
  sync_holdings();
  const auto gives_way = [&](const std::string& source) {
    given_way_.fetch_add(1, std::memory_order_relaxed);
    if (lines.first(source, "ring pool give way"))
      log.warn("Publishers from {} hold {} bytes of the {} that anonymous publishers share: their oldest frames "
               "give way",
               source, holdings_.held(source), limit_);
    shed_from(source, over, &pusher);
  };
  // The pusher's frame is in its holding already: an address gives way while it holds more.
  const bool gave = holdings_.give_way_to(pusher.source_, 0, [&](const std::string& source) {
    gives_way(source);
    return true;
  });
  // No other address holds more than the pusher's: the pusher's own oldest frames make the room.
  if (!gave) gives_way(pusher.source_);
}

}  // namespace ostrivel::core::publisher_tracks
