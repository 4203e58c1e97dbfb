#pragma once
// The total that the rings of every publisher without a login share, in bytes of frames as
// received, and who gives way at it: as every shared pool does, the address holding the most
// (more than the pushing publisher's address will once its frame is in) drops its oldest frames.
// A publisher that proved a credential, or whose door did not say who it is, is not charged.
//
// Each anonymous publisher has an Account: its rings count their bytes into it and into the total
// with two atomic adds, and a push looks at the total with one atomic load; the pool's lock is
// taken only by a push that finds the total passed. There the holdings of every account are
// brought into the one order (`SourceHoldings`) and the address that gives way is asked to drop
// the bytes past the total, from its accounts holding the most first.
//
// Dropping from another publisher's rings must not race with that publisher's own writer, the
// one thread that writes its rings. So the pool drops them itself only when it can take that
// publisher's lock exclusively without waiting (every frame write holds it shared, so none runs
// then); otherwise it leaves the bytes in the account's `shed` request, an atomic that the
// publisher's own writer takes and carries out at its next frame. Nothing ever waits for a
// publisher's lock under the pool's lock, so the pool cannot deadlock with a writer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer/ring_buffer.hpp"
#include "sdk/network/source_holdings.hpp"

namespace ostrivel::core::publisher_tracks {

class RingPool {
 public:
  // About seven publishers at their rings' byte bounds; OSTRIVEL_ANONYMOUS_RING_TOTAL_MB lowers or
  // raises it for the process (for tests).
  static constexpr std::uint64_t kDefaultTotal = 512ull * 1024 * 1024;

  class Account final : public buffer::RingCharge {
   public:
    void charge(std::int64_t delta) noexcept override;
    const std::string& source() const { return source_; }
    std::uint64_t held() const { return held_.load(std::memory_order_acquire); }
    // The bytes the pool asked this account's writer to drop at its next frame (taken once).
    std::uint64_t take_shed() noexcept {
      return shed_.load(std::memory_order_relaxed) == 0 ? 0 : shed_.exchange(0, std::memory_order_acq_rel);
    }
    std::uint64_t shed_asked() const { return shed_.load(std::memory_order_acquire); }

   private:
    friend class RingPool;
    Account(RingPool& pool, std::string source, std::function<bool(std::uint64_t)> try_shed)
        : pool_(pool), source_(std::move(source)), try_shed_(std::move(try_shed)) {}
    RingPool& pool_;
    const std::string source_;
    // Drops bytes from the owner's rings now, if it can without waiting for its writer.
    const std::function<bool(std::uint64_t)> try_shed_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> shed_{0};
    std::uint64_t counted_ = 0;  // what the holdings have of it, under the pool's lock
    bool open_ = true;           // under the pool's lock
  };

  explicit RingPool(std::uint64_t total);
  RingPool(const RingPool&) = delete;
  RingPool& operator=(const RingPool&) = delete;

  // The pool of the process.
  static RingPool& process();

  // An anonymous publisher from `source` (its address, kept as its share key) begins. `try_shed(bytes)` drops that many
  // bytes of its oldest frames now and returns true, or returns false at once when its writer may
  // be running; it is called only under the pool's lock, and never after close().
  std::shared_ptr<Account> open(std::string source, std::function<bool(std::uint64_t)> try_shed);
  // The publisher ends: `detach` (run under the pool's lock, so that no dropping for another push
  // runs meanwhile) gives its rings' bytes back; what is left is no longer counted either.
  void close(const std::shared_ptr<Account>& account, const std::function<void()>& detach = {});

  // After the account's writer stored a frame (charged already): one atomic load while the total
  // holds.
  void pushed(Account& account) {
    if (total_.load(std::memory_order_acquire) > limit_) give_way(account);
  }

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return total_.load(std::memory_order_acquire); }
  std::uint64_t held_by(std::string_view source) const;
  // Addresses asked to give way at the total, so far (each asking counted once, a pusher that
  // makes its own room included).
  std::uint64_t given_way() const { return given_way_.load(std::memory_order_relaxed); }

 private:
  void give_way(Account& pusher);
  // Under mu_: the holdings of every account as their counts are now.
  void sync_holdings();
  // Under mu_: drops `bytes` from the accounts of `source`, holding the most first. The pusher's
  // own account is only asked (its writer is this thread, inside its frame write).
  void shed_from(const std::string& source, std::uint64_t bytes, const Account* pusher);

  const std::uint64_t limit_;
  alignas(64) std::atomic<std::uint64_t> total_{0};
  mutable std::mutex mu_;
  sdk::network::SourceHoldings<std::string> holdings_;
  std::map<std::string, std::vector<Account*>, std::less<>> by_source_;
  std::atomic<std::uint64_t> given_way_{0};
};

}  // namespace ostrivel::core::publisher_tracks
