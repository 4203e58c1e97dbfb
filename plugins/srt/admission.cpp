/*
 * Decides whether a new connection may come in, by counting pending and open connections per
 * source. A socket enters through admit as pending; accepted moves it to its source's open count
 * and closed takes it off again, while sweep and forget_pending drop entries still pending.
 * Sources are reduced to a share key first, so accepted and closed must be given sources that
 * yield the same key. One mutex guards both maps.
 */
#include "srt/admission.hpp"

#include <algorithm>
#include <vector>

#include "sdk/network/accept_loop.hpp"
#include "sdk/network/source_key.hpp"

namespace plugin_srt {

std::size_t SrtAdmission::max_connections_per_address() const {
  // At least 1, since std::clamp needs its lower bound not to exceed the upper one. A configured
  // share of 250 with 100 connections in all comes out as 100.
  const std::size_t cap = std::max<std::size_t>(1, limits_.max_connections);
  const std::size_t share = limits_.max_connections_per_address
                                ? limits_.max_connections_per_address
                                : ostrivel::sdk::network::default_connections_per_address(cap);
  return std::clamp<std::size_t>(share, 1, cap);
}

// The caller must hold mu_. Pending sockets count too, so a source cannot pass its share with
// unfinished connections.
std::size_t SrtAdmission::held_locked(const std::string& key) const {
  std::size_t mine = 0;
  for (const auto& [s, p] : pending_) mine += p.source == key;
  auto it = open_by_source_.find(key);
  return it == open_by_source_.end() ? mine : mine + it->second;
}

std::size_t SrtAdmission::held_by(const std::string& source) const {
  std::lock_guard lk(mu_);
  return held_locked(ostrivel::sdk::network::source_share_key(source));
}

SrtAdmission::Verdict SrtAdmission::admit(int sock, const std::string& source, std::size_t open,
                                          Clock::time_point now, bool room_made) {
  const std::string key = ostrivel::sdk::network::source_share_key(source);
  std::lock_guard lk(mu_);
  // room_made skips just this total cap; the share and pending limits below still apply.
  if (!room_made && open + pending_.size() >= limits_.max_connections) return Verdict::over_cap;
  if (held_locked(key) >= max_connections_per_address()) return Verdict::address_share;
  if (pending_.size() >= limits_.max_pending) return Verdict::busy;
  // A flood from one address takes only its share, so that it cannot refuse the others.
  std::size_t mine = 0;
  for (const auto& [s, p] : pending_) mine += p.source == key;
  if (mine >= limits_.max_pending_per_source) return Verdict::busy;
  pending_[sock] = Pending{key, now};
  return Verdict::admit;
}

void SrtAdmission::accepted(int sock, const std::string& source) {
  const std::string key = ostrivel::sdk::network::source_share_key(source);
  std::lock_guard lk(mu_);
  // Both changes happen under one lock, so no other call sees the connection counted twice or not
  // at all.
  pending_.erase(sock);
  ++open_by_source_[key];
}

void SrtAdmission::closed(const std::string& source) {
  const std::string key = ostrivel::sdk::network::source_share_key(source);
  std::lock_guard lk(mu_);
  auto it = open_by_source_.find(key);
  if (it == open_by_source_.end()) return;
  // Dropping the entry at zero keeps the map to sources with open connections.
  if (--it->second == 0) open_by_source_.erase(it);
}

std::size_t SrtAdmission::sweep(const std::function<bool(int)>& gone, Clock::time_point now) {
  std::vector<int> socks;
  {
    // Copies the sockets so that gone runs without the lock and does not hold up other calls.
    std::lock_guard lk(mu_);
    socks.reserve(pending_.size());
    for (const auto& [sock, p] : pending_) socks.push_back(sock);
  }
  std::vector<int> dead;
  for (int s : socks)
    if (gone(s)) dead.push_back(s);
  std::lock_guard lk(mu_);
  std::size_t failed = 0;
  for (int s : dead) failed += pending_.erase(s);  // not there: accepted meanwhile
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.since >= limits_.max_pending_age) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Counts the sockets that gone reported, not those dropped for their age.
  return failed;
}

void SrtAdmission::forget_pending() {
  std::lock_guard lk(mu_);
  pending_.clear();
}

std::size_t SrtAdmission::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace plugin_srt
