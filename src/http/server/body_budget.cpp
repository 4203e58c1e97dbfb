/*
 * Counts the bytes of request bodies in progress against one shared limit and decides, for each
 * growth, whether it fits, whether other bodies are cut short for it, or whether it is refused. A
 * hold starts with no bytes, grows through grow_to() as data arrives, and puts its bytes back on
 * release. take() does the deciding; uncount() undoes its counting, both on release and when a
 * body gives way. Totals, per-source counts and the sets of bodies being read change under one
 * mutex that is not recursive, so code holding it must not call a method that locks again.
 */
#include "http/server/body_budget.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "sdk/network/source_key.hpp"

namespace ostrivel::http {

namespace {
const Logger log{"ostrivel::http::server"};

// One newcomer makes at most this many bodies give way; past them it is refused (the bodies of
// a full budget are seldom so small that more are needed).
constexpr int kMostGivingWay = 16;
}  // namespace

std::shared_ptr<BodyBudget> BodyBudget::for_largest_body(std::uint64_t max_body_bytes) {
  constexpr std::uint64_t kFloor = 1024 * 1024;  // small bodies are never refused for a small bound
  const std::uint64_t one = std::max(max_body_bytes, kFloor);
  // A bound of 100 KiB is raised to 1 MiB, which gives 16 MiB in all and 256 KiB of small bodies
  // per source, enough for four of 64 KiB.
  return create(Limits{one * 16, one, one * 4, one / 4, one * 2});
}

std::shared_ptr<BodyBudget> BodyBudget::create(Limits limits) {
  // room_for() subtracts a reserve from the total in unsigned arithmetic, so neither reserve may
  // exceed it. The order matters: verified_reserve is cut to the reserve as already cut.
  limits.reserve = std::min(limits.reserve, limits.total);
  limits.verified_reserve = std::min(limits.verified_reserve, limits.reserve);
  if (limits.small_per_source == 0) limits.small_per_source = limits.per_source;
  return std::shared_ptr<BodyBudget>(new BodyBudget(limits));
}

BodyBudget::Hold BodyBudget::hold(std::string_view address, Kind kind) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and only rise: take() uses 0 for "no body found", and the ordered sets in
  // reading_ yield the oldest hold first.
  const std::uint64_t id = ++next_id_;
  holds_.emplace(id, Entry{sdk::network::source_share_key(address), kind, 0, {}, false});
  return Hold(shared_from_this(), id);
}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The bytes this hold already has go back before it takes over the other's id, or their entry
    // would stay counted with no owner.
    release();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool BodyBudget::Hold::grow_to(std::uint64_t bytes) {
  if (!owner_) return false;
  std::uint64_t have = 0;
  {
    std::lock_guard lock(owner_->mu_);
    auto it = owner_->holds_.find(id_);
    if (it == owner_->holds_.end() || it->second.gave_way) return false;
    have = it->second.held;
  }
  if (bytes <= have) return true;
  // `bytes` is the whole size wanted, so a hold of 64 KiB asked for 100 KiB takes 36 more. The
  // lock is dropped by now because take() locks again; a hold that gave way in between is caught
  // there.
  return owner_->take(id_, bytes - have);
}

std::uint64_t BodyBudget::Hold::held() const {
  if (!owner_) return 0;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->holds_.find(id_);
  return it == owner_->holds_.end() ? 0 : it->second.held;
}

void BodyBudget::Hold::release() {
  if (owner_) owner_->give_back(id_);
  owner_.reset();
  id_ = 0;
}

void BodyBudget::Hold::may_give_way(std::function<void()> give_way) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->holds_.find(id_);
  // A verified caller's body is never the one that gives way.
  if (it == owner_->holds_.end() || it->second.gave_way || it->second.kind == Kind::Verified) return;
  // The callback and the id in reading_ go in under one lock, since take() finds a candidate by
  // that id and then calls what its entry holds.
  it->second.give_way = std::move(give_way);
  owner_->reading_[it->second.source].insert(id_);
}

void BodyBudget::Hold::read_done() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->holds_.find(id_);
  if (it == owner_->holds_.end() || !it->second.give_way) return;
  it->second.give_way = nullptr;
  auto r = owner_->reading_.find(it->second.source);
  if (r == owner_->reading_.end()) return;
  r->second.erase(id_);
  if (r->second.empty()) owner_->reading_.erase(r);
}

bool BodyBudget::Hold::gave_way() const {
  if (!owner_) return false;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->holds_.find(id_);
  return it != owner_->holds_.end() && it->second.gave_way;
}

std::uint64_t BodyBudget::room_for(Kind kind) const {
  std::uint64_t room = limits_.total;
  if (kind == Kind::Anonymous) room -= limits_.reserve;
  else if (kind == Kind::Small) room -= limits_.verified_reserve;
  // `used_` counts all kinds, so verified bytes can push it past another kind's part; min() makes
  // that zero rather than a wrapped number. With 16 MiB in all, reserves of 4 and 2, and 13 in
  // use, an anonymous body has no room, a small one 1 MiB and a verified one 3.
  return room - std::min(room, used_);
}

void BodyBudget::uncount(std::uint64_t id, Entry& e) {
  used_ -= std::min(used_, e.held);
  if (e.kind != Kind::Verified && e.held > 0) {
    held_.remove(e.source, e.held);
    if (auto it = by_address_.find(e.source); it != by_address_.end()) {
      std::uint64_t& mine = e.kind == Kind::Small ? it->second.small : it->second.anonymous;
      mine -= std::min(mine, e.held);
      if (it->second.small == 0 && it->second.anonymous == 0) by_address_.erase(it);
    }
  }
  // With zero left here, the later give_back() of a hold that gave way subtracts nothing a second
  // time.
  e.held = 0;
  if (e.give_way) {
    if (auto r = reading_.find(e.source); r != reading_.end()) {
      r->second.erase(id);
      if (r->second.empty()) reading_.erase(r);
    }
  }
}

bool BodyBudget::take(std::uint64_t id, std::uint64_t more) {
  bool ok = false;
  std::string source;
  {
    std::lock_guard lock(mu_);
    auto it = holds_.find(id);
    if (it == holds_.end() || it->second.gave_way) return false;
    Entry& mine = it->second;
    source = mine.source;
    bool within_share = true;
    if (mine.kind != Kind::Verified) {
      auto a = by_address_.find(mine.source);
      const Held had = a == by_address_.end() ? Held{} : a->second;
      const std::uint64_t share = mine.kind == Kind::Small ? limits_.small_per_source : limits_.per_source;
      const std::uint64_t held = mine.kind == Kind::Small ? had.small : had.anonymous;
      // Small and large bodies of a source are measured against separate shares. Comparing with
      // what is left avoids a sum of held and more that could overflow.
      within_share = more <= share - std::min(share, held);
    }
    if (within_share) {
      // Full: the source holding the most gives way, its oldest body still being read first.
      for (int round = 0; more > room_for(mine.kind) && round < kMostGivingWay; ++round) {
        std::uint64_t giver = 0;
        held_.give_way_to(mine.source, more, [&](const std::string& s) {
          auto r = reading_.find(s);
          if (r == reading_.end()) return false;
          for (std::uint64_t candidate : r->second) {
            if (candidate == id) continue;
            giver = candidate;
            return true;
          }
          return false;
        });
        // No source had a body to offer, so further rounds would find none either.
        if (giver == 0) break;
        Entry& e = holds_.at(giver);
        uncount(giver, e);
        // Under the lock: the reader's read_done() waits for it, so the reader's socket is still
        // there when it is woken.
        if (e.give_way) e.give_way();
        e.give_way = nullptr;
        e.gave_way = true;
        ++gave_way_;
      }
      ok = more <= room_for(mine.kind);
    }
    if (ok) {
      used_ += more;
      mine.held += more;
      if (mine.kind != Kind::Verified) {
        held_.add(mine.source, more);
        Held& h = by_address_[mine.source];
        (mine.kind == Kind::Small ? h.small : h.anonymous) += more;
      }
    } else {
      ++refused_;
    }
  }
  // Called after the lock is gone, since refusal_line() calls refused(), which takes it; `source`
  // is a copy because the entry may not be read unlocked.
  if (!ok) refusal_line(source);
  return ok;
}

void BodyBudget::refusal_line(const std::string& source) {
  static RepeatLog::Keyed lines(1024, std::chrono::seconds(60));
  if (lines.first(source, "body budget"))
    log.warn("Request body from {} refused: the bodies in progress hold the budget ({} refused in all)", source,
             refused());
}

void BodyBudget::give_back(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(id);
  if (it == holds_.end()) return;
  uncount(id, it->second);
  holds_.erase(it);
}

std::uint64_t BodyBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::uint64_t BodyBudget::held_by(std::string_view address) const {
  std::lock_guard lock(mu_);
  return held_.held(sdk::network::source_share_key(address));
}

std::uint64_t BodyBudget::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::uint64_t BodyBudget::gave_way() const {
  std::lock_guard lock(mu_);
  return gave_way_;
}

}  // namespace ostrivel::http
