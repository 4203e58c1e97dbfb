#include "http/server/event_streams.hpp"

namespace ostrivel::http {

std::shared_ptr<EventStreamSlots> EventStreamSlots::create(std::size_t total, std::size_t per_address) {
  return std::shared_ptr<EventStreamSlots>(new EventStreamSlots(total, per_address));
}

EventStreamSlots::Slot::~Slot() {
  if (owner_) owner_->give_back(address_);
}

EventStreamSlots::Slot EventStreamSlots::take(const std::string& address, Refusal& refusal) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) {
    refusal = Refusal::Total;
    return {};
  }
  auto& mine = by_address_[address];
  if (mine >= per_address_) {
    refusal = Refusal::Address;
    return {};
  }
  ++mine;
  ++open_;
  refusal = Refusal::None;
  return Slot(shared_from_this(), address);
}

void EventStreamSlots::give_back(const std::string& address) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = by_address_.find(address);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

std::size_t EventStreamSlots::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace ostrivel::http
