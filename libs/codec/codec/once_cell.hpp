#pragma once
// A slot filled at most once, from any thread, through a const reference.
// The first caller of get_or_fill computes the value; callers arriving while
// it runs wait and then read the same value; afterwards every call is one
// acquire load. A fill that yields nothing leaves the slot empty, so a later
// call tries again.
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace ostrivel::codec {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) : value_(std::move(value)), state_(kFull) {}
  // Copying and moving take the filled value only; they are meant for cells
  // that no other thread is filling at that moment.
  OnceCell(const OnceCell& o) {
    if (const T* v = o.get()) {
      value_.emplace(*v);
      state_.store(kFull, std::memory_order_relaxed);
    }
  }
  OnceCell(OnceCell&& o) noexcept {
    if (o.state_.load(std::memory_order_acquire) == kFull) {
      value_ = std::move(o.value_);
      state_.store(kFull, std::memory_order_relaxed);
    }
  }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      OnceCell tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  OnceCell& operator=(OnceCell&& o) noexcept {
    if (this != &o) {
      value_.reset();
      state_.store(kEmpty, std::memory_order_relaxed);
      if (o.state_.load(std::memory_order_acquire) == kFull) {
        value_ = std::move(o.value_);
        state_.store(kFull, std::memory_order_release);
      }
    }
    return *this;
  }

  // The value, or nullptr while the cell is empty (never waits).
  const T* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kFull ? &*value_ : nullptr;
  }
  bool filled() const noexcept { return get() != nullptr; }

  // Returns the value, computing it with fill() (which returns std::optional<T>)
  // when the cell is empty. Returns nullptr when fill() yields nothing.
  template <typename F>
  const T* get_or_fill(F&& fill) const {
    for (;;) {
      std::uint8_t s = state_.load(std::memory_order_acquire);
      if (s == kFull) return &*value_;
      if (s == kEmpty) {
        if (state_.compare_exchange_strong(s, kBusy, std::memory_order_acq_rel, std::memory_order_acquire)) {
          std::optional<T> v;
          try {
            v = fill();
          } catch (...) {
            release(kEmpty);
            throw;
          }
          if (!v) {
            release(kEmpty);
            return nullptr;
          }
          value_ = std::move(v);
          release(kFull);
          return &*value_;
        }
        continue;
      }
      state_.wait(kBusy, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kBusy = 1;
  static constexpr std::uint8_t kFull = 2;

  void release(std::uint8_t s) const {
    state_.store(s, std::memory_order_release);
    state_.notify_all();
  }

  mutable std::optional<T> value_;
  mutable std::atomic<std::uint8_t> state_{kEmpty};
};

}  // namespace ostrivel::codec
