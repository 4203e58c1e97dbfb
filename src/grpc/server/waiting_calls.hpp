#pragma once
// Calls whose request message has not arrived. Every call here is unary and its message comes
// with its headers, so a call that waits is a client holding it open: gRPC keeps such a call
// (about 20 KiB) for as long as its connection lives, and a connection with a call in flight is
// never idle. What they hold is bounded in all and per address, so that one address holding its
// share leaves the others theirs; when all places are taken, the address holding the most (more
// than the newcomer's will) gives its oldest waiting call to the newcomer, and a newcomer of the
// address holding the most is refused.
//
// The message-less calls of one connection share one deadline, from the connection's first call
// still waiting (inherited by each call opened while another waits): a client that opens a new
// call as each one ends never holds a place past the deadline of the first. The deadlines are
// kept here and ended by one sweep of the service (`expired`), so that a call costs no timer of
// its own: nearly every call's message comes with its headers, and arming and cancelling a timer
// for it would wake the serving threads twice a call.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/network/source_holdings.hpp"
#include "sdk/network/source_key.hpp"

namespace ostrivel::grpc {

class WaitingCalls {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_address` 0: a tenth of the cap.
  explicit WaitingCalls(std::size_t cap, std::size_t per_address = 0)
      : cap_(cap), share_(per_address ? per_address : std::max<std::size_t>(1, cap / 10)) {}

  struct Place {
    std::uint64_t id = 0;  // 0: none
    // What the call's deadline counts from.
    Clock::time_point since{};
    explicit operator bool() const { return id != 0; }
  };

  // How a waiting call is ended: for a newcomer (`deadline` false; called under this pool's lock,
  // it must only start ending the call) or at its deadline (true; called by `expired`'s caller).
  using End = std::function<void(bool deadline)>;

  // A place for a call of `address` on `connection`, or none when the address's share is full, or
  // when all are taken and no address holding more gives way. `end` is called at most once.
  // An address is held as its share key (an IPv6 peer by its /64).
  Place take(std::string_view peer, const std::string& connection, End end, Clock::time_point now = Clock::now()) {
    const std::string address = sdk::network::source_share_key(peer);
    std::lock_guard lock(mu_);
    if (held_.held(address) >= share_) return {};
    if (held_.total() >= cap_) {
      std::uint64_t giver = 0;
      held_.give_way_to(address, 1, [&](const std::string& s) {
        auto it = by_address_.find(s);
        if (it == by_address_.end() || it->second.empty()) return false;
        giver = *it->second.begin();
        return true;
      });
      if (giver == 0) return {};
      auto g = calls_.find(giver);
      End gone = std::move(g->second.end);
      forget(g);
      ++gave_way_;
      if (gone) gone(false);
    }
    const std::uint64_t id = ++next_id_;
    auto& conn = by_connection_[connection];
    const Clock::time_point since = conn.empty() ? now : std::min(now, conn.begin()->first);
    conn.insert({since, id});
    by_address_[address].insert(id);
    by_since_.insert({since, id});
    held_.add(address);
    calls_.emplace(id, Call{address, connection, since, std::move(end)});
    return Place{id, since};
  }

  // The calls whose message has not come within `deadline` of what their deadline counts from,
  // given back; the caller ends each (`end(true)`), outside this pool's lock.
  std::vector<End> expired(std::chrono::milliseconds deadline, Clock::time_point now = Clock::now()) {
    std::vector<End> out;
    std::lock_guard lock(mu_);
    while (!by_since_.empty() && by_since_.begin()->first + deadline <= now) {
      auto it = calls_.find(by_since_.begin()->second);
      if (it == calls_.end()) {
        by_since_.erase(by_since_.begin());
        continue;
      }
      if (it->second.end) out.push_back(std::move(it->second.end));
      forget(it);
    }
    return out;
  }

  // The call's message came or the call ended; nothing when its place was given away.
  void give_back(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(id);
    if (it != calls_.end()) forget(it);
  }

  std::size_t total() const {
    std::lock_guard lock(mu_);
    return held_.total();
  }
  std::size_t held_by(std::string_view peer) const {
    const std::string address = sdk::network::source_share_key(peer);
    std::lock_guard lock(mu_);
    return held_.held(address);
  }
  // Calls ended so far to make room for a newcomer.
  std::uint64_t gave_way() const {
    std::lock_guard lock(mu_);
    return gave_way_;
  }

 private:
  struct Call {
    std::string address;
    std::string connection;
    Clock::time_point since;
    End end;
  };

  void forget(std::unordered_map<std::uint64_t, Call>::iterator it) {
    const Call& c = it->second;
    if (auto a = by_address_.find(c.address); a != by_address_.end()) {
      a->second.erase(it->first);
      if (a->second.empty()) by_address_.erase(a);
    }
    if (auto k = by_connection_.find(c.connection); k != by_connection_.end()) {
      k->second.erase({c.since, it->first});
      if (k->second.empty()) by_connection_.erase(k);
    }
    by_since_.erase({c.since, it->first});
    held_.remove(c.address);
    calls_.erase(it);
  }

  mutable std::mutex mu_;
  const std::size_t cap_;
  const std::size_t share_;
  std::uint64_t next_id_ = 0;
  std::uint64_t gave_way_ = 0;
  std::unordered_map<std::uint64_t, Call> calls_;
  sdk::network::SourceHoldings<std::string> held_;
  // Each address's waiting calls, oldest first (ids grow with time).
  std::unordered_map<std::string, std::set<std::uint64_t>> by_address_;
  // Each connection's waiting calls by what their deadline counts from.
  std::unordered_map<std::string, std::set<std::pair<Clock::time_point, std::uint64_t>>> by_connection_;
  // Every waiting call by what its deadline counts from.
  std::set<std::pair<Clock::time_point, std::uint64_t>> by_since_;
};

}  // namespace ostrivel::grpc
