/*
 * Hands out a bounded number of stream places, in all and per source key. take() records each
 * place in streams_ and held_ under mu_ and returns a Slot, whose release() gives it back. While a
 * stream is offered, its id is also in offered_, where take() looks for one to close when the pool
 * is full. A stream that gave way leaves held_ at once, but its entry stays until its Slot is
 * released.
 */
#include "http/server/event_streams.hpp"

#include "sdk/network/source_key.hpp"

namespace ostrivel::http {

std::shared_ptr<EventStreamSlots> EventStreamSlots::create(std::size_t total, std::size_t per_address) {
  return std::shared_ptr<EventStreamSlots>(new EventStreamSlots(total, per_address));
}

EventStreamSlots::Slot& EventStreamSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // The place held so far goes back first: once owner_ and id_ are overwritten, nothing could
    // remove its entry or its count.
    release();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void EventStreamSlots::Slot::release() {
  if (owner_) owner_->give_back(id_);
  owner_.reset();
  id_ = 0;
}

EventStreamSlots::Slot::Offered EventStreamSlots::Slot::may_give_way(std::function<void()> close) {
  if (owner_) owner_->offer(id_, std::move(close));
  return Offered(this);
}

EventStreamSlots::Slot::Offered::~Offered() {
  if (slot_ && slot_->owner_) slot_->owner_->withdraw(slot_->id_);
}

bool EventStreamSlots::Slot::gave_way() const {
  if (!owner_) return false;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->streams_.find(id_);
  return it == owner_->streams_.end() || it->second.gave_way;
}

EventStreamSlots::Slot EventStreamSlots::take(const std::string& address, Refusal& refusal) {
  const std::string source = sdk::network::source_share_key(address);
  std::lock_guard lock(mu_);
  // Tested before the total, so a source at its own bound is refused without closing another
  // stream.
  if (held_.held(source) >= per_address_) {
    refusal = Refusal::Address;
    return {};
  }
  if (held_.total() >= total_) {
    std::uint64_t giver = 0;
    held_.give_way_to(source, 1, [&](const std::string& s) {
      auto it = offered_.find(s);
      if (it == offered_.end() || it->second.empty()) return false;
      // Ids only grow, so the smallest in the set is the source's oldest offered stream; 0 can
      // mean "none" because the first id is 1.
      giver = *it->second.begin();
      return true;
    });
    if (giver == 0) {
      refusal = Refusal::Total;
      return {};
    }
    Entry& e = streams_.at(giver);
    auto o = offered_.find(e.source);
    o->second.erase(giver);
    if (o->second.empty()) offered_.erase(o);
    // The place is uncounted here, not when the closed stream ends: with a total of 256, held_
    // goes to 255 and back to 256 below.
    held_.remove(e.source);
    e.gave_way = true;
    ++gave_way_;
    // Under the lock: the stream's withdraw() waits for it, so its connection is still there.
    if (e.close) e.close();
    e.close = nullptr;
  }
  const std::uint64_t id = ++next_id_;
  streams_.emplace(id, Entry{source, {}, false});
  held_.add(source);
  refusal = Refusal::None;
  return Slot(shared_from_this(), id);
}

void EventStreamSlots::offer(std::uint64_t id, std::function<void()> close) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.gave_way) return;
  it->second.close = std::move(close);
  offered_[it->second.source].insert(id);
}

void EventStreamSlots::withdraw(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Since take() calls `close` under the same lock, a call already running has finished by now,
  // and no later one can start.
  it->second.close = nullptr;
  if (auto o = offered_.find(it->second.source); o != offered_.end()) {
    o->second.erase(id);
    if (o->second.empty()) offered_.erase(o);
  }
}

void EventStreamSlots::give_back(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (auto o = offered_.find(it->second.source); o != offered_.end()) {
    o->second.erase(id);
    if (o->second.empty()) offered_.erase(o);
  }
  // For a stream that gave way, take() has already removed the count; doing it again would free a
  // place someone else holds.
  if (!it->second.gave_way) held_.remove(it->second.source);
  streams_.erase(it);
}

std::size_t EventStreamSlots::open() const {
  std::lock_guard lock(mu_);
  return held_.total();
}

std::uint64_t EventStreamSlots::gave_way() const {
  std::lock_guard lock(mu_);
  return gave_way_;
}

}  // namespace ostrivel::http
