#pragma once
// Calls whose request message has not arrived. Every call here is unary and its message comes
// with its headers, so a call that waits is a client holding it open: gRPC keeps such a call
// (about 20 KiB) for as long as its connection lives, and a connection with a call in flight is
// never idle. What they hold is bounded in all and per address, so that one address holding its
// share leaves the others theirs.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrivel::grpc {

class WaitingCalls {
 public:
  // `per_address` 0: a tenth of the cap.
  explicit WaitingCalls(std::size_t cap, std::size_t per_address = 0)
      : cap_(cap), share_(per_address ? per_address : std::max<std::size_t>(1, cap / 10)) {}

  // A place for a call of `address`, or false when the cap or the address's share is full.
  bool take(const std::string& address) {
    std::lock_guard lock(mu_);
    if (total_ >= cap_) return false;
    auto& n = by_address_[address];
    if (n >= share_) return false;
    ++n;
    ++total_;
    return true;
  }
  void give_back(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second == 0) return;
    --total_;
    if (--it->second == 0) by_address_.erase(it);
  }
  std::size_t total() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  mutable std::mutex mu_;
  const std::size_t cap_;
  const std::size_t share_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;
};

}  // namespace ostrivel::grpc
