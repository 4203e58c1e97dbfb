#include "http/server/body_budget.hpp"

#include <algorithm>

#include "sdk/network/source_key.hpp"

namespace ostrivel::http {

std::shared_ptr<BodyBudget> BodyBudget::for_largest_body(std::uint64_t max_body_bytes) {
  constexpr std::uint64_t kFloor = 1024 * 1024;  // small bodies are never refused for a small bound
  const std::uint64_t one = std::max(max_body_bytes, kFloor);
  return create(Limits{one * 16, one, one * 4, one / 4});
}

std::shared_ptr<BodyBudget> BodyBudget::create(Limits limits) {
  limits.reserve = std::min(limits.reserve, limits.total);
  if (limits.small_per_source == 0) limits.small_per_source = limits.per_source;
  return std::shared_ptr<BodyBudget>(new BodyBudget(limits));
}

BodyBudget::Hold BodyBudget::hold(std::string_view address, Kind kind) {
  return Hold(shared_from_this(), sdk::network::source_share_key(address), kind);
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    address_ = std::move(o.address_);
    kind_ = o.kind_;
    held_ = o.held_;
    o.held_ = 0;
  }
  return *this;
}

bool BodyBudget::Hold::grow_to(std::uint64_t bytes) {
  if (!owner_) return false;
  if (bytes <= held_) return true;
  if (!owner_->take(address_, kind_, bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyBudget::Hold::release() {
  if (owner_ && held_ > 0) owner_->give_back(address_, kind_, held_);
  held_ = 0;
}

bool BodyBudget::take(const std::string& address, Kind kind, std::uint64_t more) {
  std::lock_guard lock(mu_);
  const std::uint64_t room = kind == Kind::Anonymous ? limits_.total - limits_.reserve : limits_.total;
  if (more > room - std::min(room, used_)) return false;
  if (kind == Kind::Verified) {
    used_ += more;
    return true;
  }
  auto it = by_address_.find(address);
  const Held mine = it == by_address_.end() ? Held{} : it->second;
  const std::uint64_t share = kind == Kind::Small ? limits_.small_per_source : limits_.per_source;
  const std::uint64_t had = kind == Kind::Small ? mine.small : mine.anonymous;
  if (more > share - std::min(share, had)) return false;
  used_ += more;
  if (it == by_address_.end()) it = by_address_.emplace(address, Held{}).first;
  (kind == Kind::Small ? it->second.small : it->second.anonymous) += more;
  return true;
}

void BodyBudget::give_back(const std::string& address, Kind kind, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
  if (kind == Kind::Verified) return;
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  std::uint64_t& mine = kind == Kind::Small ? it->second.small : it->second.anonymous;
  mine -= std::min(mine, bytes);
  if (it->second.small == 0 && it->second.anonymous == 0) by_address_.erase(it);
}

std::uint64_t BodyBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace ostrivel::http
