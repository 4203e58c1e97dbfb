/*
 * Cuts one stream's TS bytes into numbered chunks and sends them to its players. append() gathers
 * bytes, settle() and commit() move them through push() into the chunks, and deliver() sends each
 * player what it has not had, from a join point on. The lock covers the player list and the ended
 * flag only, so calls that touch bytes or chunks must not overlap.
 */
#include "srt/fanout.hpp"

#include <algorithm>

#include "fanout/member.hpp"

namespace plugin_srt {
namespace {
constexpr std::size_t kMaxKeptBytes = 64 * 1024 * 1024;
std::atomic<int> g_players{0};  // attached to any fan-out of the process
}  // namespace

std::chrono::microseconds SrtFanout::hold_window() {
  return ostrivel::fanout::gather_window_for(g_players.load(std::memory_order_relaxed));
}

void SrtFanout::append(std::span<const std::uint8_t> ts, bool join_point) {
  if (ts.empty()) return;
  if (join_point) {
    // A player starts on a message boundary: what came before goes out as it is.
    commit(true);
    // Set after the flush, which would otherwise mark the older bytes as the join point.
    pending_join_ = true;
  }
  pending_.insert(pending_.end(), ts.begin(), ts.end());
  appended_ += ts.size();
}

// With two and a half messages pending, a plain commit pushes two and keeps the half; a flush
// pushes it all. If nothing goes out, pending_join_ waits for the chunk that will hold its bytes.
void SrtFanout::commit(bool flush) {
  const std::size_t whole = pending_.size() - pending_.size() % kSrtMessageBytes;
  const std::size_t n = flush ? pending_.size() : whole;
  if (n == 0) return;
  std::vector<std::uint8_t> rest(pending_.begin() + static_cast<std::ptrdiff_t>(n), pending_.end());
  pending_.resize(n);
  push(ostrivel::codec::Bytes(std::move(pending_)), pending_join_);
  pending_ = std::move(rest);
  pending_join_ = false;
}

void SrtFanout::settle(std::chrono::steady_clock::time_point now) {
  if (appended_ != settled_) {
    settled_ = appended_;
    quiet_since_ = now;
  }
  commit(holding() && now - quiet_since_ >= kHoldTail);
}

std::optional<std::chrono::steady_clock::time_point> SrtFanout::tail_due() const {
  if (!holding()) return std::nullopt;
  return quiet_since_ + kHoldTail;
}

void SrtFanout::push(ostrivel::codec::Bytes data, bool join_point) {
  const std::uint64_t seq = next_seq_++;
  kept_bytes_ += data.size();
  chunks_.push_back({seq, std::move(data)});
  if (join_point) {
    join_points_.push_back(seq);
    // Join points 5, 9 and 14 leave 9 and 14, so chunks before 9 go.
    if (join_points_.size() > 2) join_points_.erase(join_points_.begin());
  }
  // Keep from the older of the last two join points; a stream without any is bounded by size.
  const std::uint64_t keep_from = join_points_.empty() ? 0 : join_points_.front();
  while (!chunks_.empty() &&
         (chunks_.front().seq < keep_from || (kept_bytes_ > kMaxKeptBytes && chunks_.size() > 1))) {
    kept_bytes_ -= chunks_.front().data.size();
    chunks_.pop_front();
  }
  // The size bound may have dropped a join point's chunk; deliver() would index before the front
  // from there.
  while (!join_points_.empty() && !chunks_.empty() && join_points_.front() < chunks_.front().seq)
    join_points_.erase(join_points_.begin());
}

void SrtFanout::deliver(std::uint32_t slices, std::uint32_t slice) {
  if (chunks_.empty()) return;
  {
    // Copied under the lock, sent without it: attach() and detach() need not wait for sends. With
    // 4 slices, slot 6 falls in slice 2.
    std::lock_guard lk(mu_);
    round_.clear();
    for (auto& p : players_)
      if (slices <= 1 || p->slot % slices == slice) round_.push_back(p);
  }
  const std::uint64_t first = chunks_.front().seq;
  for (auto& p : round_) {
    if (p->failed.load(std::memory_order_relaxed)) continue;
    if (!p->joined || p->next < first) {
      if (join_points_.empty()) continue;
      p->next = join_points_.back();
      p->joined = true;
    }
    bool ok = true;
    // Sequence numbers have no gaps: with 9 in front, a player due 12 starts at index 3.
    for (std::size_t i = p->next - first; ok && i < chunks_.size(); ++i) {
      const auto bytes = chunks_[i].data.span();
      for (std::size_t off = 0; off < bytes.size(); off += kSrtMessageBytes) {
        if (!send_(p->sock, bytes.subspan(off, std::min(kSrtMessageBytes, bytes.size() - off)))) {
          ok = false;
          break;
        }
      }
    }
    p->next = next_seq_;
    // Sends do not block, so a full send buffer also ends the player.
    if (!ok) {
      p->failed.store(true);
      p->done.notify_one();
    }
  }
  round_.clear();
}

bool SrtFanout::attach(const std::shared_ptr<Player>& p) {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  p->slot = next_slot_++;
  players_.push_back(p);
  g_players.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SrtFanout::detach(const std::shared_ptr<Player>& p) {
  std::lock_guard lk(mu_);
  const auto it = std::remove(players_.begin(), players_.end(), p);
  // Counted before the erase; 0 for a player already detached.
  g_players.fetch_sub(static_cast<int>(players_.end() - it), std::memory_order_relaxed);
  players_.erase(it, players_.end());
}

bool SrtFanout::end_if_unwatched() {
  std::lock_guard lk(mu_);
  // Tested and set under one lock, so no player can attach in between; a later one is refused and
  // join_feed() makes a new feed.
  if (!players_.empty()) return false;
  ended_ = true;
  return true;
}

void SrtFanout::end() {
  std::vector<std::shared_ptr<Player>> told;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    told = players_;
  }
  for (auto& p : told) p->done.notify_one();
}

bool SrtFanout::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace plugin_srt
