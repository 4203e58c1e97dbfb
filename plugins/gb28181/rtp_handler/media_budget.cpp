/*
 * Counts the bytes that sessions hold for units in assembly, per source key and in total, under
 * one mutex. A session gets a Hold and reports its whole size through hold_bytes; take() then
 * grants it, refuses it, or at the total first empties other sessions' holds. A session emptied
 * that way learns of it from its flag at the next hold_bytes, and from its callback if it set one.
 * Releasing the Hold gives back the bytes and removes the entry.
 */
#include "rtp_handler/media_budget.hpp"

#include <algorithm>
#include <cstdint>

#include "sdk/network/source_key.hpp"

namespace plugin_gb28181::rtp_handler {

namespace {
// A share of 0 becomes a tenth of the total, at least 1, and no share exceeds the total: 1000
// gives 100, 5 gives 1.
MediaBudget::Limits resolved(MediaBudget::Limits l) {
  if (l.per_source == 0) l.per_source = std::max<std::uint64_t>(l.total / 10, 1);
  l.per_source = std::min(l.per_source, l.total);
  return l;
}

std::int64_t now_count() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Sessions of one address asked in turn at most, and sessions that give way for one growth: a
// growth is one step of a unit (at most twice what it held), and a unit is at most 8 MiB.
constexpr std::size_t kMaxGivers = 16;
}  // namespace

// One session's hold, as the budget sees it (under its mutex, but for the unit's start).
struct MediaBudget::Entry {
  std::string source;
  // Counted in holdings_ under the same source; the two change together.
  std::uint64_t held = 0;
  // Its bytes went to a newcomer and the session has not yet heard: written under the mutex, read
  // by the session's own thread without it (a packet that changes nothing takes no lock).
  std::atomic<bool> gave_way{false};
  // Written by the session without the mutex while make_room compares it, hence atomic.
  std::atomic<std::int64_t> unit_since{0};
  std::function<void()> tell;
  // Its place in the source's list, so that forget() erases it without a search.
  std::list<Entry*>::iterator at;
};

MediaBudget::MediaBudget(Limits limits) : limits_(resolved(limits)) {}

// hold() calls shared_from_this, which needs a shared_ptr to own the budget.
std::shared_ptr<MediaBudget> MediaBudget::create(Limits limits) {
  return std::shared_ptr<MediaBudget>(new MediaBudget(limits));
}

MediaBudget::Hold MediaBudget::hold(std::string_view source) {
  auto key = ostrivel::sdk::network::source_share_key(source);
  auto e = std::make_shared<Entry>();
  e->source = key;
  e->unit_since.store(now_count(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    auto& list = entries_[key];
    // The list keeps a bare pointer; the Hold owns the entry and must have it forgotten before it
    // dies.
    e->at = list.insert(list.end(), e.get());
  }
  return Hold(shared_from_this(), std::move(key), std::move(e));
}

void MediaBudget::forget(const std::shared_ptr<Entry>& e) {
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (e->held) holdings_.remove(e->source, e->held);
    e->held = 0;
    if (auto it = entries_.find(e->source); it != entries_.end()) {
      it->second.erase(e->at);
      if (it->second.empty()) entries_.erase(it);
    }
    dropped = std::move(e->tell);
    e->tell = nullptr;
  }
}

// Empties one session's hold, the one whose unit began earliest among those looked at; mu_ must be
// held. The newcomer, sessions already emptied and sessions holding nothing are passed over.
bool MediaBudget::make_room(const Entry& newcomer, std::uint64_t more, std::vector<std::function<void()>>& tell) {
  Entry* giver = nullptr;
  holdings_.give_way_to(newcomer.source, more, [&](const std::string& source) {
    auto it = entries_.find(source);
    if (it == entries_.end()) return false;
    std::size_t asked = 0;
    for (Entry* e : it->second) {
      if (++asked > 4 * kMaxGivers) break;
      if (e == &newcomer || e->gave_way.load(std::memory_order_relaxed) || e->held == 0) continue;
      if (!giver || e->unit_since.load(std::memory_order_relaxed) < giver->unit_since.load(std::memory_order_relaxed))
        giver = e;
    }
    return giver != nullptr;
  });
  if (!giver) return false;
  holdings_.remove(giver->source, giver->held);
  giver->held = 0;
  // Pairs with the acquire load in hold_bytes.
  giver->gave_way.store(true, std::memory_order_release);
  // Only collected here; take() calls it after unlocking.
  if (giver->tell) tell.push_back(giver->tell);
  given_way_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

MediaBudget::Refusal MediaBudget::take(Entry& e, std::uint64_t to) {
  std::vector<std::function<void()>> tell;
  Refusal r = Refusal::None;
  {
    std::lock_guard lock(mu_);
    if (e.gave_way.load(std::memory_order_relaxed)) {
      // The flag is used up by one call. The next one starts from a hold of 0.
      e.gave_way.store(false, std::memory_order_relaxed);
      // It holds nothing now; a session giving all back has heard enough.
      if (to != 0) return Refusal::GaveWay;
      return Refusal::None;
    }
    if (to <= e.held) {
      holdings_.remove(e.source, e.held - to);
      e.held = to;
      return Refusal::None;
    }
    const std::uint64_t more = to - e.held;
    // Checked before the total, so a source past its share pushes nobody out. With a share of 100
    // and 80 held by the source, a session going from 30 to 60 asks for 30 more and is refused, as
    // 110 is past 100.
    if (holdings_.held(e.source) + more > limits_.per_source) return Refusal::Share;
    // Each round frees one session's whole hold, which may not be enough, so it repeats up to the
    // bound.
    for (std::size_t i = 0; holdings_.total() + more > limits_.total && i < kMaxGivers; ++i)
      if (!make_room(e, more, tell)) break;
    if (holdings_.total() + more > limits_.total) {
      r = Refusal::Total;
    } else {
      holdings_.add(e.source, more);
      e.held = to;
    }
  }
  // Run without mu_, so that a callback can use the budget, whose methods lock it themselves.
  for (auto& t : tell) t();
  return r;
}

std::uint64_t MediaBudget::room_of(const std::string& source) const {
  std::lock_guard lock(mu_);
  const std::uint64_t of_source = holdings_.held(source);
  const std::uint64_t used = holdings_.total();
  // The inner minimums keep the unsigned subtractions from wrapping below zero.
  return std::min(limits_.per_source - std::min(of_source, limits_.per_source), limits_.total - std::min(used, limits_.total));
}

std::uint64_t MediaBudget::in_use() const {
  std::lock_guard lock(mu_);
  return holdings_.total();
}

std::uint64_t MediaBudget::held_by(std::string_view source) const {
  const auto key = ostrivel::sdk::network::source_share_key(source);
  std::lock_guard lock(mu_);
  return holdings_.held(key);
}

MediaBudget::Hold& MediaBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The old entry is given back first, while owner_ still points to its budget.
    release();
    owner_ = std::move(o.owner_);
    source_ = std::move(o.source_);
    entry_ = std::move(o.entry_);
    held_ = o.held_;
    o.owner_.reset();
    o.entry_.reset();
    o.held_ = 0;
  }
  return *this;
}

// held_ is the session's own copy of its size, so an unchanged size needs no lock. After a Share
// or Total refusal it keeps the earlier size, which is still held.
MediaBudget::Refusal MediaBudget::Hold::hold_bytes(std::uint64_t bytes) {
  if (!owner_ || !entry_) return Refusal::None;
  if (bytes == held_ && !entry_->gave_way.load(std::memory_order_acquire)) return Refusal::None;
  const auto r = owner_->take(*entry_, bytes);
  if (r == Refusal::None) held_ = bytes;
  // Without this a retry with the old size would pass as unchanged while nothing is counted for
  // it.
  if (r == Refusal::GaveWay) held_ = 0;
  return r;
}

std::uint64_t MediaBudget::Hold::held() const {
  if (!owner_ || !entry_) return 0;
  std::lock_guard lock(owner_->mu_);
  return entry_->held;
}

// A Hold without a budget has no bound.
std::uint64_t MediaBudget::Hold::room() const { return owner_ ? owner_->room_of(source_) : UINT64_MAX; }

void MediaBudget::Hold::on_give_way(std::function<void()> tell) {
  if (!owner_ || !entry_) return;
  std::lock_guard lock(owner_->mu_);
  entry_->tell = std::move(tell);
}

void MediaBudget::Hold::unit_began() {
  if (entry_) entry_->unit_since.store(now_count(), std::memory_order_relaxed);
}

// Can be called again: the pointers are reset, so the entry is forgotten once.
void MediaBudget::Hold::release() {
  if (owner_ && entry_) owner_->forget(entry_);
  entry_.reset();
  held_ = 0;
  owner_.reset();
}

}  // namespace plugin_gb28181::rtp_handler
