#include "srt/admission.hpp"

#include <vector>

namespace plugin_srt {

SrtAdmission::Verdict SrtAdmission::admit(int sock, const std::string& source, std::size_t open,
                                          Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (failing_locked(source, now)) return Verdict::failing;
  if (open + pending_.size() >= limits_.max_connections) return Verdict::over_cap;
  if (pending_.size() >= limits_.max_pending) return Verdict::busy;
  // Until its first failures are seen, a flood from one address takes only its share.
  std::size_t mine = 0;
  for (const auto& [s, p] : pending_) mine += p.source == source;
  if (mine >= limits_.max_pending_per_source) return Verdict::busy;
  pending_[sock] = Pending{source, now};
  return Verdict::admit;
}

void SrtAdmission::accepted(int sock) {
  std::lock_guard lk(mu_);
  pending_.erase(sock);
}

std::size_t SrtAdmission::sweep(const std::function<bool(int)>& gone, Clock::time_point now) {
  std::vector<int> socks;
  {
    std::lock_guard lk(mu_);
    socks.reserve(pending_.size());
    for (const auto& [sock, p] : pending_) socks.push_back(sock);
  }
  std::vector<int> dead;
  for (int s : socks)
    if (gone(s)) dead.push_back(s);
  std::lock_guard lk(mu_);
  std::size_t failed = 0;
  for (int s : dead) {
    auto it = pending_.find(s);
    if (it == pending_.end()) continue;  // accepted meanwhile
    fail_locked(it->second.source, now);
    ++failed;
    pending_.erase(it);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.since >= limits_.max_pending_age) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = failures_.begin(); it != failures_.end();) {
    while (!it->second.empty() && now - it->second.front() >= limits_.failure_window) it->second.pop_front();
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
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

bool SrtAdmission::failing_locked(const std::string& source, Clock::time_point now) {
  auto it = failures_.find(source);
  if (it == failures_.end()) return false;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= limits_.failure_window) times.pop_front();
  return times.size() >= limits_.failures_per_source;
}

void SrtAdmission::fail_locked(const std::string& source, Clock::time_point now) {
  auto it = failures_.find(source);
  if (it == failures_.end()) {
    // Past the bound of addresses a new one is not remembered: the bound of pending handshakes
    // still holds what its failures cost.
    if (failures_.size() >= limits_.max_sources) return;
    it = failures_.emplace(source, std::deque<Clock::time_point>{}).first;
  }
  it->second.push_back(now);
  if (it->second.size() > limits_.failures_per_source) it->second.pop_front();
}

}  // namespace plugin_srt
