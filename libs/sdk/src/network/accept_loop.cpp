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

// A connection's place: its address's key and, while it may give way, its entry among the quiet
// ones. Guarded by the gate's mutex.
struct ConnectionGate::Place {
  boost::asio::ip::address key;
  std::function<void()> close;  // from its offer until it ends or gives way
  std::list<std::shared_ptr<Place>>::iterator at;
  bool listed = false;
  bool displaced = false;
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

ConnectionGate::FirstMessage ConnectionGate::Admission::quiet_until_spoken(std::function<void()> close) {
  if (!gate_) return {};
  return gate_->offer(place_, std::move(close));
}

void ConnectionGate::FirstMessage::operator()() const {
  auto p = place_.lock();
  if (!p) return;
  if (auto g = gate_.lock()) g->spoke(p);
}

void ConnectionGate::FirstMessage::idle() const {
  auto p = place_.lock();
  if (!p) return;
  if (auto g = gate_.lock()) g->idle(p);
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
  auto it = by_address_.find(key_of(a));
  return it == by_address_.end() ? 0 : it->second;
}

void ConnectionGate::set_max_connections(std::size_t max) {
  max_.store(std::max<std::size_t>(1, max), std::memory_order_relaxed);
}

ConnectionGate::Admission ConnectionGate::admit(const tcp::endpoint& peer, Refusal* why) {
  const auto key = key_of(peer.address());
  const std::size_t cap = max_connections();
  const std::size_t share = max_connections_per_address();
  Refusal refusal = Refusal::none;
  std::size_t now = 0;
  std::shared_ptr<Place> place;
  std::function<void()> close_victim;
  {
    std::lock_guard lock(mu_);
    const std::size_t all = open_.load(std::memory_order_relaxed);
    const std::size_t held = all > displacing_ ? all - displacing_ : 0;
    auto it = by_address_.find(key);
    const std::size_t mine = it == by_address_.end() ? 0 : it->second;
    const bool full = held >= cap;
    if (full && quiet_.empty()) {
      refusal = Refusal::cap;
    } else if (mine >= share) {
      refusal = Refusal::address_share;
    } else {
      if (full) {
        // The oldest connection that has said nothing gives its place to this one.
        auto victim = std::move(quiet_.front());
        quiet_.pop_front();
        victim->listed = false;
        victim->displaced = true;
        close_victim = std::move(victim->close);
        victim->close = nullptr;
        ++displacing_;
      }
      if (it == by_address_.end()) by_address_.emplace(key, 1);
      else ++it->second;
      now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
      place = std::make_shared<Place>();
      place->key = key;
    }
  }
  if (why) *why = refusal;
  if (refusal == Refusal::none) {
    if (close_victim) {
      displaced_.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t since_last = 0;
      if (displace_log_.should_log(since_last))
        texts_.log.info("{} connection limit of {} reached, closing the oldest connection that has sent nothing ({} "
                        "since the last line)",
                        texts_.door, cap, since_last);
      close_victim();
    }
    if (on_count_) on_count_(now, true);
    return Admission(shared_from_this(), std::move(place));
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  const std::string who = endpoint_text(peer);
  if (refusal == Refusal::cap) {
    std::uint64_t since_last = 0;
    if (cap_log_.should_log(since_last)) {
      if (texts_.cap_reached) texts_.cap_reached(cap, who, since_last);
      else texts_.log.warn("{} connection limit of {} reached, closing the connection from {}", texts_.door, cap, who);
    }
  } else if (share_log_.first(key.to_string(), "share")) {
    texts_.log.warn("{} connection share of {} per address reached, closing the connection from {}", texts_.door,
                    share, who);
  }
  return Admission();
}

void ConnectionGate::release(const std::shared_ptr<Place>& p) {
  std::size_t now = 0;
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (auto it = by_address_.find(p->key); it != by_address_.end()) {
      if (--it->second == 0) by_address_.erase(it);
    }
    if (p->listed) {
      quiet_.erase(p->at);
      p->listed = false;
    }
    if (p->displaced) {
      p->displaced = false;
      --displacing_;
    }
    dropped = std::move(p->close);
    p->close = nullptr;
    now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
  }
  if (on_count_) on_count_(now, false);
}

ConnectionGate::FirstMessage ConnectionGate::offer(const std::shared_ptr<Place>& p, std::function<void()> close) {
  {
    std::lock_guard lock(mu_);
    if (!p->listed && !p->displaced) {
      p->close = std::move(close);
      p->at = quiet_.insert(quiet_.end(), p);
      p->listed = true;
    }
  }
  return FirstMessage(weak_from_this(), p);
}

void ConnectionGate::spoke(const std::shared_ptr<Place>& p) {
  std::lock_guard lock(mu_);
  if (!p->listed) return;
  quiet_.erase(p->at);
  p->listed = false;
}

void ConnectionGate::idle(const std::shared_ptr<Place>& p) {
  std::lock_guard lock(mu_);
  // Released (no close kept) or already giving way: nothing to offer.
  if (p->listed || p->displaced || !p->close) return;
  p->at = quiet_.insert(quiet_.end(), p);
  p->listed = true;
}

std::size_t ConnectionGate::quiet() const {
  std::lock_guard lock(mu_);
  return quiet_.size();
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
