#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/network/accept_loop.hpp"
#include "sdk/network/descriptor_share.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ostrivel::sdk::network::AcceptLimits;
using ostrivel::sdk::network::AcceptLoop;
using ostrivel::sdk::network::Accepted;
using ostrivel::sdk::network::ConnectionGate;

namespace {

tcp::endpoint from(const char* ip, unsigned short port = 40000) { return {asio::ip::make_address(ip), port}; }

std::shared_ptr<ConnectionGate> gate(std::size_t cap, std::size_t share) {
  return ConnectionGate::create({"Test", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{cap, share});
}

}  // namespace

TEST(ConnectionGate, CapAndShareRefuseAndReleaseGivesBack) {
  auto g = gate(5, 2);
  struct Step {
    const char* ip;
    ConnectionGate::Refusal expect;
  };
  const Step steps[] = {
      {"127.0.0.2", ConnectionGate::Refusal::none},          {"127.0.0.2", ConnectionGate::Refusal::none},
      {"127.0.0.2", ConnectionGate::Refusal::address_share}, {"::ffff:127.0.0.2", ConnectionGate::Refusal::address_share},
      {"127.0.0.3", ConnectionGate::Refusal::none},          {"127.0.0.3", ConnectionGate::Refusal::none},
      {"::1", ConnectionGate::Refusal::none},                {"127.0.0.4", ConnectionGate::Refusal::cap},
  };
  std::vector<ConnectionGate::Admission> held;
  for (const auto& s : steps) {
    ConnectionGate::Refusal why{};
    auto a = g->admit(from(s.ip), &why);
    EXPECT_EQ(why, s.expect) << s.ip;
    EXPECT_EQ(static_cast<bool>(a), s.expect == ConnectionGate::Refusal::none) << s.ip;
    if (a) held.push_back(std::move(a));
  }
  EXPECT_EQ(g->open(), 5u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 2u);
  EXPECT_EQ(g->refused(), 3u);

  // A connection that ends gives its place back, to its address and to the cap.
  held.erase(held.begin());
  EXPECT_EQ(g->open(), 4u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 1u);
  EXPECT_TRUE(g->admit(from("127.0.0.2")));  // a temporary: released at once
  EXPECT_EQ(g->open(), 4u);
  auto again = g->admit(from("127.0.0.2"));
  EXPECT_TRUE(again);
  // Moving a place does not count it twice; release() gives it back once.
  ConnectionGate::Admission moved = std::move(again);
  moved.release();
  moved.release();
  EXPECT_EQ(g->open(), 4u);
  held.clear();
  EXPECT_EQ(g->open(), 0u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 0u);
}

TEST(ConnectionGate, AnIPv6PeerSharesItsSlash64) {
  auto g = gate(10, 2);
  struct Step {
    const char* ip;
    ConnectionGate::Refusal expect;
  };
  const Step steps[] = {
      {"2001:db8::1", ConnectionGate::Refusal::none},
      {"2001:db8::ffff:2", ConnectionGate::Refusal::none},
      {"2001:db8:0:0:1::3", ConnectionGate::Refusal::address_share},  // the same /64
      {"2001:db8:0:1::1", ConnectionGate::Refusal::none},              // the next /64
      {"::1", ConnectionGate::Refusal::none},
  };
  std::vector<ConnectionGate::Admission> held;
  for (const auto& s : steps) {
    ConnectionGate::Refusal why{};
    auto a = g->admit(from(s.ip), &why);
    EXPECT_EQ(why, s.expect) << s.ip;
    if (a) held.push_back(std::move(a));
  }
  EXPECT_EQ(g->open_from(asio::ip::make_address("2001:db8::abcd")), 2u);
  held.clear();
  EXPECT_EQ(g->open_from(asio::ip::make_address("2001:db8::1")), 0u);
}

TEST(ConnectionGate, DefaultShareIsATenthOfTheCapAndFollowsALoweredCap) {
  auto g = gate(10000, 0);
  EXPECT_EQ(g->max_connections_per_address(), 1000u);
  g->set_max_connections(3000);
  EXPECT_EQ(g->max_connections(), 3000u);
  EXPECT_EQ(g->configured_max_connections(), 10000u);
  EXPECT_EQ(g->max_connections_per_address(), 300u);
  EXPECT_EQ(gate(5, 0)->max_connections_per_address(), 1u);
  EXPECT_EQ(gate(5, 50)->max_connections_per_address(), 5u);  // never past the cap
}

TEST(ConnectionGate, ExhaustedDescriptorsPauseAndASuccessEndsThePause) {
  auto g = gate(10, 0);
  const boost::system::error_code emfile(EMFILE, boost::system::system_category());
  const boost::system::error_code reset(ECONNABORTED, boost::system::system_category());
  EXPECT_EQ(g->accept_failed(emfile), std::chrono::milliseconds(10));
  EXPECT_EQ(g->accept_failed(emfile), std::chrono::milliseconds(20));
  EXPECT_EQ(g->accept_failed(reset), std::chrono::milliseconds(0));
  g->accept_succeeded();
  EXPECT_EQ(g->accept_failed(emfile), std::chrono::milliseconds(10));
}

TEST(ConnectionGate, CountObserverSeesEveryChange) {
  auto g = gate(10, 10);
  std::vector<std::pair<std::size_t, bool>> seen;
  g->on_count([&](std::size_t n, bool opened) { seen.emplace_back(n, opened); });
  {
    auto a = g->admit(from("127.0.0.2"));
    auto b = g->admit(from("127.0.0.2"));
  }
  const std::vector<std::pair<std::size_t, bool>> want{{1, true}, {2, true}, {1, false}, {0, false}};
  EXPECT_EQ(seen, want);
}

// At the cap the oldest connection that has said nothing gives way, one per newcomer; those that
// have spoken, and those never offered, stay; the share per address still holds.
TEST(ConnectionGate, AtTheCapTheOldestSilentConnectionGivesWay) {
  auto g = gate(4, 3);
  std::vector<std::string> closed;
  std::vector<ConnectionGate::Admission> held;
  std::vector<ConnectionGate::FirstMessage> speak;
  for (const char* name : {"a", "b", "c"}) {
    held.push_back(g->admit(from("127.0.0.2")));
    speak.push_back(held.back().quiet_until_spoken([&closed, name] { closed.emplace_back(name); }));
  }
  held.push_back(g->admit(from("127.0.0.3")));  // "d": never offered
  EXPECT_EQ(g->quiet(), 3u);
  speak[1]();  // "b" has sent its first message
  speak[1]();
  EXPECT_EQ(g->quiet(), 2u);

  struct Step {
    const char* ip;
    bool admitted;
    std::vector<std::string> closed;  // so far
  };
  const Step steps[] = {
      {"127.0.0.4", true, {"a"}},       // the oldest silent one
      {"127.0.0.2", false, {"a"}},      // .2 still holds its share of 3 ("a" is not gone yet)
      {"127.0.0.5", true, {"a", "c"}},  // "b" spoke: "c" is next
      {"127.0.0.6", false, {"a", "c"}}, // nothing silent is left: refused at the cap
  };
  for (const auto& st : steps) {
    ConnectionGate::Refusal why{};
    auto a = g->admit(from(st.ip), &why);
    EXPECT_EQ(static_cast<bool>(a), st.admitted) << st.ip;
    EXPECT_EQ(closed, st.closed) << st.ip;
    if (a) held.push_back(std::move(a));
  }
  EXPECT_EQ(g->displaced(), 2u);
  EXPECT_EQ(g->open(), 6u);  // "a" and "c" are closing: their places are the newcomers' already
  held.erase(held.begin());  // "a" goes
  held.erase(held.begin() + 1);  // "c" goes
  EXPECT_EQ(g->open(), 4u);
  EXPECT_FALSE(g->admit(from("127.0.0.6")));  // still at the cap, nothing silent
  // A newcomer offered in its turn is quiet too, but its address holds one place, no more than
  // the newcomer's would: it stays, and the newcomer is refused.
  held.back().quiet_until_spoken([&closed] { closed.emplace_back("e"); });
  EXPECT_EQ(g->quiet(), 1u);
  EXPECT_FALSE(g->admit(from("127.0.0.6")));
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "c"}));
  // A marker outliving its place is harmless.
  held.clear();
  speak[0]();
  EXPECT_EQ(g->open(), 0u);
  EXPECT_EQ(g->quiet(), 0u);
}

// A connection that spoke and then waits, idle, for its next message gives way again, in the
// order it went idle; speaking again keeps it, and its end leaves nothing behind to close.
TEST(ConnectionGate, AnIdleConnectionThatSpokeGivesWayAgain) {
  auto g = gate(2, 2);
  std::vector<std::string> closed;
  std::vector<ConnectionGate::Admission> held;
  std::vector<ConnectionGate::FirstMessage> speak;
  for (const char* name : {"a", "b"}) {
    held.push_back(g->admit(from("127.0.0.2")));
    speak.push_back(held.back().quiet_until_spoken([&closed, name] { closed.emplace_back(name); }));
    speak.back()();
  }
  EXPECT_FALSE(g->admit(from("127.0.0.3")));  // both have spoken
  speak[1].idle();
  speak[0].idle();
  speak[0].idle();  // again is free
  EXPECT_EQ(g->quiet(), 2u);
  speak[0]();  // "a" sends its next request: it stays
  auto c = g->admit(from("127.0.0.3"));
  EXPECT_TRUE(c);
  EXPECT_EQ(closed, std::vector<std::string>{"b"});
  speak[1].idle();  // given way already: not offered twice
  EXPECT_EQ(g->quiet(), 0u);
  held[0].release();
  speak[0].idle();  // ended: nothing to close
  EXPECT_EQ(g->quiet(), 0u);
  held.clear();
  EXPECT_EQ(g->open(), 1u);
}

// A connection busy only for what it earns gives way once that has lapsed, unless marked again
// (its handler runs) or renewed in time; marking it busy outright ends the lapse.
TEST(ConnectionGate, ABusyPlaceGivesWayOnceWhatItEarnedHasLapsed) {
  using namespace std::chrono_literals;
  auto g = gate(3, 3);
  std::vector<std::string> closed;
  std::vector<ConnectionGate::Admission> held;
  std::vector<ConnectionGate::FirstMessage> marks;
  for (const char* name : {"lapsing", "renewed", "answering"}) {
    held.push_back(g->admit(from("127.0.0.2")));
    marks.push_back(held.back().quiet_until_spoken([&closed, name] { closed.emplace_back(name); }));
  }
  marks[0].busy_for(30ms);
  marks[1].busy_for(30ms);
  marks[2].busy_for(30ms);
  marks[2]();  // its reply is being written: busy whatever it earned before
  EXPECT_EQ(g->quiet(), 0u);
  EXPECT_FALSE(g->admit(from("127.0.0.3")));
  std::this_thread::sleep_for(20ms);
  marks[1].busy_for(10s);  // more bytes came in time
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g->quiet(), 1u);
  auto c = g->admit(from("127.0.0.3"));
  EXPECT_TRUE(c);
  EXPECT_EQ(closed, std::vector<std::string>{"lapsing"});
  EXPECT_FALSE(g->admit(from("127.0.0.4")));  // the others earn their places still
  marks[1].idle();
  EXPECT_EQ(g->quiet(), 1u);
}

// Long-lived replies hold at most their bound of the door's places. Past it, the newcomer's comes
// from the address holding the most of them, its oldest that may give way (quiet, or past what it
// earned), never from one holding no more than the newcomer's will, nor one busy now; the door's
// own give-way takes them as any idle place; the end of a reply, or of its connection, gives its
// long-lived place back.
TEST(ConnectionGate, LongLivedRepliesShareTheirBoundAndGiveWayByWhatTheyDo) {
  using namespace std::chrono_literals;
  auto g = gate(10, 10);
  std::vector<std::string> closed;
  struct Held {
    ConnectionGate::Admission admission;
    ConnectionGate::FirstMessage mark;
  };
  std::map<std::string, Held> held;
  auto open = [&](const std::string& name, const char* ip) -> ConnectionGate::FirstMessage {
    Held h{g->admit(from(ip)), {}};
    EXPECT_TRUE(h.admission) << name;
    h.mark = h.admission.quiet_until_spoken([&closed, name] { closed.push_back(name); });
    h.mark();  // its head is whole: answering
    return held.emplace(name, std::move(h)).first->second.mark;
  };
  // .2 holds three (the oldest busy by what it moves, two idle), .3 one, all idle.
  auto a1 = open("a1", "127.0.0.2"), a2 = open("a2", "127.0.0.2"), a3 = open("a3", "127.0.0.2");
  auto b1 = open("b1", "127.0.0.3");
  for (auto* m : {&a1, &a2, &a3, &b1}) EXPECT_TRUE(m->hold_long(4));
  EXPECT_TRUE(a1.hold_long(4));  // again is free
  EXPECT_EQ(g->long_lived(), 4u);
  a1.busy_for(10s);
  a2.busy_for(0s);
  a3.busy_for(0s);
  b1.idle();

  struct Step {
    const char* name;
    const char* ip;
    bool held;
    std::vector<std::string> closed;  // so far
  };
  const Step steps[] = {
      {"c1", "127.0.0.4", true, {"a2"}},          // .2's oldest that may give way; a1 moves its media
      {"a4", "127.0.0.2", false, {"a2"}},         // the address holding the most gains nothing
      {"c2", "127.0.0.4", false, {"a2"}},         // .4 would hold as much as .2: refused
      {"c3", "127.0.0.5", true, {"a2", "a3"}},    // .2 holds two, more than .5's will
      {"c4", "127.0.0.6", false, {"a2", "a3"}},   // every address holds one: refused
  };
  for (const auto& st : steps) {
    auto m = open(st.name, st.ip);
    EXPECT_EQ(m.hold_long(4), st.held) << st.name;
    EXPECT_EQ(closed, st.closed) << st.name;
  }
  EXPECT_EQ(g->long_lived(), 4u);  // a1, b1, c1, c3
  // A reply that ends gives its long-lived place back, and so does a connection that ends.
  held.at("c1").mark.end_long();
  EXPECT_EQ(g->long_lived(), 3u);
  EXPECT_TRUE(held.at("c4").mark.hold_long(4));
  held.erase("a4");
  held.erase("c4");
  EXPECT_EQ(g->long_lived(), 3u);  // a1, b1, c3
  // A marker of a place closing for a newcomer is held no longer.
  EXPECT_FALSE(held.at("a2").mark.hold_long(4));
  held.clear();
  EXPECT_EQ(g->long_lived(), 0u);
  EXPECT_TRUE(ConnectionGate::FirstMessage{}.hold_long(1));  // no door: nothing to bound
}

// What a long-lived connection moves holds its place at the floor rate, at most a window ahead:
// a trickle lapses, a stream at the rate stays, and the grace comes first.
TEST(ConnectionGate, APaceHoldsThePlaceForWhatMoves) {
  using namespace std::chrono_literals;
  using Pace = ConnectionGate::Pace;
  auto g = gate(4, 4);
  auto a = g->admit(from("127.0.0.2"));
  auto mark = a.quiet_until_spoken([] {});
  mark();
  const auto t0 = Pace::Clock::now();
  Pace pace(mark, 5s, t0);
  EXPECT_EQ(pace.until(), t0 + 5s);
  struct Case {
    std::chrono::milliseconds at;
    std::size_t bytes;
    std::chrono::milliseconds until;  // from t0
  };
  const Case cases[] = {
      {1000ms, 1024, 6000ms},   // a second's worth on top of the grace
      {2000ms, 0, 6000ms},      // nothing moved: nothing earned
      {7000ms, 512, 7500ms},    // lapsed before: from now
      {8000ms, 1u << 20, 18000ms},  // at most a window ahead
  };
  for (const auto& c : cases) {
    pace.moved(c.bytes, t0 + c.at);
    EXPECT_EQ(pace.until(), t0 + c.until) << c.at.count();
  }
  EXPECT_EQ(g->quiet(), 0u);  // held now, for the window
  Pace lapsed(mark, 0s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g->quiet(), 1u);  // nothing moved since the grace: it may give way
}

// A path that goes on with the connection marks the same place through another marker: a live
// player behind its stream lapses like any holder, and catching up makes it busy outright.
TEST(ConnectionGate, AnotherMarkerMarksTheSamePlace) {
  using namespace std::chrono_literals;
  auto g = gate(2, 2);
  std::vector<std::string> closed;
  std::vector<ConnectionGate::Admission> held;
  for (const char* name : {"answering", "player"}) {
    held.push_back(g->admit(from("127.0.0.2")));
    held.back().quiet_until_spoken([&closed, name] { closed.emplace_back(name); })();
  }
  const auto player = held[1].marker();
  EXPECT_EQ(g->quiet(), 0u);
  player.busy_for(20ms);  // its peer stopped taking what it is sent
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(g->quiet(), 1u);
  player();  // it caught up
  EXPECT_EQ(g->quiet(), 0u);
  EXPECT_FALSE(g->admit(from("127.0.0.3")));
  player.busy_for(1ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(g->admit(from("127.0.0.3")));
  EXPECT_EQ(closed, std::vector<std::string>{"player"});
  ConnectionGate::Admission none;
  none.marker()();  // an empty admission's marker does nothing
}

namespace {

// A door whose connections come from named addresses ("a" is 127.0.1.1, "b" 127.0.1.2, ...), each
// place offered with a close that notes its address and order.
struct Door {
  explicit Door(std::size_t cap, std::size_t share = 0) : g(gate(cap, share ? share : cap)) {}
  static std::string ip(char name) { return "127.0.1." + std::to_string(name - 'a' + 1); }
  // Admits one from `name`, offered; busy when `busy`. Whether it got a place.
  bool open(char name, bool busy = false) {
    auto a = g->admit(from(ip(name).c_str()));
    if (!a) return false;
    const std::size_t n = places.size();
    marks.push_back(a.quiet_until_spoken([this, name, n] { closed.emplace_back(std::string(1, name) + std::to_string(n)); }));
    if (busy) marks.back()();
    places.push_back(std::move(a));
    return true;
  }
  std::shared_ptr<ConnectionGate> g;
  std::vector<ConnectionGate::Admission> places;
  std::vector<ConnectionGate::FirstMessage> marks;
  std::vector<std::string> closed;  // address letter and the place's number, in order
};

}  // namespace

// At the cap the newcomer's place comes from the address holding the most, never from one that
// holds no more than the newcomer's will once it is in; a newcomer from the address holding the
// most is refused. Busy connections (playing, publishing, answering) never give way: their address
// is passed over for the next one.
TEST(ConnectionGate, AtTheCapTheAddressHoldingTheMostGivesWay) {
  struct Case {
    const char* what;
    std::map<char, int> quiet, busy;  // places per address (opened a, b, c... in turn)
    char newcomer;
    const char* closed;  // the address that gives way, "" for a refusal
  };
  const Case cases[] = {
      {"a fresh address takes from the most", {{'a', 5}, {'b', 3}, {'c', 1}, {'d', 1}}, {}, 'e', "a"},
      {"one holding 1 takes from the most", {{'a', 5}, {'b', 3}, {'c', 1}, {'d', 1}}, {}, 'c', "a"},
      {"the second takes from the most", {{'a', 5}, {'b', 3}, {'c', 1}, {'d', 1}}, {}, 'b', "a"},
      {"the most is refused", {{'a', 5}, {'b', 3}, {'c', 1}, {'d', 1}}, {}, 'a', ""},
      {"one place more than the newcomer's will is needed", {{'a', 4}, {'b', 3}, {'c', 3}}, {}, 'b', ""},
      {"a tie at the top: a newcomer from one of them is refused", {{'a', 4}, {'b', 4}, {'c', 2}}, {}, 'a', ""},
      {"a tie at the top: one of them gives way to another", {{'a', 4}, {'b', 4}, {'c', 2}}, {}, 'c', "a"},
      {"the most all busy: the next one gives way", {{'b', 3}, {'c', 1}, {'d', 1}}, {{'a', 5}}, 'e', "b"},
      {"the most all busy, the rest no more than the newcomer's", {{'b', 2}, {'c', 2}}, {{'a', 6}}, 'b', ""},
      {"every place busy", {}, {{'a', 6}, {'b', 4}}, 'c', ""},
      {"equal holdings of two: one gives way to a fresh address", {{'a', 2}, {'b', 2}, {'c', 2}, {'d', 2}, {'e', 2}}, {}, 'f', "a"},
      {"all hold one: a fresh address is refused", {{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}, {}, 'e', ""},
  };
  for (const auto& c : cases) {
    std::size_t cap = 0;
    for (const auto& [n, k] : c.quiet) cap += k;
    for (const auto& [n, k] : c.busy) cap += k;
    Door d(cap);
    for (const auto* group : {&c.busy, &c.quiet})
      for (const auto& [name, k] : *group)
        for (int i = 0; i < k; ++i) ASSERT_TRUE(d.open(name, group == &c.busy)) << c.what;
    ConnectionGate::Refusal why{};
    auto a = d.g->admit(from(Door::ip(c.newcomer).c_str()), &why);
    const std::string want = c.closed;
    EXPECT_EQ(static_cast<bool>(a), !want.empty()) << c.what;
    EXPECT_EQ(why, want.empty() ? ConnectionGate::Refusal::cap : ConnectionGate::Refusal::none) << c.what;
    ASSERT_EQ(d.closed.size(), want.empty() ? 0u : 1u) << c.what;
    if (!want.empty()) {
      EXPECT_EQ(d.closed[0].substr(0, 1), want) << c.what;
    }
  }
}

// Inside the address that gives way, its oldest quiet connection goes first: not yet spoken, or
// idle again after it spoke; the busy ones are passed over, and one that speaks again stays.
TEST(ConnectionGate, InsideTheAddressTheOldestQuietOneGivesWay) {
  Door d(6);
  ASSERT_TRUE(d.open('a', true));   // a0 busy
  ASSERT_TRUE(d.open('a'));         // a1 quiet
  ASSERT_TRUE(d.open('a', true));   // a2 busy
  ASSERT_TRUE(d.open('a'));         // a3 quiet
  ASSERT_TRUE(d.open('a', true));   // a4 busy
  ASSERT_TRUE(d.open('b'));         // b5 quiet
  d.marks[1]();                     // a1 speaks
  d.marks[2].idle();                // a2 waits, idle, for its next message
  auto n1 = d.g->admit(from("127.0.2.1"));
  EXPECT_TRUE(n1);
  EXPECT_EQ(d.closed, std::vector<std::string>{"a2"});
  d.marks[0].idle();                // a0 goes idle after a3 did, but is older
  auto n2 = d.g->admit(from("127.0.2.2"));
  EXPECT_EQ(d.closed, (std::vector<std::string>{"a2", "a0"}));
  // "a" holds 5 places of which 2 are closing: 3 (a1, a3, a4) against b's 1 and the newcomer's.
  EXPECT_EQ(d.g->holding(asio::ip::make_address("127.0.1.1")), 3u);
  EXPECT_EQ(d.g->open_from(asio::ip::make_address("127.0.1.1")), 5u);
  auto n3 = d.g->admit(from("127.0.2.3"));
  EXPECT_EQ(d.closed, (std::vector<std::string>{"a2", "a0", "a3"}));
  // "a" now holds 2 (a1 and a4, busy) and b 1: none may give way to a fresh address.
  EXPECT_FALSE(d.g->admit(from("127.0.2.4")));
  EXPECT_EQ(d.g->displaced(), 3u);
}

// A burst of newcomers from fresh addresses shares the door out: the address holding the most
// gives way until it holds no more than the next, then they give way in turn, and none goes
// below the one place a newcomer will hold; the busy places of every address stay.
TEST(ConnectionGate, ABurstOfNewcomersLevelsTheAddressesAndNeverClosesTheBusy) {
  Door d(20);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(d.open('a', i == 0));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(d.open('b', i == 0));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.open('c', true));
  std::vector<ConnectionGate::Admission> newcomers;
  for (int i = 1; i <= 30; ++i) {
    auto a = d.g->admit(from(("127.0.3." + std::to_string(i)).c_str()));
    if (!a) break;
    newcomers.push_back(std::move(a));
  }
  std::map<char, int> gave;
  for (const auto& c : d.closed) ++gave[c[0]];
  EXPECT_EQ(gave['c'], 0);  // all busy
  EXPECT_EQ(d.g->holding(asio::ip::make_address("127.0.1.1")), 1u);  // a0, busy
  EXPECT_EQ(d.g->holding(asio::ip::make_address("127.0.1.2")), 1u);  // b10, busy
  EXPECT_EQ(gave['a'], 9);
  EXPECT_EQ(gave['b'], 5);
  EXPECT_EQ(newcomers.size(), 14u);
  ASSERT_GE(d.closed.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.closed[i][0], 'a') << i;  // until it holds what b does
  for (const auto& c : d.closed) EXPECT_NE(c, "a0");
  for (const auto& c : d.closed) EXPECT_NE(c, "b10");
}

// A door full of busy places is not walked whole by every newcomer of a flood: a long walk that
// finds a source with no quiet place passes it over for a moment, and one newcomer asks a bounded
// number of sources; a door of a few places is walked in full each time (an idle one is seen at
// once). The flood is refused all the same, and the busy places stay.
TEST(ConnectionGate, AFloodAgainstBusyPlacesWalksThemOnceAMoment) {
  constexpr int kNewcomers = 1000;
  // What one newcomer may walk before it passes over the sources found busy, and what a walk of
  // the whole door costs (a slow run walks it again every moment).
  constexpr std::uint64_t kShort = 64;
  struct Case {
    const char* what;
    int sources, per;  // busy places: `per` from each of `sources` addresses
    std::uint64_t least, most;  // places walked by the refused newcomers
  };
  const Case cases[] = {
      {"one address of 2000 busy places", 1, 2000, 2000, kNewcomers * kShort + 4 * 2000},
      {"500 addresses of 4 busy places", 500, 4, 256 * 4, kNewcomers * kShort + 4 * 256 * 4},
      {"a small door is walked whole each time", 1, 8, kNewcomers * 8, kNewcomers * 8},
  };
  for (const auto& c : cases) {
    const std::size_t cap = static_cast<std::size_t>(c.sources) * c.per;
    auto g = gate(cap, cap);
    std::vector<ConnectionGate::Admission> held;
    std::vector<ConnectionGate::FirstMessage> marks;
    int closed = 0;
    for (int s = 0; s < c.sources; ++s) {
      const std::string ip = "10." + std::to_string(1 + s / 250) + "." + std::to_string(s % 250) + ".1";
      for (int i = 0; i < c.per; ++i) {
        held.push_back(g->admit(from(ip.c_str())));
        ASSERT_TRUE(held.back()) << c.what;
        marks.push_back(held.back().quiet_until_spoken([&closed] { ++closed; }));
        marks.back()();
      }
    }
    for (int i = 0; i < kNewcomers; ++i)
      EXPECT_FALSE(g->admit(from(("127.0.6." + std::to_string(1 + i % 250)).c_str()))) << c.what;
    EXPECT_EQ(closed, 0) << c.what;
    EXPECT_GE(g->walked(), c.least) << c.what;
    EXPECT_LE(g->walked(), c.most) << c.what;
    // A place that goes idle is found once the moment has passed.
    marks[cap / 2].idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(g->admit(from("127.0.7.1"))) << c.what;
    EXPECT_EQ(closed, 1) << c.what;
  }
}

// Marking busy and idle takes no lock: it runs on the connections' own threads against admits,
// releases and the walks of a full door on others (run under TSan, the test shows the marks and
// the walk share only each place's atomic state), and the counts come out right.
TEST(ConnectionGate, MarksFromManyThreadsRaceAdmitsAndWalksSafely) {
  constexpr int kThreads = 4, kPerThread = 8, kRounds = 20000;
  auto g = gate(kThreads * kPerThread, kThreads * kPerThread);
  std::atomic<bool> done{false};
  struct Conn {
    ConnectionGate::Admission place;
    ConnectionGate::FirstMessage mark;
    std::atomic<bool> closed{false};
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto c = std::make_unique<Conn>();
      c->place = g->admit(from(("127.0.4." + std::to_string(1 + t)).c_str()));
      ASSERT_TRUE(c->place);
      Conn* raw = c.get();
      c->mark = c->place.quiet_until_spoken([raw] { raw->closed.store(true); });
      conns.push_back(std::move(c));
    }
  }
  std::vector<std::thread> loops;
  for (int t = 0; t < kThreads; ++t) {
    loops.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerThread; ++i) {
          Conn& c = *conns[t * kPerThread + i];
          if (c.closed.load()) continue;
          c.mark();
          c.mark.idle();
        }
      }
    });
  }
  std::thread newcomers([&] {
    int n = 0;
    while (!done.load()) {
      auto a = g->admit(from(("127.0.5." + std::to_string(1 + n++ % 200)).c_str()));
      (void)a;  // released at once: the next newcomer finds the door full again
      (void)g->quiet();
    }
  });
  for (auto& l : loops) l.join();
  done.store(true);
  newcomers.join();
  // Every place closed gave its count back to the newcomers; the rest are quiet or busy still.
  std::size_t closed = 0;
  for (const auto& c : conns) closed += c->closed.load();
  EXPECT_EQ(g->displaced(), closed);
  conns.clear();
  EXPECT_EQ(g->open(), 0u);
  EXPECT_EQ(g->quiet(), 0u);
  EXPECT_EQ(g->sources(), 0u);
}

// The loop over real sockets: one address past its share is closed at accept while another is
// served, and the place of a connection that ends is free for the next one.
TEST(AcceptLoop, RefusesPastTheShareServesOthersAndEndsOnClose) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  auto g = gate(4, 2);
  std::vector<Accepted> served;
  auto loop = AcceptLoop::create(std::move(acc), g, [&](Accepted c) { served.push_back(std::move(c)); });
  bool ended = false;
  asio::co_spawn(io, loop->run(), [&](std::exception_ptr) { ended = true; });

  auto connect_from = [&](const char* ip) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(ip), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) io.run_for(std::chrono::milliseconds(5));
  };
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_from("127.0.0.2"));
  clients.push_back(connect_from("127.0.0.3"));
  settle();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 2u);
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.3")), 1u);
  EXPECT_EQ(g->refused(), 1u);
  // The refused client sees its connection closed.
  char byte = 0;
  boost::system::error_code ec;
  clients[2].non_blocking(false);
  clients[2].read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  served.erase(served.begin());  // the session ends: its place goes back
  EXPECT_EQ(g->open_from(asio::ip::make_address("127.0.0.2")), 1u);
  clients.push_back(connect_from("127.0.0.2"));
  settle();
  EXPECT_EQ(served.size(), 3u);
  EXPECT_EQ(g->refused(), 1u);

  loop->close();
  settle();
  EXPECT_TRUE(ended);
  served.clear();
  EXPECT_EQ(g->open(), 0u);
}

// The caps of the doors together fit the descriptor limit, less its reserve: the largest give way
// first, a small one is kept, and they come back when a door leaves.
TEST(DescriptorShare, TheLargestCapsAreLoweredToFitTheLimit) {
  using namespace ostrivel::sdk::network;
  set_descriptor_limit(3000, 1000);
  auto http = ConnectionGate::create({"HTTP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{1000, 0});
  share_descriptors(http);
  EXPECT_EQ(http->max_connections(), 1000u);
  EXPECT_EQ(lowered_caps(), "");
  auto rtmp = ConnectionGate::create({"RTMP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{3000, 0});
  share_descriptors(rtmp);
  EXPECT_EQ(http->max_connections(), 1000u);
  EXPECT_EQ(rtmp->max_connections(), 1000u);
  EXPECT_EQ(rtmp->max_connections_per_address(), 100u);
  EXPECT_EQ(lowered_caps(), "RTMP 3000 -> 1000");
  auto rtsp = ConnectionGate::create({"RTSP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{200, 0});
  share_descriptors(rtsp);
  EXPECT_EQ(rtsp->max_connections(), 200u);
  EXPECT_EQ(lowered_caps(), "HTTP 1000 -> 900, RTMP 3000 -> 900");
  rtsp.reset();
  rtmp.reset();
  EXPECT_EQ(lowered_caps(), "");
  EXPECT_EQ(http->max_connections(), 1000u);
  set_descriptor_limit(0, 0);
  EXPECT_EQ(descriptor_reserve(3072), 1024u);
  EXPECT_EQ(descriptor_reserve(65536), 8192u);
}

// A door whose connection holds several descriptors is fitted by what it takes.
TEST(DescriptorShare, ACapIsFittedByTheDescriptorsItsConnectionsHold) {
  using namespace ostrivel::sdk::network;
  set_descriptor_limit(4000, 1000);
  auto http = ConnectionGate::create({"HTTP", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{2000, 0});
  share_descriptors(http);
  auto grpc = ConnectionGate::create({"gRPC", ostrivel::Logger{"test"}, {}, {}}, AcceptLimits{2000, 0, 3});
  share_descriptors(grpc);
  // 3000 descriptors: HTTP's 2000 and gRPC's 6000 give way evenly, 1500 each.
  EXPECT_EQ(http->max_connections(), 1500u);
  EXPECT_EQ(grpc->max_connections(), 500u);
  EXPECT_LE(http->max_connections() + 3 * grpc->max_connections(), 3000u);
  grpc.reset();
  http.reset();
  set_descriptor_limit(0, 0);
}
