#include "srt/admission.hpp"

#include <vector>

namespace plugin_srt {

SrtAdmission::Verdict SrtAdmission::admit(int sock, const std::string& source, std::size_t open,
                                          Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (open + pending_.size() >= limits_.max_connections) return Verdict::over_cap;
  if (pending_.size() >= limits_.max_pending) return Verdict::busy;
  // A flood from one address takes only its share, so that it cannot refuse the others.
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
  for (int s : dead) failed += pending_.erase(s);  // not there: accepted meanwhile
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.since >= limits_.max_pending_age) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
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

}  // namespace plugin_srt
