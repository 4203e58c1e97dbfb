#include "rtp_handler/media_budget.hpp"

#include <algorithm>
#include <cstdint>

#include "sdk/network/source_key.hpp"

namespace plugin_gb28181::rtp_handler {

namespace {
MediaBudget::Limits resolved(MediaBudget::Limits l) {
  if (l.per_source == 0) l.per_source = std::max<std::uint64_t>(l.total / 10, 1);
  l.per_source = std::min(l.per_source, l.total);
  return l;
}
}  // namespace

MediaBudget::MediaBudget(Limits limits) : limits_(resolved(limits)) {}

std::shared_ptr<MediaBudget> MediaBudget::create(Limits limits) {
  return std::shared_ptr<MediaBudget>(new MediaBudget(limits));
}

MediaBudget::Hold MediaBudget::hold(std::string_view source) {
  return Hold(shared_from_this(), ostrivel::sdk::network::source_share_key(source));
}

MediaBudget::Refusal MediaBudget::take(const std::string& source, std::uint64_t from, std::uint64_t to) {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source);
  const std::uint64_t of_source = it == by_source_.end() ? 0 : it->second;
  if (to > from) {
    const std::uint64_t more = to - from;
    if (of_source + more > limits_.per_source) return Refusal::Share;
    if (used_ + more > limits_.total) return Refusal::Total;
    used_ += more;
    if (it == by_source_.end()) it = by_source_.emplace(source, 0).first;
    it->second += more;
    return Refusal::None;
  }
  const std::uint64_t less = from - to;
  used_ -= less;
  if (it != by_source_.end()) {
    it->second -= less;
    if (it->second == 0) by_source_.erase(it);
  }
  return Refusal::None;
}

std::uint64_t MediaBudget::room_of(const std::string& source) const {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(source);
  const std::uint64_t of_source = it == by_source_.end() ? 0 : it->second;
  return std::min(limits_.per_source - std::min(of_source, limits_.per_source), limits_.total - std::min(used_, limits_.total));
}

std::uint64_t MediaBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::uint64_t MediaBudget::held_by(std::string_view source) const {
  const auto key = ostrivel::sdk::network::source_share_key(source);
  std::lock_guard lock(mu_);
  auto it = by_source_.find(key);
  return it == by_source_.end() ? 0 : it->second;
}

MediaBudget::Hold& MediaBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    source_ = std::move(o.source_);
    held_ = o.held_;
    o.owner_.reset();
    o.held_ = 0;
  }
  return *this;
}

MediaBudget::Refusal MediaBudget::Hold::hold_bytes(std::uint64_t bytes) {
  if (!owner_ || bytes == held_) return Refusal::None;
  const auto r = owner_->take(source_, held_, bytes);
  if (r == Refusal::None) held_ = bytes;
  return r;
}

std::uint64_t MediaBudget::Hold::room() const { return owner_ ? owner_->room_of(source_) : UINT64_MAX; }

void MediaBudget::Hold::release() {
  if (owner_ && held_) owner_->take(source_, held_, 0);
  held_ = 0;
}

}  // namespace plugin_gb28181::rtp_handler
