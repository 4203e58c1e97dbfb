#include "sdk/network/assembly_budget.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <utility>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "sdk/network/source_key.hpp"

namespace ostrivel::sdk::network {

namespace {
const Logger log{"ostrivel::sdk::assembly"};

AssemblyBudget::Limits resolved(AssemblyBudget::Limits l) {
  if (l.per_source == 0) l.per_source = std::max<std::uint64_t>(l.total / 10, 1);
  l.per_source = std::min(l.per_source, l.total);
  return l;
}

std::int64_t now_count() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Holds of one address asked in turn at most, and holds that give way for one growth: a growth
// is one step of a unit, and a unit is at most a few MiB.
constexpr std::size_t kMaxGivers = 16;

RepeatLog::Keyed& lines() {
  static RepeatLog::Keyed keyed(1024, std::chrono::seconds(60));
  return keyed;
}
}  // namespace

struct AssemblyBudget::Source {
  std::string key;
  // Written with the holds' own counts, read without the lock (a growth within the share).
  std::atomic<std::uint64_t> held{0};
  std::list<Entry*> entries;  // under mu_
};

// One holder's hold, as the budget sees it.
struct AssemblyBudget::Entry {
  std::shared_ptr<Source> source;
  std::string kind;
  // Changed by its holder (without the lock) and by a newcomer it gives way to (under the lock),
  // each time by an exchange whose difference goes to the source's and the budget's counts.
  std::atomic<std::uint64_t> held{0};
  // Its bytes went to a newcomer and the holder has not yet heard: set under the lock, read by the
  // holder's own thread without it.
  std::atomic<bool> gave_way{false};
  std::atomic<std::int64_t> unit_since{0};
  std::function<void()> tell;  // under mu_
  std::list<Entry*>::iterator at;
};

namespace {
// Sets what `e` holds and carries the difference to its source and the total.
template <typename E>
void store(E& e, std::atomic<std::uint64_t>& total, std::uint64_t to) {
  const std::uint64_t was = e.held.exchange(to, std::memory_order_acq_rel);
  if (to > was) {
    e.source->held.fetch_add(to - was, std::memory_order_acq_rel);
    total.fetch_add(to - was, std::memory_order_acq_rel);
  } else if (was > to) {
    e.source->held.fetch_sub(was - to, std::memory_order_acq_rel);
    total.fetch_sub(was - to, std::memory_order_acq_rel);
  }
}
}  // namespace

AssemblyBudget::AssemblyBudget(Limits limits) : limits_(resolved(limits)) {}

std::shared_ptr<AssemblyBudget> AssemblyBudget::create(Limits limits) {
  return std::shared_ptr<AssemblyBudget>(new AssemblyBudget(limits));
}

const std::shared_ptr<AssemblyBudget>& AssemblyBudget::in_assembly() {
  static const std::shared_ptr<AssemblyBudget> shared = create(Limits{});
  return shared;
}

AssemblyBudget::Hold AssemblyBudget::hold(std::string_view source, std::string_view kind) {
  auto key = source_share_key(source);
  auto e = std::make_shared<Entry>();
  e->kind = std::string(kind);
  e->unit_since.store(now_count(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    auto& s = sources_[key];
    if (!s) {
      s = std::make_shared<Source>();
      s->key = key;
    }
    e->source = s;
    e->at = s->entries.insert(s->entries.end(), e.get());
  }
  return Hold(shared_from_this(), std::move(key), std::move(e));
}

void AssemblyBudget::forget(const std::shared_ptr<Entry>& e) {
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    store(*e, total_, 0);
    auto& list = e->source->entries;
    list.erase(e->at);
    if (list.empty()) sources_.erase(e->source->key);
    dropped = std::move(e->tell);
    e->tell = nullptr;
  }
}

bool AssemblyBudget::make_room(SourceHoldings<std::string>& order, const Entry& newcomer, std::uint64_t more,
                               std::vector<std::function<void()>>& tell, std::vector<const Entry*>& gave) {
  Entry* giver = nullptr;
  order.give_way_to(newcomer.source->key, more, [&](const std::string& key) {
    auto it = sources_.find(key);
    if (it == sources_.end()) return false;
    std::size_t asked = 0;
    for (Entry* e : it->second->entries) {
      if (++asked > 4 * kMaxGivers) break;
      if (e == &newcomer || e->gave_way.load(std::memory_order_relaxed) || e->held.load(std::memory_order_relaxed) == 0)
        continue;
      if (!giver || e->unit_since.load(std::memory_order_relaxed) < giver->unit_since.load(std::memory_order_relaxed))
        giver = e;
    }
    return giver != nullptr;
  });
  if (!giver) return false;
  giver->gave_way.store(true, std::memory_order_release);
  order.remove(giver->source->key, giver->held.load(std::memory_order_acquire));
  store(*giver, total_, 0);
  if (giver->tell) tell.push_back(giver->tell);
  gave.push_back(giver);
  given_way_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

AssemblyBudget::Refusal AssemblyBudget::take(Entry& e, std::uint64_t to) {
  if (e.gave_way.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    // What it took since it was asked goes back too: it holds nothing now.
    store(e, total_, 0);
    e.gave_way.store(false, std::memory_order_relaxed);
    // A holder giving all back has heard enough.
    return to != 0 ? Refusal::GaveWay : Refusal::None;
  }
  const std::uint64_t was = e.held.load(std::memory_order_relaxed);
  if (to <= was) {
    store(e, total_, to);
    return Refusal::None;
  }
  // Taken first and looked at after, so that holders growing at once never pass the bounds
  // together; a growth past them is given back and asks under the lock.
  store(e, total_, to);
  if (e.source->held.load(std::memory_order_acquire) <= limits_.per_source &&
      total_.load(std::memory_order_acquire) <= limits_.total)
    return Refusal::None;
  store(e, total_, was);
  return grow_slowly(e, was, to);
}

AssemblyBudget::Refusal AssemblyBudget::grow_slowly(Entry& e, std::uint64_t from, std::uint64_t to) {
  std::vector<std::function<void()>> tell;
  std::vector<const Entry*> gave;
  std::vector<std::pair<std::string, std::string>> gave_names;
  Refusal r = Refusal::None;
  const std::uint64_t more = to - from;
  {
    std::lock_guard lock(mu_);
    if (e.source->held.load(std::memory_order_acquire) + more > limits_.per_source) {
      r = Refusal::Share;
    } else {
      // The order is taken once for this growth, and follows what the givers gave.
      SourceHoldings<std::string> order;
      if (total_.load(std::memory_order_acquire) + more > limits_.total)
        for (const auto& [key, s] : sources_) order.add(key, s->held.load(std::memory_order_acquire));
      for (std::size_t i = 0; total_.load(std::memory_order_acquire) + more > limits_.total && i < kMaxGivers; ++i)
        if (!make_room(order, e, more, tell, gave)) break;
      if (total_.load(std::memory_order_acquire) + more > limits_.total) {
        r = Refusal::Total;
      } else {
        store(e, total_, to);
      }
    }
    // Named while the lock keeps the holds that gave way; written once it is let go.
    for (const Entry* g : gave)
      if (!g->kind.empty()) gave_names.emplace_back(g->kind, g->source->key);
  }
  for (const auto& [kind, source] : gave_names) gave_way_line(kind, source);
  if (r != Refusal::None) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    refusal_line(e, r);
  }
  for (auto& t : tell) t();
  return r;
}

void AssemblyBudget::refusal_line(const Entry& e, Refusal why) const {
  if (e.kind.empty() || !lines().first(e.source->key, e.kind)) return;
  if (why == Refusal::Share) {
    log.warn("{} from {} dropped: the address holds its share of {} bytes in assembly ({} refused in all)", e.kind,
             e.source->key, limits_.per_source, refused());
  } else {
    log.warn("{} from {} dropped: units in assembly hold {} of {} bytes ({} refused in all)", e.kind, e.source->key,
             in_use(), limits_.total, refused());
  }
}

void AssemblyBudget::gave_way_line(const std::string& kind, const std::string& source) const {
  if (!lines().first(source, kind + " gave way")) return;
  log.warn("{} from {} dropped for a newcomer: its address held the most of {} bytes in assembly ({} dropped so in all)",
           kind, source, limits_.total, given_way());
}

std::uint64_t AssemblyBudget::held_by(std::string_view source) const {
  const auto key = source_share_key(source);
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  return it == sources_.end() ? 0 : it->second->held.load(std::memory_order_relaxed);
}

AssemblyBudget::Hold& AssemblyBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    source_ = std::move(o.source_);
    entry_ = std::move(o.entry_);
    o.owner_.reset();
    o.entry_.reset();
  }
  return *this;
}

AssemblyBudget::Refusal AssemblyBudget::Hold::hold_bytes(std::uint64_t bytes) {
  if (!owner_ || !entry_) return Refusal::None;
  if (bytes == entry_->held.load(std::memory_order_relaxed) && !entry_->gave_way.load(std::memory_order_acquire))
    return Refusal::None;
  return owner_->take(*entry_, bytes);
}

std::uint64_t AssemblyBudget::Hold::held() const {
  return entry_ ? entry_->held.load(std::memory_order_acquire) : 0;
}

std::uint64_t AssemblyBudget::Hold::room() const {
  if (!owner_ || !entry_) return UINT64_MAX;
  const auto& l = owner_->limits_;
  const std::uint64_t of_source = entry_->source->held.load(std::memory_order_acquire);
  const std::uint64_t used = owner_->in_use();
  return std::min(l.per_source - std::min(of_source, l.per_source), l.total - std::min(used, l.total));
}

void AssemblyBudget::Hold::on_give_way(std::function<void()> tell) {
  if (!owner_ || !entry_) return;
  std::lock_guard lock(owner_->mu_);
  entry_->tell = std::move(tell);
}

void AssemblyBudget::Hold::unit_began() {
  if (entry_) entry_->unit_since.store(now_count(), std::memory_order_relaxed);
}

void AssemblyBudget::Hold::release() {
  if (owner_ && entry_) owner_->forget(entry_);
  entry_.reset();
  owner_.reset();
}

}  // namespace ostrivel::sdk::network
