#pragma once
// A shared pointer that can be loaded and replaced from any thread.
//
// Each instance carries a one-byte spin lock held only while the pointer is copied or
// swapped (a reference-count increment), never while the pointee is used or released: a
// replaced value is released outside the lock, after the last concurrent load has taken its
// own reference. The lock uses plain acquire/release atomics, which ThreadSanitizer models
// (the standard library's atomic shared pointer relies on fences it does not follow).
#include <atomic>
#include <memory>
#include <thread>

namespace ostrivel::core::buffer {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : ptr_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    lock();
    std::shared_ptr<T> copy = ptr_;
    unlock();
    return copy;
  }
  void store(std::shared_ptr<T> p) { exchange(std::move(p)); }
  // Installs `p` and returns the previous value (released by the caller, outside the lock).
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    lock();
    ptr_.swap(p);
    unlock();
    return p;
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
  std::shared_ptr<T> ptr_;
};

}  // namespace ostrivel::core::buffer
