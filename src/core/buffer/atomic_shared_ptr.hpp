#pragma once
// A shared pointer that can be loaded and replaced from any thread, with lock-free loads.
//
// The standard library's std::atomic<std::shared_ptr> (GCC 12) is not lock-free: its loads take
// a lock bit in the control-block pointer. Here the value lives in a node, and the one atomic
// word holds the node's address together with a count of the loads in flight on it (a split
// reference count):
//
//   load:     add one to the word's count (which pins the node it names), copy the node's
//             shared_ptr, then give the pin back: on the word itself while it still names the
//             node, else on the node's own counter.
//   exchange: swap in a new node with a zero count; the count the old word carried is the number
//             of loads still in flight on the old node, and is added to that node's own counter.
//
// The node is deleted by whoever brings its counter to zero: the exchanger when no load was in
// flight or all of them finished first, or else the last load to finish. A replaced value is thus
// released only after every concurrent load has taken its own reference. A node is installed
// once and freed only when no pin is left, and only a pointer never written holds the address 0,
// so a pinned word can never come back with the same address and another count. Everything is plain atomics (no fences), which ThreadSanitizer
// follows.
//
// The word keeps the address in its low 48 bits (user-space addresses on x86-64 Linux) and the
// count in the top 16: at most 65535 loads may be in flight on one instance at the same moment,
// far more than the threads that read it.
#include <atomic>
#include <cstdint>
#include <memory>

namespace ostrivel::core::buffer {

template <typename T>
class AtomicSharedPtr {
  static_assert(sizeof(std::uintptr_t) == 8, "the address and the count share one 64-bit word");

 public:
  AtomicSharedPtr() noexcept : word_(0) {}
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : word_(pack(make_node(std::move(p)))) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;
  // No load or exchange can be running on an instance being destroyed.
  ~AtomicSharedPtr() { release(node_of(word_.load(std::memory_order_acquire)), 0); }

  std::shared_ptr<T> load() const {
    // Pins the node the word names; an exchange that replaces it hands this pin to the node.
    std::uintptr_t seen = word_.fetch_add(kOne, std::memory_order_acquire) + kOne;
    Node* node = node_of(seen);
    std::shared_ptr<T> copy;
    if (node != nullptr) copy = node->value;
    // Unpin on the word while it still names the node; otherwise the exchanger moved the pin
    // onto the node's counter and it is given back there.
    while (node_of(seen) == node) {
      if (word_.compare_exchange_weak(seen, seen - kOne, std::memory_order_release, std::memory_order_relaxed))
        return copy;
    }
    if (node != nullptr) unpin(node);
    return copy;
  }

  void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }

  // Installs `p` and returns the previous value.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    Node* fresh = make_node(std::move(p));
    std::uintptr_t old = word_.exchange(pack(fresh), std::memory_order_acq_rel);
    Node* node = node_of(old);
    if (node == nullptr) return {};
    // Loads still in flight may copy the value too: this copy shares it, never moves it away.
    std::shared_ptr<T> previous = node->value;
    release(node, count_of(old));
    return previous;
  }

 private:
  struct Node {
    std::shared_ptr<T> value;
    // Loads that pinned the node and have not given the pin back, less those the exchanger has
    // not yet transferred from the word: reaching zero after the transfer frees the node.
    std::atomic<std::int64_t> pins{0};
  };

  static constexpr unsigned kCountShift = 48;
  static constexpr std::uintptr_t kOne = std::uintptr_t{1} << kCountShift;
  static constexpr std::uintptr_t kAddressMask = kOne - 1;

  // Even an empty value gets a node of its own: only the never-written pointer has the address 0,
  // so no address a pinned load may still hold is ever installed again.
  static Node* make_node(std::shared_ptr<T> p) {
    auto* n = new Node;
    n->value = std::move(p);
    return n;
  }
  static std::uintptr_t pack(Node* n) noexcept { return reinterpret_cast<std::uintptr_t>(n); }
  static Node* node_of(std::uintptr_t w) noexcept { return reinterpret_cast<Node*>(w & kAddressMask); }
  static std::int64_t count_of(std::uintptr_t w) noexcept { return static_cast<std::int64_t>(w >> kCountShift); }

  // The replaced node takes over the pins of the loads still in flight on it.
  static void release(Node* node, std::int64_t in_flight) {
    if (node == nullptr) return;
    if (node->pins.fetch_add(in_flight, std::memory_order_acq_rel) + in_flight == 0) delete node;
  }
  static void unpin(Node* node) {
    if (node->pins.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) delete node;
  }

  mutable std::atomic<std::uintptr_t> word_;
};

}  // namespace ostrivel::core::buffer
