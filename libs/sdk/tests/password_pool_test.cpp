// The password pool's places and turns: each source within its places, the sources served in
// turn with those whose checks do not fail first, and a source in good standing never refused
// for want of a place while failing sources wait.
#include "sdk/http/password_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrivel::sdk::http;

struct Harness {
  PasswordPool pool;
  boost::asio::io_context io;
  std::atomic<bool> open{false};
  std::atomic<bool> gate_running{false};
  std::mutex mu;
  std::vector<std::string> order;  // sources, as their checks ran
  std::vector<std::pair<std::string, std::optional<bool>>> results;

  Harness(std::size_t max_pending, std::size_t per_source) : pool(1, max_pending, per_source) {}

  // The coroutines take what they use as parameters, which their frames keep.
  static boost::asio::awaitable<void> asking(Harness* h, std::string source, bool right, std::string tag,
                                             bool proven) {
    std::function<bool()> check = [h, tag, right] {
      std::lock_guard lock(h->mu);
      h->order.push_back(tag);
      return right;
    };
    auto r = co_await h->pool.run(std::move(check), source, proven);
    std::lock_guard lock(h->mu);
    h->results.emplace_back(source, r);
  }
  static boost::asio::awaitable<void> holding(Harness* h) {
    std::function<bool()> check = [h] {
      h->gate_running = true;
      while (!h->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    co_await h->pool.run(std::move(check), "192.0.2.200");
  }
  // `tag` names the check in `order` (its source by default).
  // `proven`: the caller's credential matched lately.
  void ask(const std::string& source, bool right, std::string tag = {}, bool proven = false) {
    if (tag.empty()) tag = source;
    boost::asio::co_spawn(io, asking(this, source, right, std::move(tag), proven), boost::asio::detached);
    io.poll();
  }
  // `n` wrong checks of `source`, each run before the next.
  void fail(const std::string& source, int n) {
    for (int i = 0; i < n; ++i) {
      ask(source, false);
      finish();
    }
    order.clear();
    results.clear();
  }
  // Holds the pool's one thread until `open`.
  void hold_thread() {
    boost::asio::co_spawn(io, holding(this), boost::asio::detached);
    io.poll();
    while (!gate_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void finish() {
    open = true;
    io.run();
    io.restart();
    open = false;
    gate_running = false;
  }
  int refused(const std::string& source) {
    int n = 0;
    for (const auto& [s, r] : results) n += s == source && !r;
    return n;
  }
};

TEST(PasswordPool, ServesSourcesInTurnAndFailingOnesLast) {
  Harness h(64, 2);
  h.fail("10.0.0.1", 3);  // failing: three wrong checks within minutes
  h.fail("10.0.0.2", 2);  // not yet
  h.hold_thread();
  h.ask("10.0.0.1", false);
  h.ask("10.0.0.1", false);
  h.ask("10.0.0.2", false);
  h.ask("10.0.0.2", false);
  h.ask("10.0.0.3", true);
  h.finish();
  // The sources in good standing first, the one served longest ago first; once 10.0.0.2's third
  // check fails, it takes turns with 10.0.0.1 behind them.
  const std::vector<std::string> expected{"10.0.0.3", "10.0.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.1"};
  EXPECT_EQ(h.order, expected);
  EXPECT_EQ(h.pool.pending(), 0u);
}

// The order of standings: a source whose last check matched (whatever it failed before), then one
// that has not failed lately, then one that has, then a failing one; each asked before the next.
TEST(PasswordPool, ServesBySourceStanding) {
  struct Before {
    const char* source;
    int wrong;   // wrong checks first
    bool right;  // then a right one
  };
  Harness h(64, 2);
  for (const Before& b : {Before{"10.0.3.1", 3, false}, Before{"10.0.3.2", 1, false}, Before{"10.0.3.4", 4, true}})
    for (int i = 0; i <= b.wrong; ++i) {
      if (i < b.wrong) h.fail(b.source, 1);
      else if (b.right) {
        h.ask(b.source, true);
        h.finish();
        h.order.clear();
        h.results.clear();
      }
    }
  h.hold_thread();
  h.ask("10.0.3.1", false);  // failing
  h.ask("10.0.3.2", false);  // failed once lately
  h.ask("10.0.3.3", true);   // new
  h.ask("10.0.3.4", true);   // its last check matched
  h.finish();
  const std::vector<std::string> expected{"10.0.3.4", "10.0.3.3", "10.0.3.2", "10.0.3.1"};
  EXPECT_EQ(h.order, expected);
}

// Every place taken: a newcomer takes the oldest waiting check of the source holding the most
// (more than the newcomer's will); a newcomer of the source holding the most, or of one holding
// one less, is refused unless a failing source waits and the newcomer is in good standing.
TEST(PasswordPool, AFullPoolGivesWayFromTheSourceHoldingTheMost) {
  struct Case {
    const char* what;
    const char* newcomer;
    const char* failing;  // a source failing before (none)
    const char* giver;    // whose oldest waiting check gives way (none: the newcomer is refused)
  };
  const Case cases[] = {
      {"a new source takes from the most", "10.0.0.4", nullptr, "10.0.0.1"},
      {"one holding one takes from one holding three", "10.0.0.3", nullptr, "10.0.0.1"},
      {"one holding two does not take from one holding three", "10.0.0.2", nullptr, nullptr},
      {"the most is refused", "10.0.0.1", nullptr, nullptr},
      {"in good standing it takes a failing source's", "10.0.0.2", "10.0.0.3", "10.0.0.3"},
      {"failing itself, it does not", "10.0.0.3", "10.0.0.3", "10.0.0.1"},
      {"a failing most is refused all the same", "10.0.0.1", "10.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    Harness h(7, 8);  // the holder's check and six waiting
    if (c.failing) h.fail(c.failing, 3);
    h.hold_thread();
    const std::vector<std::pair<std::string, int>> waiting{{"10.0.0.1", 3}, {"10.0.0.2", 2}, {"10.0.0.3", 1}};
    for (const auto& [source, n] : waiting)
      for (int i = 0; i < n; ++i) h.ask(source, false, source + "#" + std::to_string(i));
    ASSERT_EQ(h.pool.pending(), 7u) << c.what;
    h.ask(c.newcomer, true, "newcomer");
    EXPECT_EQ(h.pool.pending(), 7u) << c.what;
    h.finish();
    const bool ran = std::find(h.order.begin(), h.order.end(), "newcomer") != h.order.end();
    EXPECT_EQ(ran, c.giver != nullptr) << c.what;
    for (const auto& [source, n] : waiting) {
      const bool gave = c.giver && source == c.giver;
      EXPECT_EQ(h.refused(source), (gave ? 1 : 0) + (source == c.newcomer && !c.giver ? 1 : 0)) << c.what << " " << source;
      // The one that gave way is its oldest.
      if (gave) {
        EXPECT_EQ(std::find(h.order.begin(), h.order.end(), source + "#0"), h.order.end()) << c.what;
      }
    }
  }
}

// Many sources, each with one check waiting and one wrong login a little earlier (a wrong login
// every few seconds each, none failing yet): a source that has not failed takes a place and is
// checked next; one that failed as they did is refused.
TEST(PasswordPool, ASourceThatHasNotFailedTakesThePlaceOfOneThatHas) {
  Harness h(4, 2);
  const std::vector<std::string> flood{"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.9"};
  for (const auto& s : flood) h.fail(s, 1);
  h.hold_thread();
  for (int i = 0; i < 3; ++i) h.ask(flood[i], false);
  ASSERT_EQ(h.pool.pending(), 4u);
  h.ask("10.0.1.9", true, "like them");
  h.ask("10.0.2.1", true, "newcomer");
  EXPECT_EQ(h.pool.pending(), 4u);
  h.finish();
  EXPECT_EQ(h.refused("10.0.1.9"), 1);
  EXPECT_EQ(h.refused("10.0.2.1"), 0);
  EXPECT_EQ(h.refused(flood[0]) + h.refused(flood[1]) + h.refused(flood[2]), 1);
  ASSERT_FALSE(h.order.empty());
  EXPECT_EQ(h.order.front(), "newcomer");
  EXPECT_EQ(std::count(h.order.begin(), h.order.end(), "like them"), 0);
  EXPECT_EQ(h.pool.pending(), 0u);
}

TEST(PasswordPool, ASourceHasItsPlacesAndAGoodOneTakesAFailingOnesPlace) {
  Harness h(4, 2);
  h.fail("10.0.0.1", 3);  // a flooding source...
  h.fail("10.0.0.9", 3);  // ...and another, both failing from now on
  h.hold_thread();  // one place
  struct Step {
    const char* source;
    std::size_t pending;  // after the step
  };
  // 10.0.0.1's third check finds no place of its own; 10.0.0.9's second finds the pool full
  // and no source holding more than it will; the new source 10.0.0.3 takes the place of the
  // oldest waiting check of 10.0.0.1, which holds the most.
  const Step steps[] = {{"10.0.0.1", 2}, {"10.0.0.1", 3}, {"10.0.0.1", 3}, {"10.0.0.9", 4},
                        {"10.0.0.9", 4}, {"10.0.0.3", 4}};
  for (const auto& s : steps) {
    h.ask(s.source, false);
    EXPECT_EQ(h.pool.pending(), s.pending) << s.source;
  }
  h.finish();
  EXPECT_EQ(h.refused("10.0.0.1"), 2);
  EXPECT_EQ(h.refused("10.0.0.9"), 1);
  EXPECT_EQ(h.refused("10.0.0.3"), 0);
  EXPECT_EQ(h.pool.pending(), 0u);
}

// Every place taken by sources holding one check each, never seen to match (wrong logins from
// addresses used once): a newcomer whose source's last check matched, or whose credential matched
// lately, takes the place of the newest of them, a failing one's first, and is checked next; a
// newcomer nobody has seen match is refused as before.
TEST(PasswordPool, AProvenNewcomerTakesThePlaceOfTheNewestCheckOfTheLowestStanding) {
  struct Case {
    const char* what;
    bool source_matched;  // the newcomer's source's last check matched
    bool proven;          // its credential matched lately
    const char* failing;  // a waiting source failing before (none)
    const char* giver;    // whose check gives way (none: the newcomer is refused)
  };
  const Case cases[] = {
      {"its source matched last", true, false, nullptr, "10.0.6.3"},
      {"its credential matched lately", false, true, nullptr, "10.0.6.3"},
      {"a failing source's first", true, false, "10.0.6.1", "10.0.6.1"},
      {"never seen to match: refused", false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Harness h(4, 2);
    if (c.failing) h.fail(c.failing, 3);
    if (c.source_matched) {
      h.ask("10.0.6.9", true);
      h.finish();
      h.order.clear();
      h.results.clear();
    }
    h.hold_thread();
    for (const char* s : {"10.0.6.1", "10.0.6.2", "10.0.6.3"}) h.ask(s, false);
    ASSERT_EQ(h.pool.pending(), 4u) << c.what;
    h.ask("10.0.6.9", true, "newcomer", c.proven);
    EXPECT_EQ(h.pool.pending(), 4u) << c.what;
    h.finish();
    EXPECT_EQ(h.refused("10.0.6.9"), c.giver ? 0 : 1) << c.what;
    for (const char* s : {"10.0.6.1", "10.0.6.2", "10.0.6.3"})
      EXPECT_EQ(h.refused(s), c.giver && std::string(s) == c.giver ? 1 : 0) << c.what << " " << s;
    if (c.giver) {
      ASSERT_FALSE(h.order.empty()) << c.what;
      EXPECT_EQ(h.order.front(), "newcomer") << c.what;
    }
    EXPECT_EQ(h.pool.refused(), 1u) << c.what;
  }
}

// A check refused for want of a place is counted, and asking past its places lowers a source's
// standing here as failures do (the caller's login budget is not spent for it: see the guard's
// tests): a source that asked five times too many waits behind one that failed once.
TEST(PasswordPool, ARefusalForWantOfAPlaceIsCountedAndLowersTheStanding) {
  Harness h(64, 1);
  h.fail("10.0.7.2", 1);
  h.hold_thread();
  h.ask("10.0.7.1", true);
  for (int i = 0; i < 5; ++i) h.ask("10.0.7.1", true);  // past its one place
  h.ask("10.0.7.2", true);
  h.finish();
  EXPECT_EQ(h.refused("10.0.7.1"), 5);
  const std::vector<std::string> expected{"10.0.7.2", "10.0.7.1"};
  EXPECT_EQ(h.order, expected);
  EXPECT_EQ(h.pool.refused(), 5u);
}

// A proven check waiting never gives way to an unproven newcomer: not from the source holding the
// most, not from a source in worse standing, not from the lowest standing for a proven newcomer.
TEST(PasswordPool, AProvenCheckIsNeverDisplacedForAnUnprovenOne) {
  struct Waiting {
    const char* source;
    bool proven;
  };
  struct Case {
    const char* what;
    std::vector<Waiting> waiting;  // in the order they ask, tagged source#i
    const char* failing;           // a source failing before (none)
    bool newcomer_proven;
    const char* gives;  // the tag that gives way (none: the newcomer is refused)
  };
  const Case cases[] = {
      {"the most gives its oldest unproven, not its proven ones",
       {{"10.0.8.1", true}, {"10.0.8.1", true}, {"10.0.8.1", false}, {"10.0.8.2", false}}, nullptr, false,
       "10.0.8.1#2"},
      {"the most holding proven checks only: the next one gives way",
       {{"10.0.8.1", true}, {"10.0.8.1", true}, {"10.0.8.1", true}, {"10.0.8.2", false}, {"10.0.8.2", false}},
       nullptr, false, "10.0.8.2#3"},
      {"a failing source's proven check stays: the newcomer is refused",
       {{"10.0.8.1", true}, {"10.0.8.2", false}}, "10.0.8.1", false, nullptr},
      {"a proven newcomer takes no proven place", {{"10.0.8.1", true}, {"10.0.8.2", true}}, "10.0.8.1", true,
       nullptr},
  };
  for (const auto& c : cases) {
    Harness h(c.waiting.size() + 1, 8);
    if (c.failing) h.fail(c.failing, 3);
    h.hold_thread();
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      const auto& w = c.waiting[i];
      h.ask(w.source, false, std::string(w.source) + "#" + std::to_string(i), w.proven);
    }
    ASSERT_EQ(h.pool.pending(), c.waiting.size() + 1) << c.what;
    h.ask("10.0.8.9", true, "newcomer", c.newcomer_proven);
    h.finish();
    const auto ran = [&](const std::string& tag) { return std::find(h.order.begin(), h.order.end(), tag) != h.order.end(); };
    EXPECT_EQ(ran("newcomer"), c.gives != nullptr) << c.what;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      const std::string tag = std::string(c.waiting[i].source) + "#" + std::to_string(i);
      EXPECT_EQ(ran(tag), !(c.gives && tag == c.gives)) << c.what << " " << tag;
    }
    EXPECT_EQ(h.pool.pending(), 0u) << c.what;
  }
}

// A login that matched before keeps its standing whatever its address did since: after a typo,
// and with its address's wrong logins holding the address's places, it is checked first, taking
// the place of its own address's newest unproven check (or one past the share while all of them
// run).
TEST(PasswordPool, ATypoLowersOnlyTheTypingSourceNeverAProvenCredential) {
  {
    // A typo, then the pool full of never-seen addresses: the proven login takes a place and runs first.
    Harness h(4, 2);
    h.fail("10.0.9.1", 1);
    h.hold_thread();
    for (const char* s : {"10.0.9.2", "10.0.9.3", "10.0.9.4"}) h.ask(s, false);
    h.ask("10.0.9.1", true, "admin", true);
    h.finish();
    EXPECT_EQ(h.refused("10.0.9.1"), 0);
    ASSERT_FALSE(h.order.empty());
    EXPECT_EQ(h.order.front(), "admin");
  }
  {
    // Its address failing and holding its share with wrong logins: the newest of them gives way
    // and the proven login runs before a new address's (its match then stands for its address).
    Harness h(64, 2);
    h.fail("10.0.9.1", 3);
    h.hold_thread();
    h.ask("10.0.9.1", false, "wrong#0");
    h.ask("10.0.9.1", false, "wrong#1");
    h.ask("10.0.9.5", false, "other");
    h.ask("10.0.9.1", true, "admin", true);
    h.finish();
    const std::vector<std::string> expected{"admin", "wrong#0", "other"};
    EXPECT_EQ(h.order, expected);
    EXPECT_EQ(h.refused("10.0.9.1"), 1);
  }
  {
    // All of its address's checks running (its one place): one proven check goes past the share, no more.
    Harness h(64, 1);
    h.hold_thread();  // from 192.0.2.200
    h.ask("192.0.2.200", true, "admin#0", true);
    h.ask("192.0.2.200", true, "admin#1", true);
    h.ask("192.0.2.200", false, "wrong");
    h.finish();
    const std::vector<std::string> expected{"admin#0"};
    EXPECT_EQ(h.order, expected);
    EXPECT_EQ(h.refused("192.0.2.200"), 2);
  }
}

}  // namespace
