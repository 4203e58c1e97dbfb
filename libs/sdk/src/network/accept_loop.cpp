#include "sdk/network/accept_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace ostrivel::sdk::network {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  if (a.is_v6()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

std::size_t default_connections_per_address(std::size_t max_connections) {
  return std::max<std::size_t>(1, max_connections / 10);
}

// ---- Admission

// A connection's place: its address's key, its entry among that address's places and its state,
// which the connection's own thread moves between quiet and busy without the gate's lock.
struct ConnectionGate::Place {
  enum : std::uint8_t { unoffered, quiet, busy, closing, ended };
  std::atomic<std::uint8_t> state{unoffered};
  // While busy: the steady clock's count past which the place may give way, 0 when it stays busy
  // until it goes idle.
  std::atomic<std::int64_t> busy_until{0};
  boost::asio::ip::address key;
  // Written once by the offer before the state first turns quiet; taken under the gate's mutex
  // (by the newcomer it gives way to, or at the release).
  std::function<void()> close;
  std::list<Place*>::iterator at;  // under the gate's mutex
  bool displaced = false;          // under the gate's mutex
  bool long_lived = false;         // under the gate's mutex
  std::weak_ptr<ConnectionGate> gate;
};

ConnectionGate::Admission::Admission(Admission&& o) noexcept
    : gate_(std::move(o.gate_)), place_(std::move(o.place_)) {
  o.gate_.reset();
  o.place_.reset();
}

ConnectionGate::Admission& ConnectionGate::Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    place_ = std::move(o.place_);
    o.gate_.reset();
    o.place_.reset();
  }
  return *this;
}

void ConnectionGate::Admission::release() {
  if (auto g = std::exchange(gate_, nullptr)) g->release(std::exchange(place_, nullptr));
}

ConnectionGate::FirstMessage ConnectionGate::Admission::marker() const { return marker_of(place_); }

ConnectionGate::FirstMessage ConnectionGate::Admission::quiet_until_spoken(std::function<void()> close) {
  if (!gate_) return {};
  return gate_->offer(place_, std::move(close));
}

namespace {

std::int64_t steady_count(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

void ConnectionGate::FirstMessage::operator()() const {
  auto p = place_.lock();
  if (!p) return;
  p->busy_until.store(0, std::memory_order_relaxed);
  std::uint8_t was = p->state.load(std::memory_order_relaxed);
  if (was != Place::quiet) return;  // busy already, never offered, closing or ended
  p->state.compare_exchange_strong(was, Place::busy, std::memory_order_acq_rel, std::memory_order_relaxed);
}

void ConnectionGate::FirstMessage::busy_for(std::chrono::steady_clock::duration for_how_long) const {
  auto p = place_.lock();
  if (!p) return;
  p->busy_until.store(std::max<std::int64_t>(1, steady_count(std::chrono::steady_clock::now() + for_how_long)),
                      std::memory_order_relaxed);
  std::uint8_t was = p->state.load(std::memory_order_relaxed);
  if (was != Place::quiet) return;  // busy already (now until the new end), never offered, closing or ended
  p->state.compare_exchange_strong(was, Place::busy, std::memory_order_acq_rel, std::memory_order_relaxed);
}

bool ConnectionGate::may_give_way(const Place& p, std::chrono::steady_clock::time_point now, std::uint8_t& state) {
  state = p.state.load(std::memory_order_relaxed);
  if (state == Place::quiet) return true;
  if (state != Place::busy) return false;
  const auto until = p.busy_until.load(std::memory_order_relaxed);
  return until != 0 && until <= steady_count(now);
}

void ConnectionGate::FirstMessage::idle() const {
  auto p = place_.lock();
  if (!p) return;
  std::uint8_t was = p->state.load(std::memory_order_relaxed);
  if (was != Place::busy) return;  // quiet already, never offered, closing or ended
  p->state.compare_exchange_strong(was, Place::quiet, std::memory_order_acq_rel, std::memory_order_relaxed);
}

bool ConnectionGate::FirstMessage::hold_long(std::size_t bound) const {
  auto p = place_.lock();
  if (!p) return true;
  auto g = p->gate.lock();
  return !g || g->hold_long(p, bound);
}

void ConnectionGate::FirstMessage::end_long() const {
  auto p = place_.lock();
  if (!p) return;
  if (auto g = p->gate.lock()) g->end_long(p);
}

ConnectionGate::Pace::Pace(FirstMessage place, Clock::duration grace, Clock::time_point now)
    : place_(std::move(place)), until_(now + grace) {
  place_.busy_for(until_ - now);
}

void ConnectionGate::Pace::moved(std::size_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) / static_cast<double>(kFloorRate)));
  until_ = std::min(std::max(until_, now) + earned, now + Clock::duration(kWindow));
  // A renewal that adds nothing to the lapse already set costs no write of the place.
  if (until_ > now) place_.busy_for(until_ - now);
}

// ---- ConnectionGate

std::shared_ptr<ConnectionGate> ConnectionGate::create(AcceptTexts texts, AcceptLimits limits) {
  return std::shared_ptr<ConnectionGate>(new ConnectionGate(std::move(texts), limits));
}

ConnectionGate::ConnectionGate(AcceptTexts texts, AcceptLimits limits)
    : texts_(std::move(texts)),
      configured_max_(std::max<std::size_t>(1, limits.max_connections)),
      configured_share_(limits.max_connections_per_address),
      descriptors_per_connection_(std::max<std::size_t>(1, limits.descriptors_per_connection)),
      max_(configured_max_) {}

asio::ip::address ConnectionGate::key_of(const asio::ip::address& a) {
  // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses: one client, one key. An
  // IPv6 peer is its /64, which one host or network holds whole: a share per IPv6 address would
  // let one host take every place.
  if (!a.is_v6()) return a;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::size_t ConnectionGate::max_connections_per_address() const {
  const std::size_t cap = max_connections();
  const std::size_t share = configured_share_ ? configured_share_ : default_connections_per_address(cap);
  return std::clamp<std::size_t>(share, 1, cap);
}

std::size_t ConnectionGate::open_from(const asio::ip::address& a) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(key_of(a));
  return it == sources_.end() ? 0 : it->second.open;
}

std::uint64_t ConnectionGate::holding(const asio::ip::address& a) const {
  std::lock_guard lock(mu_);
  return holdings_.held(key_of(a));
}

std::size_t ConnectionGate::sources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

void ConnectionGate::set_max_connections(std::size_t max) {
  max_.store(std::max<std::size_t>(1, max), std::memory_order_relaxed);
}

bool ConnectionGate::displace_for(const asio::ip::address& newcomer, std::function<void()>& close,
                                  asio::ip::address& from) {
  // Places busy all (playing, answering) would otherwise be walked whole by every newcomer of a
  // flood, under the lock every accept takes: once a walk has grown long, a source it finds
  // without a quiet place is passed over for a moment.
  // Nor does one newcomer ask more than so many sources (many addresses of a few busy places).
  constexpr std::size_t kShortWalk = 64;
  constexpr std::size_t kSourcesAsked = 256;
  constexpr auto kBusyRecheck = std::chrono::milliseconds(100);
  const auto now = std::chrono::steady_clock::now();
  std::size_t walked = 0, asked = 0;
  Place* victim = nullptr;
  holdings_.give_way_to(newcomer, 1, [&](const asio::ip::address& source) {
    if (++asked > kSourcesAsked) return true;  // no more asking: refused unless found
    auto it = sources_.find(source);
    if (it == sources_.end()) return false;
    Source& s = it->second;
    if (now < s.all_busy_until) return false;
    // Its oldest connection that is quiet, or busy past what it last earned: the ones busy now
    // (playing, publishing, answering) stay.
    for (Place* p : s.places) {
      ++walked;
      std::uint8_t was = Place::quiet;
      if (!may_give_way(*p, now, was)) continue;
      if (p->state.compare_exchange_strong(was, Place::closing, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        victim = p;
        return true;
      }
    }
    if (walked > kShortWalk) s.all_busy_until = now + kBusyRecheck;
    return false;
  });
  walked_.fetch_add(walked, std::memory_order_relaxed);
  if (!victim) return false;
  take_for_newcomer(*victim, close, from);
  return true;
}

ConnectionGate::Admission ConnectionGate::admit(const tcp::endpoint& peer, Refusal* why) {
  const auto key = key_of(peer.address());
  const std::size_t cap = max_connections();
  const std::size_t share = max_connections_per_address();
  Refusal refusal = Refusal::none;
  std::size_t now = 0;
  std::shared_ptr<Place> place;
  std::function<void()> close_victim;
  asio::ip::address victim_from;
  {
    std::lock_guard lock(mu_);
    const std::size_t all = open_.load(std::memory_order_relaxed);
    const std::size_t held = all > displacing_ ? all - displacing_ : 0;
    auto it = sources_.find(key);
    const std::size_t mine = it == sources_.end() ? 0 : it->second.open;
    if (mine >= share) {
      refusal = Refusal::address_share;
    } else if (held >= cap && !displace_for(key, close_victim, victim_from)) {
      refusal = Refusal::cap;
    } else {
      if (it == sources_.end()) it = sources_.try_emplace(key).first;
      place = std::make_shared<Place>();
      place->key = key;
      place->gate = weak_from_this();
      place->at = it->second.places.insert(it->second.places.end(), place.get());
      ++it->second.open;
      holdings_.add(key);
      now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
  }
  if (why) *why = refusal;
  if (refusal == Refusal::none) {
    if (close_victim) {
      displaced_.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t since_last = 0;
      if (displace_log_.should_log(since_last))
        texts_.log.info("{} connection limit of {} reached, closing the oldest idle connection of {}, the address "
                        "holding the most ({} since the last line)",
                        texts_.door, cap, victim_from.to_string(), since_last);
      close_victim();
    }
    if (on_count_) on_count_(now, true);
    return Admission(shared_from_this(), std::move(place));
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  const std::string who = endpoint_text(peer);
  if (refusal == Refusal::cap) {
    tell_cap(cap, key, who);
  } else if (share_log_.first(key.to_string(), "share")) {
    texts_.log.warn("{} connection share of {} per address reached, closing the connection from {}", texts_.door,
                    share, who);
  }
  return Admission();
}

void ConnectionGate::tell_cap(std::size_t cap, const asio::ip::address& key, const std::string& peer) {
  // A flood of connects from one address is refused as fast as it comes: its line is written
  // once a minute with what came since, and another address has a line of its own.
  const std::uint64_t since_last = cap_log_.tally(key.to_string(), "cap");
  if (since_last == 0) return;
  if (texts_.cap_reached) texts_.cap_reached(cap, peer, since_last);
  else if (since_last == 1)
    texts_.log.warn("{} connection limit of {} reached, closing the connection from {}", texts_.door, cap, peer);
  else
    texts_.log.warn("{} connection limit of {} reached, closing the connection from {} ({} refused from {} since the "
                    "last line)",
                    texts_.door, cap, peer, since_last, key.to_string());
}

void ConnectionGate::take_for_newcomer(Place& victim, std::function<void()>& close, asio::ip::address& from) {
  victim.displaced = true;
  ++displacing_;
  holdings_.remove(victim.key);
  drop_long(victim);
  close = std::move(victim.close);
  victim.close = nullptr;
  from = victim.key;
}

void ConnectionGate::drop_long(Place& p) {
  if (!p.long_lived) return;
  p.long_lived = false;
  --long_lived_;
  long_holdings_.remove(p.key);
}

std::size_t ConnectionGate::long_lived() const {
  std::lock_guard lock(mu_);
  return long_lived_;
}

bool ConnectionGate::hold_long(const std::shared_ptr<Place>& p, std::size_t bound) {
  std::function<void()> close_victim;
  asio::ip::address from;
  {
    std::lock_guard lock(mu_);
    const auto state = p->state.load(std::memory_order_relaxed);
    if (state == Place::closing || state == Place::ended) return false;
    if (p->long_lived) return true;
    if (long_lived_ >= std::max<std::size_t>(1, bound)) {
      // The newcomer's long-lived place comes from the address holding the most of them, its
      // oldest that may give way now (quiet, or past what it last earned): one that moves its
      // media or answers at a fair rate stays.
      const auto now = std::chrono::steady_clock::now();
      Place* victim = nullptr;
      std::size_t walked = 0;
      long_holdings_.give_way_to(p->key, 1, [&](const asio::ip::address& source) {
        auto it = sources_.find(source);
        if (it == sources_.end()) return false;
        for (Place* q : it->second.places) {
          ++walked;
          if (!q->long_lived) continue;
          std::uint8_t was = Place::quiet;
          if (!may_give_way(*q, now, was)) continue;
          if (q->state.compare_exchange_strong(was, Place::closing, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            victim = q;
            return true;
          }
        }
        return false;
      });
      walked_.fetch_add(walked, std::memory_order_relaxed);
      if (!victim) return false;
      take_for_newcomer(*victim, close_victim, from);
    }
    p->long_lived = true;
    ++long_lived_;
    long_holdings_.add(p->key);
  }
  if (close_victim) {
    displaced_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t since_last = 0;
    if (displace_log_.should_log(since_last))
      texts_.log.info("{} long-lived replies at their bound of {}, closing the oldest idle one of {}, the address "
                      "holding the most ({} since the last line)",
                      texts_.door, bound, from.to_string(), since_last);
    close_victim();
  }
  return true;
}

void ConnectionGate::end_long(const std::shared_ptr<Place>& p) {
  std::lock_guard lock(mu_);
  drop_long(*p);
}

void ConnectionGate::release(const std::shared_ptr<Place>& p) {
  std::size_t now = 0;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    p->state.store(Place::ended, std::memory_order_release);
    drop_long(*p);
    if (auto it = sources_.find(p->key); it != sources_.end()) {
      it->second.places.erase(p->at);
      if (--it->second.open == 0) sources_.erase(it);
    }
    if (p->displaced) {
      p->displaced = false;
      --displacing_;
    } else {
      holdings_.remove(p->key);
    }
    dropped = std::move(p->close);
    p->close = nullptr;
    now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
  }
  if (on_count_) on_count_(now, false);
}

ConnectionGate::FirstMessage ConnectionGate::offer(const std::shared_ptr<Place>& p, std::function<void()> close) {
  // Once: the close is written before the state says it may be taken.
  if (p->state.load(std::memory_order_relaxed) == Place::unoffered) {
    p->close = std::move(close);
    p->state.store(Place::quiet, std::memory_order_release);
  }
  return FirstMessage(p);
}

std::size_t ConnectionGate::quiet() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  const auto now = std::chrono::steady_clock::now();
  std::uint8_t state = 0;
  for (const auto& [key, source] : sources_)
    for (const Place* p : source.places) n += may_give_way(*p, now, state);
  return n;
}

std::chrono::milliseconds ConnectionGate::accept_failed(const boost::system::error_code& ec) {
  std::uint64_t since_last = 0;
  if (failure_log_.should_log(since_last)) {
    if (texts_.accept_failed) {
      texts_.accept_failed(ec, since_last);
    } else {
      texts_.log.error("Failed to accept {} connection: {}", texts_.door, ec.message());
      if (since_last > 1) texts_.log.debug("{} failed {} accepts since the last report", since_last, texts_.door);
    }
  }
  std::lock_guard lock(backoff_mu_);
  return backoff_.on_error(ec);
}

void ConnectionGate::accept_succeeded() {
  std::lock_guard lock(backoff_mu_);
  backoff_.on_success();
}

// ---- AcceptLoop

std::shared_ptr<AcceptLoop> AcceptLoop::create(tcp::acceptor acceptor, std::shared_ptr<ConnectionGate> gate,
                                               OnAccepted on_accepted, PickExecutor pick) {
  return std::shared_ptr<AcceptLoop>(new AcceptLoop(std::move(acceptor), std::move(gate), std::move(on_accepted),
                                                    std::move(pick)));
}

AcceptLoop::AcceptLoop(tcp::acceptor acceptor, std::shared_ptr<ConnectionGate> gate, OnAccepted on_accepted,
                       PickExecutor pick)
    : acceptor_(std::move(acceptor)),
      pause_(acceptor_.get_executor()),
      gate_(std::move(gate)),
      on_accepted_(std::move(on_accepted)),
      pick_(std::move(pick)) {
  boost::system::error_code ec;
  local_ = acceptor_.local_endpoint(ec);
}

void AcceptLoop::close() {
  closed_.store(true, std::memory_order_relaxed);
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
  });
}

asio::awaitable<void> AcceptLoop::run() {
  auto self = shared_from_this();  // the loop outlives no call of its own
  while (!closed_.load(std::memory_order_relaxed) && acceptor_.is_open()) {
    boost::system::error_code ec;
    tcp::endpoint peer;
    tcp::socket socket(pick_ ? pick_() : acceptor_.get_executor());
    auto op = acceptor_.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (closed_.load(std::memory_order_relaxed) || !acceptor_.is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        // Cancelled from outside (the door's wait on its own stop ended first): the loop ends.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) break;
        continue;
      }
      const auto wait = gate_->accept_failed(ec);
      if (wait.count() > 0) {
        pause_.expires_after(wait);
        boost::system::error_code ignored;
        auto p = pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await std::move(p);
      }
      continue;
    }
    gate_->accept_succeeded();
    auto admission = gate_->admit(peer);
    if (!admission) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    on_accepted_(Accepted{std::move(socket), peer, std::move(admission)});
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace ostrivel::sdk::network
