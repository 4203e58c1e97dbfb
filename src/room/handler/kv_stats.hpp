#pragma once
// Counters of room protocol events, shared by every connection of a room service and drained into
// KV reports for the reporter. A code's last three digits choose how it is kept: below 600 a plain
// counter, 700-799 a distribution over a caller's sub-key, 800-899 a distribution of durations
// in 100 ms steps; any other code is ignored.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "room/room.hpp"

namespace ostrivel::room {

struct KvReport {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>> distributions;
};

class KvStats {
 public:
  std::string room_id;  // the room of the last recording step; a drained report carries it

  void count(std::uint32_t code);
  void distribute(std::uint32_t code, std::uint32_t sub_key);
  void count_and_start_timer(std::uint32_t code, Clock::time_point now);
  std::optional<Clock::time_point> take_timer(std::uint32_t code);
  void cost(std::uint32_t code, std::uint64_t millis);
  // The outcome of a join whose admission steps began with count_and_start_timer(500000): a
  // success counts 500700/0 and the admission time, a failure counts 500700/1 once.
  void join_succeeded(Clock::time_point now);
  void join_failed();
  // None when nothing was counted (timers then stay); else the report, and everything starts afresh.
  std::optional<KvReport> drain();

  std::uint32_t count_of(std::uint32_t code) const;
  std::uint32_t distribution_of(std::uint32_t code, std::uint32_t sub_key) const;

 private:
  std::map<std::uint32_t, std::uint32_t> counts_;
  std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> distributions_;
  std::map<std::uint32_t, Clock::time_point> timers_;
};

// The one set of counters of a room service, behind its mutex, and where drained reports go.
class SharedKvStats {
 public:
  using Sink = std::function<void(std::string room_id, KvReport report)>;

  // Runs one step with the counters locked, after naming the room it counts for.
  template <typename F>
  auto step(const std::string& room_id, F&& f) {
    std::lock_guard l(mu_);
    stats_.room_id = room_id;
    return f(stats_);
  }
  // Drains and hands the report to the sink (which must not wait); without a sink it is dropped.
  void drain_to_sink(const std::string& room_id);
  void set_sink(Sink s);

 private:
  std::mutex mu_;
  KvStats stats_;
  std::mutex sink_mu_;
  Sink sink_;
};

}  // namespace ostrivel::room
