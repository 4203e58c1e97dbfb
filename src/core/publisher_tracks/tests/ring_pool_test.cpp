#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "core/core_adapter/shared_publisher.hpp"
#include "core/publisher_tracks/publisher.hpp"
#include "core/publisher_tracks/ring_pool.hpp"

namespace ostrivel::core::publisher_tracks {
namespace {

using codec::Bytes;

codec::Duration ms(std::uint64_t v) { return codec::Duration::from_millis(v); }

// Which accounts are asked to give way at a push over the total, and for how much: the address
// holding the most (more than the pusher's, whose frame is in already) gives the bytes past the
// total, from its account holding the most first; with none such the pusher's own frames go.
TEST(RingPool, TheAddressHoldingTheMostGivesWayOnlyWhileItHoldsMoreThanThePusher) {
  struct Held {
    std::string source;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<Held> held;   // the pusher is the last, its frame charged
    std::vector<std::uint64_t> asked;  // of each account, in the same order
    std::uint64_t given_way;
  };
  const std::vector<Case> cases = {
      {"under the total nobody gives way", 1000, {{"10.0.0.1", 600}, {"10.0.0.2", 300}, {"10.0.0.3", 100}}, {0, 0, 0}, 0},
      {"the most gives the bytes past the total", 1000, {{"10.0.0.1", 600}, {"10.0.0.2", 300}, {"10.0.0.3", 200}},
       {100, 0, 0}, 1},
      {"an address holding no more than the pusher is not asked: the pusher's own go", 1000,
       {{"10.0.0.1", 550}, {"10.0.0.3", 550}}, {0, 100}, 1},
      {"the pusher's address holding the most gives way itself", 1000, {{"10.0.0.1", 300}, {"10.0.0.3", 800}},
       {0, 100}, 1},
      {"an address is its accounts together", 1000,
       {{"10.0.0.1", 400}, {"10.0.0.1", 300}, {"10.0.0.2", 500}, {"10.0.0.3", 100}}, {300, 0, 0, 0}, 1},
      {"past one account's bytes the next of the address gives", 50,
       {{"10.0.0.1", 60}, {"10.0.0.1", 50}, {"10.0.0.3", 40}}, {60, 40, 0}, 1},
      {"IPv6 peers of one /64 are one address", 1000,
       {{"2001:db8::1", 400}, {"2001:db8::2", 400}, {"10.0.0.3", 300}}, {100, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    RingPool pool(c.total);
    std::vector<std::shared_ptr<RingPool::Account>> accounts;
    std::vector<std::uint64_t> dropped(c.held.size(), 0);
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      // No writer runs: what is asked goes at once, as an idle publisher's rings.
      auto a = pool.open(c.held[i].source, [&dropped, &accounts, i](std::uint64_t bytes) {
        dropped[i] += bytes;
        accounts[i]->charge(-static_cast<std::int64_t>(bytes));
        return true;
      });
      a->charge(static_cast<std::int64_t>(c.held[i].bytes));
      accounts.push_back(std::move(a));
    }
    pool.pushed(*accounts.back());
    std::vector<std::uint64_t> asked;
    for (std::size_t i = 0; i < accounts.size(); ++i) asked.push_back(dropped[i] + accounts[i]->shed_asked());
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(pool.given_way(), c.given_way) << c.name;
    // The pusher is only asked (its own writer drops them), never dropped from by the pool.
    EXPECT_EQ(dropped.back(), 0u) << c.name;
    for (auto& a : accounts) pool.close(a);
    EXPECT_EQ(pool.in_use(), 0u) << c.name;
  }
}

Bytes payload(std::size_t n) { return Bytes(std::string(n, 'a')); }

// An anonymous publisher's rings are charged to its address while it lives, and given back when it
// is destroyed; what a push over the total asks of an idle publisher's rings goes at once when its
// writers' lock is free, and at its own next frame when a writer holds it.
TEST(RingPool, PublishersAreChargedTillTheyEndAndGiveWayByTheirOldestFrames) {
  ostrivel::testing::LogCapture quiet;
  RingPool pool(10'000);
  std::shared_mutex lock_a;
  auto a = std::make_unique<Publisher>("live/a", PublishOptions{});
  a->set_writers_lock(&lock_a);
  a->add_audio_track();
  a->charge_rings_to(pool, "127.0.0.2");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a->write_audio(ms(i * 20), payload(1000)).ok());
  EXPECT_EQ(pool.in_use(), 8000u);
  EXPECT_EQ(pool.held_by("127.0.0.2"), 8000u);
  EXPECT_EQ(a->audio_track()->ring()->bytes_held(), 8000u);

  Publisher b("live/b", PublishOptions{});
  b.add_audio_track();
  b.charge_rings_to(pool, "127.0.0.3");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.write_audio(ms(i * 20), payload(1000)).ok());
  // The third frame took the total to 11,000: 127.0.0.2, holding the most, dropped its oldest.
  EXPECT_EQ(pool.in_use(), 10'000u);
  EXPECT_EQ(a->audio_track()->ring()->bytes_held(), 7000u);
  EXPECT_EQ(a->audio_track()->ring()->frames_dropped(), 1u);
  EXPECT_EQ(pool.given_way(), 1u);

  {
    // A's writer busy: the pool leaves the bytes to it, and it drops them at its next frame.
    std::shared_lock writing(lock_a);
    ASSERT_TRUE(b.write_audio(ms(60), payload(1000)).ok());
    EXPECT_EQ(pool.in_use(), 11'000u);
    EXPECT_EQ(a->ring_account()->shed_asked(), 1000u);
    ASSERT_TRUE(a->write_audio(ms(200), payload(1000)).ok());
  }
  EXPECT_EQ(a->ring_account()->shed_asked(), 0u);
  EXPECT_LE(pool.in_use(), 10'000u);
  // Asked twice, then A made its own room at its frame: told once.
  EXPECT_EQ(pool.given_way(), 3u);
  EXPECT_EQ(quiet.count("127.0.0.2 hold"), 1u);
  EXPECT_EQ(pool.in_use(), pool.held_by("127.0.0.2") + pool.held_by("127.0.0.3"));

  // B's address now holds 4,000 and A's 6,000 or so; A ends and gives back what it held.
  a.reset();
  EXPECT_EQ(pool.held_by("127.0.0.2"), 0u);
  EXPECT_EQ(pool.in_use(), 4000u);
}

// The door says who publishes: a publisher that proved a credential, or whose door gave no address,
// is not charged; an anonymous one is, from its first frame.
TEST(RingPool, OnlyAnonymousPublishersWithAnAddressAreCharged) {
  struct Case {
    const char* name;
    bool tell;
    std::string address;
    bool credentialed;
    bool charged;
  };
  const std::vector<Case> cases = {
      {"the door says nothing", false, "", false, false},
      {"a credential proved", true, "127.0.0.41", true, false},
      {"no address", true, "", false, false},
      {"anonymous", true, "127.0.0.42", false, true},
  };
  for (const auto& c : cases) {
    auto sp = std::make_shared<core_adapter::SharedPublisher>("live/c", PublishOptions{});
    sdk::SharedPublisherHandle h = sp;
    {
      auto w = h->write();
      if (c.tell) w->set_source(c.address, c.credentialed);
      w->add_audio_track();
    }
    const std::uint64_t before = RingPool::process().in_use();
    ASSERT_TRUE(h->read()->write_audio(ms(0), payload(500)).ok()) << c.name;
    EXPECT_EQ(sp->publisher().ring_account() != nullptr, c.charged) << c.name;
    EXPECT_EQ(RingPool::process().in_use() - before, c.charged ? 500u : 0u) << c.name;
    h.reset();
    sp.reset();
    EXPECT_EQ(RingPool::process().in_use(), before) << c.name;
  }
}

}  // namespace
}  // namespace ostrivel::core::publisher_tracks
