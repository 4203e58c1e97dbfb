#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/buffer/atomic_shared_ptr.hpp"

namespace ostrivel::core::buffer {
namespace {

// Counts the values alive, so that a test sees each replaced value freed exactly once.
struct Counted {
  static inline std::atomic<int> alive{0};
  explicit Counted(std::uint64_t n) : seq(n) { ++alive; }
  ~Counted() { --alive; }
  std::uint64_t seq;
};

TEST(AtomicSharedPtr, LoadsExchangesAndReleases) {
  {
    AtomicSharedPtr<const Counted> p;
    EXPECT_EQ(p.load(), nullptr);
    EXPECT_EQ(p.exchange(std::make_shared<const Counted>(1)), nullptr);
    auto held = p.load();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->seq, 1u);
    EXPECT_EQ(held.use_count(), 2);  // the pointer's own reference and ours, nothing left pinned
    auto previous = p.exchange(std::make_shared<const Counted>(2));
    EXPECT_EQ(previous, held);
    EXPECT_EQ(p.load()->seq, 2u);
    previous.reset();
    EXPECT_EQ(Counted::alive.load(), 2);  // `held` keeps the replaced value alive
    held.reset();
    EXPECT_EQ(Counted::alive.load(), 1);
    p.store(nullptr);
    EXPECT_EQ(p.load(), nullptr);
    EXPECT_EQ(Counted::alive.load(), 0);
    p.store(std::make_shared<const Counted>(3));
  }
  EXPECT_EQ(Counted::alive.load(), 0);  // the last value leaves with the pointer
}

// Readers load while a writer replaces the value: every load sees a whole, live value whose
// sequence never goes back, and when all is done every replaced value has been freed.
// A value a load still holds when it is replaced is freed only once the load has let go.
TEST(AtomicSharedPtr, AValueInUseIsFreedOnlyAfterItsLoad) {
  AtomicSharedPtr<const Counted> p(std::make_shared<const Counted>(1));
  std::atomic<bool> copied{false}, replaced{false};
  std::thread reader([&] {
    auto v = p.load();
    copied.store(true);
    while (!replaced.load()) std::this_thread::yield();
    EXPECT_EQ(v->seq, 1u);  // still whole after the writer replaced it
  });
  while (!copied.load()) std::this_thread::yield();
  p.store(std::make_shared<const Counted>(2));
  replaced.store(true);
  reader.join();
  p.store(nullptr);
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(AtomicSharedPtr, ConcurrentLoadsSeeLiveValuesAndNothingLeaks) {
  constexpr std::uint64_t kWrites = 20000;
  constexpr int kReaders = 4;
  {
    AtomicSharedPtr<const Counted> p(std::make_shared<const Counted>(0));
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        std::uint64_t last = 0;
        while (!done.load(std::memory_order_acquire)) {
          auto v = p.load();
          if (!v) continue;  // the writer stores an empty value now and then
          if (v->seq < last) ++backwards;
          last = v->seq;
        }
      });
    }
    for (std::uint64_t i = 1; i <= kWrites; ++i) {
      if (i % 1000 == 0) p.store(nullptr);
      else p.store(std::make_shared<const Counted>(i));
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(p.load(), nullptr);  // kWrites is a multiple of 1000
    // A value a reader still held when it was replaced goes at the writer's next replacement.
    p.store(nullptr);
    EXPECT_EQ(Counted::alive.load(), 0);
  }
  EXPECT_EQ(Counted::alive.load(), 0);
}

}  // namespace
}  // namespace ostrivel::core::buffer
