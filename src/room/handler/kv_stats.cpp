/*
 * Counts protocol events by code and turns them into reports. KvStats does the counting without a
 * lock of its own; SharedKvStats wraps one instance in a mutex, and its drain_to_sink() empties
 * the counters and passes the report on. Timers link a start event to a later one, whose elapsed
 * time is then kept as a distribution.
 */
#include "room/handler/kv_stats.hpp"

namespace ostrivel::room {

void KvStats::count(std::uint32_t code) {
  if (code % 1000 < 600) ++counts_[code];
}

void KvStats::distribute(std::uint32_t code, std::uint32_t sub_key) {
  const auto r = code % 1000;
  if (r < 700 || r > 799) return;
  ++counts_[code];
  ++distributions_[code][sub_key];
}

void KvStats::count_and_start_timer(std::uint32_t code, Clock::time_point now) {
  count(code);
  // A second start under the same code replaces the first, so the time runs from the latest one.
  timers_[code] = now;
}

std::optional<Clock::time_point> KvStats::take_timer(std::uint32_t code) {
  auto it = timers_.find(code);
  if (it == timers_.end()) return std::nullopt;
  auto t = it->second;
  // Removing the timer lets one start be measured only once.
  timers_.erase(it);
  return t;
}

void KvStats::cost(std::uint32_t code, std::uint64_t millis) {
  const auto r = code % 1000;
  if (r < 800 || r > 899) return;
  ++counts_[code];
  // The sub-key is the number of full 100 ms steps: 250 ms goes under 2, 99 ms under 0.
  ++distributions_[code][static_cast<std::uint32_t>(millis / 100)];
}

void KvStats::join_succeeded(Clock::time_point now) {
  distribute(500700, 0);
  if (auto start = take_timer(500000)) {
    const auto ms = now > *start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count() : 0;
    cost(500800, static_cast<std::uint64_t>(ms));
  }
}

void KvStats::join_failed() {
  // Drops the start time unused, so a failed join adds no duration.
  take_timer(500000);
  distribute(500700, 1);
}

std::optional<KvReport> KvStats::drain() {
  if (counts_.empty() && distributions_.empty()) return std::nullopt;
  KvReport r;
  for (const auto& [code, n] : counts_) r.counts.emplace_back(code, n);
  for (const auto& [code, subs] : distributions_) r.distributions.emplace_back(code, std::vector<std::pair<std::uint32_t, std::uint32_t>>(subs.begin(), subs.end()));
  counts_.clear();
  distributions_.clear();
  // A start made before the drain is lost with it: its later end finds no timer and records no
  // duration.
  timers_.clear();
  return r;
}

std::uint32_t KvStats::count_of(std::uint32_t code) const {
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

std::uint32_t KvStats::distribution_of(std::uint32_t code, std::uint32_t sub_key) const {
  auto it = distributions_.find(code);
  if (it == distributions_.end()) return 0;
  auto s = it->second.find(sub_key);
  return s == it->second.end() ? 0 : s->second;
}

void SharedKvStats::drain_to_sink(const std::string& room_id) {
  std::optional<KvReport> report;
  std::string room;
  {
    std::lock_guard l(mu_);
    stats_.room_id = room_id;
    report = stats_.drain();
    room = stats_.room_id;
  }
  if (!report) return;
  Sink sink;
  {
    // The two mutexes are taken one after the other, and the sink runs on a copy with neither
    // held, so it may call step() or set_sink() without deadlock.
    std::lock_guard l(sink_mu_);
    sink = sink_;
  }
  if (sink) sink(std::move(room), std::move(*report));
}

void SharedKvStats::set_sink(Sink s) {
  std::lock_guard l(sink_mu_);
  sink_ = std::move(s);
}

}  // namespace ostrivel::room
