// The cost of reading a shared pointer that another thread may replace at any time: the ring
// slots, the keyframe index, a track's configuration and a stream's subscriber list are all read
// this way on every frame. Three forms side by side:
//   SpinLocked     the earlier form: a one-byte spin lock taken by every load;
//   StdAtomic      std::atomic<std::shared_ptr> of the standard library (not lock-free in GCC 12);
//   HazardSlot     core::buffer::AtomicSharedPtr, lock-free loads protected by a hazard slot of
//                  the reading thread.
// Each is measured with readers alone (1, 2, 4 and 8 threads) and with one of the threads
// replacing the value without pause while the others read.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/buffer/atomic_shared_ptr.hpp"

namespace {

struct Value {
  std::uint64_t seq = 0;
};

// The form every load used before: kept here only as the measure to compare against.
class SpinLocked {
 public:
  explicit SpinLocked(std::shared_ptr<const Value> p) : ptr_(std::move(p)) {}
  std::shared_ptr<const Value> load() const {
    lock();
    std::shared_ptr<const Value> copy = ptr_;
    unlock();
    return copy;
  }
  void store(std::shared_ptr<const Value> p) {
    lock();
    ptr_.swap(p);
    unlock();
  }

 private:
  void lock() const {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() const { locked_.store(false, std::memory_order_release); }
  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<const Value> ptr_;
};

class StdAtomic {
 public:
  explicit StdAtomic(std::shared_ptr<const Value> p) : ptr_(std::move(p)) {}
  std::shared_ptr<const Value> load() const { return ptr_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const Value> p) { ptr_.store(std::move(p), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const Value>> ptr_;
};

class HazardSlot {
 public:
  explicit HazardSlot(std::shared_ptr<const Value> p) : ptr_(std::move(p)) {}
  std::shared_ptr<const Value> load() const { return ptr_.load(); }
  void store(std::shared_ptr<const Value> p) { ptr_.store(std::move(p)); }

 private:
  ostrivel::core::buffer::AtomicSharedPtr<const Value> ptr_;
};

// One shared instance per form, as one ring slot is shared by every reader of a stream.
template <typename Impl>
Impl& shared_instance() {
  static Impl instance(std::make_shared<const Value>());
  return instance;
}

template <typename Impl>
void BM_Load(benchmark::State& state) {
  Impl& p = shared_instance<Impl>();
  for (auto _ : state) {
    auto v = p.load();
    benchmark::DoNotOptimize(v->seq);
  }
  state.SetItemsProcessed(state.iterations());
}

// Thread 0 replaces the value as fast as it can; the other threads read. The items counted are
// the readers' loads.
template <typename Impl>
void BM_LoadWhileReplaced(benchmark::State& state) {
  Impl& p = shared_instance<Impl>();
  const bool writer = state.thread_index() == 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (writer) {
      auto v = std::make_shared<Value>();
      v->seq = ++n;
      p.store(std::move(v));
    } else {
      auto v = p.load();
      benchmark::DoNotOptimize(v->seq);
    }
  }
  if (!writer) state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Load<SpinLocked>)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Load<StdAtomic>)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Load<HazardSlot>)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_LoadWhileReplaced<SpinLocked>)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_LoadWhileReplaced<StdAtomic>)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_LoadWhileReplaced<HazardSlot>)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
