#include "http/server/body_budget.hpp"

#include <algorithm>

#include "sdk/network/source_key.hpp"

namespace ostrivel::http {

std::shared_ptr<BodyBudget> BodyBudget::for_largest_body(std::uint64_t max_body_bytes) {
  constexpr std::uint64_t kFloor = 1024 * 1024;  // small bodies are never refused for a small bound
  const std::uint64_t one = std::max(max_body_bytes, kFloor);
  return create(one * 16, one * 4);
}

std::shared_ptr<BodyBudget> BodyBudget::create(std::uint64_t total, std::uint64_t per_address) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(total, per_address));
}

BodyBudget::Hold BodyBudget::hold(std::string_view address) {
  return Hold(shared_from_this(), sdk::network::source_share_key(address));
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    address_ = std::move(o.address_);
    held_ = o.held_;
    o.held_ = 0;
  }
  return *this;
}

bool BodyBudget::Hold::grow_to(std::uint64_t bytes) {
  if (!owner_) return false;
  if (bytes <= held_) return true;
  if (!owner_->take(address_, bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyBudget::Hold::release() {
  if (owner_ && held_ > 0) owner_->give_back(address_, held_);
  held_ = 0;
}

bool BodyBudget::take(const std::string& address, std::uint64_t more) {
  std::lock_guard lock(mu_);
  if (more > total_ - used_) return false;
  auto it = by_address_.find(address);
  const std::uint64_t mine = it == by_address_.end() ? 0 : it->second;
  if (more > per_address_ - std::min(per_address_, mine)) return false;
  used_ += more;
  if (it == by_address_.end()) by_address_.emplace(address, more);
  else it->second += more;
  return true;
}

void BodyBudget::give_back(const std::string& address, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) by_address_.erase(it);
}

std::uint64_t BodyBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace ostrivel::http
