#pragma once
// Time source of the stream manager. Every instant the manager reads (maintenance, delayed close,
// waiting subscribers and publishers, signed-URL expiry) comes from here, so tests can move time.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace ostrivel::manager::stream {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return MonoClock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to. It starts at the real time of its creation so that
// instants recorded by the media core with the real clock compare sensibly with it.
class ManualClock final : public Clock {
 public:
  ManualClock() : mono_(MonoClock::now()), wall_(std::chrono::system_clock::now()) {}
  Instant now() const override {
    std::lock_guard lk(mu_);
    return mono_;
  }
  WallTime wall_now() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    mono_ += std::chrono::duration_cast<MonoClock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_wall(WallTime t) {
    std::lock_guard lk(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  Instant mono_;
  WallTime wall_;
};

// Time elapsed from `since` to `now`; an instant in the future counts as zero.
inline std::chrono::nanoseconds elapsed_since(Instant now, Instant since) {
  return now > since ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - since)
                     : std::chrono::nanoseconds::zero();
}

}  // namespace ostrivel::manager::stream
