#include "sdk/network/earned_places.hpp"

#include <algorithm>

namespace ostrivel::sdk::network {
namespace {

std::int64_t count_of(EarnedPlaces::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

void EarnedPlaces::Place::earn(std::uint64_t bytes, Clock::time_point now) {
  if (floor_ == 0 || bytes == 0) return;
  // The floor's bytes of a second buy a second of the place, in proportion, counted from where
  // the holder's earlier media left it (never from now: a trickle must not look busy just after
  // each of its packets), at most a window behind and a window ahead. A holder keeps it while its
  // media over the last window averages the floor and loses it within a window of falling under
  // it; one that fell behind is back once it has made up the window it missed.
  const auto second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  const std::uint64_t capped = std::min<std::uint64_t>(bytes, floor_ * 3600);
  const auto bought = static_cast<std::int64_t>(capped * static_cast<std::uint64_t>(second) / floor_);
  // Inside its grace a place is kept anyway: media then buys from now, so that only media at the
  // floor carries it past the grace, never a trickle sent while it was free.
  const auto now_count = count_of(now);
  const auto held = busy_until_.load(std::memory_order_relaxed);
  const bool in_grace = now_count < grace_until_;
  std::int64_t until = in_grace ? now_count : std::max(held, count_of(now - window_));
  until = std::min(until + bought, count_of(now + window_));
  if (in_grace) until = std::max(until, held);
  busy_until_.store(until, std::memory_order_relaxed);
}

void EarnedPlaces::Place::busy_for(Clock::duration for_how_long, Clock::time_point now) {
  const auto until = count_of(now + for_how_long);
  if (until > busy_until_.load(std::memory_order_relaxed)) busy_until_.store(until, std::memory_order_relaxed);
}

bool EarnedPlaces::Place::lapsed(Clock::time_point now) const {
  return busy_until_.load(std::memory_order_relaxed) <= count_of(now);
}

EarnedPlaces::EarnedPlaces(Texts texts, Rules rules) : texts_(std::move(texts)), rules_(rules) {}

std::shared_ptr<EarnedPlaces::Place> EarnedPlaces::hold(const std::string& source, std::function<void()> close,
                                                        Clock::time_point now) {
  auto p = std::make_shared<Place>();
  p->source_ = source;
  p->close_ = std::move(close);
  p->floor_ = rules_.floor_bytes_per_second;
  p->window_ = rules_.window;
  p->busy_until_.store(count_of(now + rules_.grace), std::memory_order_relaxed);
  p->grace_until_ = count_of(now + rules_.grace);
  std::lock_guard lock(mu_);
  auto& list = places_[source];
  p->at_ = list.insert(list.end(), p.get());
  holdings_.add(source);
  return p;
}

void EarnedPlaces::release(const std::shared_ptr<Place>& p) {
  if (!p) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = places_.find(p->source_);
  if (it == places_.end()) return;
  it->second.erase(p->at_);
  if (it->second.empty()) places_.erase(it);
  if (!p->closing_) holdings_.remove(p->source_);
  dropped = std::move(p->close_);
  p->close_ = nullptr;
}

bool EarnedPlaces::give_way_to(const std::string& newcomer, Clock::time_point now) {
  std::function<void()> close;
  std::string from;
  {
    std::lock_guard lock(mu_);
    holdings_.give_way_to(newcomer, 1, [&](const std::string& source) {
      auto it = places_.find(source);
      if (it == places_.end()) return false;
      for (Place* p : it->second) {
        if (p->closing_ || !p->lapsed(now)) continue;
        p->closing_ = true;
        close = std::move(p->close_);
        p->close_ = nullptr;
        from = source;
        return true;
      }
      return false;
    });
    if (from.empty()) return false;
    holdings_.remove(from);
  }
  const auto n = displaced_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (lines_.first(from, "gives way", now))
    texts_.log.info("{} places are full: closing the oldest place of {} that kept no media going, the address "
                    "holding the most ({} closed in all)",
                    texts_.door, from, n);
  if (close) close();
  return true;
}

std::uint64_t EarnedPlaces::held(const std::string& source) const {
  std::lock_guard lock(mu_);
  return holdings_.held(source);
}

}  // namespace ostrivel::sdk::network
