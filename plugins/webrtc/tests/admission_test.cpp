#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "webrtc/admission.hpp"

namespace plugin_webrtc {
namespace {

namespace asio = boost::asio;
using Refusal = SessionAdmission::Refusal;
using Ticket = std::shared_ptr<SessionTicket>;

enum class Expect { Admitted, Connected, Pending, Full, Share };

struct Offer {
  std::string source;
  Expect expect;
};

struct ShareCase {
  const char* name;
  SessionLimits limits;
  std::vector<Offer> offers;
};

SessionLimits limits(std::size_t sessions, std::size_t pending, std::size_t per_address = 0,
                     std::size_t pending_per_address = 0) {
  return {.max_sessions = sessions,
          .max_pending = pending,
          .pending_wait = std::chrono::milliseconds(0),
          .max_per_address = per_address,
          .max_pending_per_address = pending_per_address};
}

// Each admitted offer keeps its place (still connecting unless the case connects it).
TEST(WebRtcAdmission, EachAddressKeepsToItsShare) {
  const std::string a = "127.0.0.1", b = "127.0.0.2";
  const std::vector<ShareCase> cases = {
      {"a tenth of max_sessions per address",
       limits(40, 40),
       {{a, Expect::Admitted}, {a, Expect::Admitted}, {a, Expect::Admitted}, {a, Expect::Admitted},
        {a, Expect::Share}, {b, Expect::Admitted}}},
      {"a tenth of the connecting places per address",
       limits(40, 20),
       {{a, Expect::Admitted}, {a, Expect::Admitted}, {a, Expect::Pending}, {b, Expect::Admitted},
        {b, Expect::Admitted}, {b, Expect::Pending}}},
      {"connected sessions leave the connecting share, not the sessions share",
       limits(40, 20),
       {{a, Expect::Connected}, {a, Expect::Connected}, {a, Expect::Connected}, {a, Expect::Admitted},
        {a, Expect::Share}, {b, Expect::Admitted}}},
      {"a configured share",
       limits(10, 10, 3, 3),
       {{a, Expect::Admitted}, {a, Expect::Admitted}, {a, Expect::Admitted}, {a, Expect::Share},
        {b, Expect::Admitted}}},
      {"at least one place per address",
       limits(5, 5),
       {{a, Expect::Admitted}, {a, Expect::Share}, {b, Expect::Admitted}, {b, Expect::Share}}},
      {"a share never above the bound",
       limits(2, 2, 50, 50),
       {{a, Expect::Admitted}, {a, Expect::Admitted}, {b, Expect::Full}}},
      {"the bound in all before the share",
       limits(2, 2, 1, 1),
       {{a, Expect::Admitted}, {b, Expect::Admitted}, {"127.0.0.3", Expect::Full}}},
      {"an IPv4-mapped address is its IPv4 address",
       limits(40, 40),
       {{a, Expect::Admitted}, {"::ffff:127.0.0.1", Expect::Admitted}, {a, Expect::Admitted},
        {"::ffff:127.0.0.1", Expect::Admitted}, {a, Expect::Share}, {"::ffff:127.0.0.1", Expect::Share},
        {"::ffff:127.0.0.2", Expect::Admitted}}},
      {"an IPv6 address is its /64",
       limits(40, 40),
       {{"2001:db8::1", Expect::Admitted}, {"2001:db8::2:3", Expect::Admitted},
        {"2001:db8::ffff:1", Expect::Admitted}, {"2001:db8:0:0:1::", Expect::Admitted},
        {"2001:db8::9", Expect::Share}, {"2001:db8:0:1::1", Expect::Admitted}, {"::1", Expect::Admitted}}},
      {"an offer made in-process keeps to the bounds in all only",
       limits(3, 3),
       {{"", Expect::Admitted}, {"", Expect::Admitted}, {"", Expect::Admitted}, {"", Expect::Full}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto admission = std::make_shared<SessionAdmission>(c.limits, io.get_executor());
    std::vector<Ticket> held;
    for (std::size_t i = 0; i < c.offers.size(); ++i) {
      const auto& o = c.offers[i];
      SCOPED_TRACE(testing::Message() << "offer " << i << " from \"" << o.source << "\"");
      auto got = admission->admit(o.source);
      switch (o.expect) {
        case Expect::Admitted:
        case Expect::Connected:
          ASSERT_TRUE(got.ok());
          if (o.expect == Expect::Connected) (*got)->established();
          held.push_back(*got);
          break;
        case Expect::Pending: ASSERT_FALSE(got.ok()); EXPECT_EQ(got.error(), Refusal::Pending); break;
        case Expect::Full: ASSERT_FALSE(got.ok()); EXPECT_EQ(got.error(), Refusal::Full); break;
        case Expect::Share: ASSERT_FALSE(got.ok()); EXPECT_EQ(got.error(), Refusal::Share); break;
      }
    }
    // Every place given back leaves nothing kept for its address.
    held.clear();
    EXPECT_EQ(admission->sessions(), 0u);
    EXPECT_EQ(admission->pending(), 0u);
    for (const auto& o : c.offers) EXPECT_EQ(admission->held_by(o.source), SessionAdmission::Held{}) << o.source;
  }
}

// The address past its share is told once; its further refusals are counted, another address's
// first refusal is told.
TEST(WebRtcAdmission, AnAddressPastItsShareIsToldOnce) {
  ostrivel::testing::LogCapture logs;
  asio::io_context io;
  auto admission = std::make_shared<SessionAdmission>(limits(20, 20), io.get_executor());
  std::vector<Ticket> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) held.push_back(*admission->admit(source));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(admission->admit("127.0.0.1").error(), Refusal::Share);
  EXPECT_EQ(logs.count("WebRTC session share of 2 per address reached (2 connecting at most), turning away the "
                       "offer from 127.0.0.1 with 503"),
            1u);
  EXPECT_EQ(admission->admit("127.0.0.2").error(), Refusal::Share);
  EXPECT_EQ(logs.count("WebRTC session share of"), 2u);
  EXPECT_EQ(logs.count("WebRTC turned away"), 0u);  // the bounds in all were not reached
}

// Offers that wait for a connecting place: one address fills no more of the line than its share
// of the sessions, and a waiting offer whose address holds its share of connecting places lets
// the offers of other addresses behind it pass.
TEST(WebRtcAdmission, OneAddressCannotTakeTheWaitingLine) {
  asio::io_context io;
  auto admission = std::make_shared<SessionAdmission>(
      SessionLimits{.max_sessions = 20,
                    .max_pending = 4,
                    .pending_wait = std::chrono::milliseconds(300),
                    .max_per_address = 5,
                    .max_pending_per_address = 2},
      io.get_executor());
  auto step = [&](int ms) {
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
  };
  using Got = std::optional<ostrivel::Result<Ticket, Refusal>>;
  std::vector<Got> got(12);
  auto offer = [&](std::size_t i, std::string source) {
    asio::co_spawn(
        io, [&, i, source]() -> asio::awaitable<void> { got[i] = co_await admission->admit_waiting(source); },
        asio::detached);
    step(10);
  };
  // A: two connecting, three waiting, the sixth turned away at once by its share.
  for (std::size_t i = 0; i < 6; ++i) offer(i, "127.0.0.1");
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(got[i] && got[i]->ok()) << i;
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(got[i].has_value()) << i;
  ASSERT_TRUE(got[5].has_value());
  EXPECT_EQ(got[5]->error(), Refusal::Share);
  EXPECT_EQ(admission->waiting(), 3u);
  EXPECT_EQ(admission->held_by("127.0.0.1"), (SessionAdmission::Held{2, 2, 3}));
  // B passes A's waiting offers while connecting places are free in all, then waits behind them.
  offer(6, "127.0.0.2");
  offer(7, "127.0.0.2");
  offer(8, "127.0.0.2");
  ASSERT_TRUE(got[6] && got[6]->ok());
  ASSERT_TRUE(got[7] && got[7]->ok());
  EXPECT_FALSE(got[8].has_value());
  EXPECT_EQ(admission->pending(), 4u);
  // B's place comes free: A still holds its two connecting places, so B's waiting offer takes it.
  (**got[6])->established();
  step(10);
  ASSERT_TRUE(got[8] && got[8]->ok());
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(got[i].has_value()) << i;
  // A's own place comes free: its first waiting offer takes it.
  (**got[0])->established();
  step(10);
  ASSERT_TRUE(got[2] && got[2]->ok());
  EXPECT_FALSE(got[3].has_value());
  step(400);  // the others' wait ends
  ASSERT_TRUE(got[3] && got[4]);
  EXPECT_EQ(got[3]->error(), Refusal::Pending);
  EXPECT_EQ(got[4]->error(), Refusal::Pending);
  EXPECT_EQ(admission->waiting(), 0u);
  EXPECT_EQ(admission->held_by("127.0.0.1"), (SessionAdmission::Held{3, 2, 0}));
  got.clear();
  EXPECT_EQ(admission->held_by("127.0.0.1"), SessionAdmission::Held{});
  EXPECT_EQ(admission->sessions(), 0u);
}

// At max_sessions an offer's place comes from the address holding the most (more than the offer's
// will), from its oldest session that keeps no media going; a publisher at a real rate, a viewer
// taking its media and a session still being set up stay.
TEST(WebRtcAdmission, AtTheBoundTheAddressHoldingTheMostGivesItsOldestSessionThatKeepsNoMediaGoing) {
  struct Held {
    const char* source;
    enum { silent, publishing, viewing, setting_up } does;
  };
  struct Case {
    const char* what;
    std::vector<Held> held;
    const char* newcomer;
    int closed;  // the session closed for the newcomer; -1: the newcomer is refused (Full)
  };
  const Case cases[] = {
      {"a silent publisher of the most, its oldest",
       {{"127.0.0.1", Held::silent}, {"127.0.0.1", Held::silent}, {"127.0.0.2", Held::silent}}, "127.0.0.9", 0},
      {"a real publisher and a viewer stay",
       {{"127.0.0.1", Held::publishing}, {"127.0.0.1", Held::viewing}, {"127.0.0.1", Held::silent},
        {"127.0.0.2", Held::silent}},
       "127.0.0.9", 2},
      {"a session being set up is not asked",
       {{"127.0.0.1", Held::setting_up}, {"127.0.0.1", Held::setting_up}, {"127.0.0.2", Held::silent}},
       "127.0.0.9", -1},
      {"no address holds more than the newcomer's will",
       {{"127.0.0.1", Held::silent}, {"127.0.0.2", Held::silent}, {"127.0.0.3", Held::silent}}, "127.0.0.9", -1},
      {"the address holding the most is refused", {{"127.0.0.1", Held::silent}, {"127.0.0.1", Held::silent},
       {"127.0.0.2", Held::silent}}, "127.0.0.1", -1},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto l = limits(c.held.size(), c.held.size(), c.held.size(), c.held.size());
    l.keep.grace = std::chrono::milliseconds(0);
    auto admission = std::make_shared<SessionAdmission>(l, io.get_executor());
    std::vector<Ticket> tickets;
    std::vector<int> closed;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      auto t = admission->admit(c.held[i].source);
      ASSERT_TRUE(t) << c.what;
      tickets.push_back(*t);
      if (c.held[i].does == Held::setting_up) continue;
      (*t)->established();
      (*t)->hold_place([&closed, i] { closed.push_back(static_cast<int>(i)); });
      if (c.held[i].does == Held::publishing) (*t)->moved(100'000, true);
      if (c.held[i].does == Held::viewing) (*t)->moved(500, false);
      if (c.held[i].does == Held::silent) (*t)->moved(22, true);
    }
    // A 22-byte packet buys about 11 ms of the floor: the silent ones have lapsed once that is past.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto got = admission->admit(c.newcomer);
    EXPECT_EQ(static_cast<bool>(got), c.closed >= 0) << c.what;
    if (c.closed >= 0) {
      ASSERT_EQ(closed.size(), 1u) << c.what;
      EXPECT_EQ(closed.front(), c.closed) << c.what;
      // Over the bound by the session closing, until it is gone.
      EXPECT_EQ(admission->sessions(), c.held.size() + 1) << c.what;
      tickets[c.closed].reset();
      EXPECT_EQ(admission->sessions(), c.held.size()) << c.what;
    } else {
      EXPECT_EQ(got.error(), Refusal::Full) << c.what;
      EXPECT_TRUE(closed.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace plugin_webrtc
