#pragma once
// A shared pointer that can be loaded and replaced from any thread, with lock-free loads.
//
// The standard library's std::atomic<std::shared_ptr> (GCC 12) is not lock-free: its loads take a
// lock bit in the control-block pointer. Here the value lives in a node and the pointer is one
// atomic word holding the node's address. A load protects the node with a hazard slot of its
// thread before it copies the value:
//
//   load:     publish the node's address in the thread's slot, read the word again; when it
//             still names the node, the node cannot be freed until the slot is cleared. Copy the
//             shared_ptr, clear the slot. Nothing is written on a line another thread writes.
//   exchange: swap in a new node, copy the old value out, and retire the old node: it is freed
//             at once unless a slot still names it, else at a later retirement by this thread.
//
// A replaced value is released only after every concurrent load has taken its own reference.
// The slot's store and the word's second read, and the exchange and the scan of the slots, are
// sequentially consistent: either the load sees the new node, or the scan sees the slot. Plain
// atomics only (no fences), which ThreadSanitizer follows.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrivel::core::buffer {
namespace hazard {

struct Slot {
  std::atomic<const void*> ptr{nullptr};
  std::atomic<bool> taken{false};
  Slot* next = nullptr;  // set before the slot is published, never changed
};

// A retired node and how to free it.
struct Retired {
  const void* node;
  void (*free)(const void*);
};

// The slots of every thread that ever loaded (kept for reuse, never freed), and the nodes that
// threads which ended could not yet free.
class Domain {
 public:
  static Domain& instance() {
    static Domain* d = new Domain;  // outlives every thread's last retirement
    return *d;
  }

  Slot* acquire() {
    for (Slot* s = head_.load(std::memory_order_acquire); s; s = s->next) {
      bool free = false;
      if (!s->taken.load(std::memory_order_relaxed) &&
          s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
        return s;
    }
    auto* s = new Slot;
    s->taken.store(true, std::memory_order_relaxed);
    Slot* h = head_.load(std::memory_order_relaxed);
    do {
      s->next = h;
    } while (!head_.compare_exchange_weak(h, s, std::memory_order_release, std::memory_order_relaxed));
    return s;
  }

  bool in_use(const void* node) const {
    for (Slot* s = head_.load(std::memory_order_acquire); s; s = s->next)
      if (s->ptr.load(std::memory_order_seq_cst) == node) return true;
    return false;
  }

  // Frees what no slot names; keeps the rest in `pending`.
  void reclaim(std::vector<Retired>& pending) {
    std::size_t kept = 0;
    for (auto& r : pending) {
      if (in_use(r.node)) pending[kept++] = r;
      else r.free(r.node);
    }
    pending.resize(kept);
    if (has_orphans_.load(std::memory_order_acquire)) {
      std::lock_guard lk(orphans_mu_);
      std::size_t left = 0;
      for (auto& r : orphans_) {
        if (in_use(r.node)) orphans_[left++] = r;
        else r.free(r.node);
      }
      orphans_.resize(left);
      has_orphans_.store(left != 0, std::memory_order_release);
    }
  }

  void adopt(std::vector<Retired>& pending) {
    if (pending.empty()) return;
    std::lock_guard lk(orphans_mu_);
    orphans_.insert(orphans_.end(), pending.begin(), pending.end());
    pending.clear();
    has_orphans_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<Slot*> head_{nullptr};
  std::mutex orphans_mu_;  // writers only: a load never takes it
  std::vector<Retired> orphans_;
  std::atomic<bool> has_orphans_{false};
};

// This thread's slot and its retired nodes, handed back when the thread ends.
struct ThreadState {
  Slot* slot = Domain::instance().acquire();
  std::vector<Retired> pending;
  ~ThreadState() {
    Domain::instance().reclaim(pending);
    Domain::instance().adopt(pending);
    slot->ptr.store(nullptr, std::memory_order_release);
    slot->taken.store(false, std::memory_order_release);
  }
};

inline ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

}  // namespace hazard

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() noexcept = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : node_(make_node(std::move(p))) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;
  // No load or exchange can be running on an instance being destroyed.
  ~AtomicSharedPtr() { delete node_.load(std::memory_order_acquire); }

  std::shared_ptr<T> load() const {
    Node* n = node_.load(std::memory_order_acquire);
    if (n == nullptr) return {};
    hazard::Slot* slot = hazard::thread_state().slot;
    for (;;) {
      slot->ptr.store(n, std::memory_order_seq_cst);
      Node* again = node_.load(std::memory_order_seq_cst);
      if (again == n) break;
      n = again;
      if (n == nullptr) {
        slot->ptr.store(nullptr, std::memory_order_release);
        return {};
      }
    }
    std::shared_ptr<T> copy = n->value;
    slot->ptr.store(nullptr, std::memory_order_release);
    return copy;
  }

  void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }

  // Installs `p` and returns the previous value.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    Node* old = node_.exchange(make_node(std::move(p)), std::memory_order_seq_cst);
    auto& state = hazard::thread_state();
    std::shared_ptr<T> previous;
    if (old != nullptr) {
      // Loads in flight may copy the value too: this copy shares it, never moves it away.
      previous = old->value;
      state.pending.push_back({old, [](const void* n) { delete static_cast<const Node*>(n); }});
    }
    // Also what earlier replacements had to leave to a later one.
    if (!state.pending.empty()) hazard::Domain::instance().reclaim(state.pending);
    return previous;
  }

 private:
  struct Node {
    std::shared_ptr<T> value;
  };
  static Node* make_node(std::shared_ptr<T> p) { return p ? new Node{std::move(p)} : nullptr; }

  std::atomic<Node*> node_{nullptr};
};

}  // namespace ostrivel::core::buffer
