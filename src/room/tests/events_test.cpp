/*
 * Checks which events a room and its service send, how the bounded channel treats slow, waiting
 * and late receivers, and how the counters follow the same calls. The render overloads turn each
 * event into a short line and drain empties a receiver into a list, so a test compares a whole
 * sequence at once. Subscribing must come before the calls of interest, because a channel keeps
 * nothing for later receivers. Receivers are polled on the test's thread, and the one waiting
 * coroutine advances only when its io_context is polled.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "room/service.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;

std::string render(const RoomEvent& e) {
  switch (e.kind) {
    case RoomEvent::Kind::UserJoined: return "joined " + e.user_id;
    case RoomEvent::Kind::UserLeft: return "left " + e.user_id;
    // The status is printed as its number; the sequence below shows 0 for waiting, 1 for admitted
    // and 2 for rejected.
    case RoomEvent::Kind::LobbyUpdate: return fmt::format("lobby {} {}", static_cast<int>(e.status), e.user_id);
    case RoomEvent::Kind::Broadcast: return fmt::format("broadcast -{} {}", e.exclude_user_id.value_or(""), e.text.view());
  }
  return "?";
}

std::string render(const RoomServiceEvent& e) {
  switch (e.kind) {
    case RoomServiceEvent::Kind::RoomCreated: return "created " + e.room_id;
    case RoomServiceEvent::Kind::UserJoined: return fmt::format("joined {} {}", e.room_id, e.user_id);
    case RoomServiceEvent::Kind::UserLeft: return fmt::format("left {} {}", e.room_id, e.user_id);
    // Here user_id carries the one left out, not the sender: "broadcast r1 -b hi" skips b.
    case RoomServiceEvent::Kind::Broadcast: return fmt::format("broadcast {} -{} {}", e.room_id, e.user_id, e.text.view());
  }
  return "?";
}

// Stops at the first result without an event, which may mean empty or closed, and ignores the lost
// count. Tests that care ask try_recv themselves.
template <typename T>
std::vector<std::string> drain(EventReceiver<T>& rx) {
  std::vector<std::string> out;
  for (auto r = rx.try_recv(); r.event; r = rx.try_recv()) out.push_back(render(*r.event));
  return out;
}

TEST(Events, WhatSubscribersOfARoomAndOfTheServiceSee) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  // Its creation and z's join go unseen, yet "left r0 z" arrives later: a service subscription
  // also covers rooms that already existed.
  auto early = svc->get_or_create_room("r0", RoomType::Basic, false);  // before anyone listens
  early->add_user("z", "Z", "", RoleChoice::host_if_empty());
  auto service_rx = svc->subscribe();
  auto room = svc->get_or_create_room("r1", RoomType::Meeting, false);
  auto room_rx = room->subscribe();

  room->add_user("a", "A", "", RoleChoice::host_if_empty());
  room->add_user("b", "B", "", RoleChoice::host_if_empty());
  EXPECT_FALSE(room->add_user("a", "A", "", RoleChoice::host_if_empty()));  // refused: no event
  room->enter_lobby(LobbyEntry{"c", "C", LobbyStatus::Waiting, 0}, nullptr);
  room->admit_user("c");
  room->reject_user("c");
  EXPECT_FALSE(room->admit_user("nobody"));
  room->broadcast_except(std::string("b"), "hi");
  room->broadcast_except(std::nullopt, "all");
  room->remove_user("a");
  EXPECT_EQ(room->remove_user("a"), nullptr);  // not a member: no event
  early->remove_user("z");

  EXPECT_EQ(drain(room_rx), (std::vector<std::string>{"joined a", "joined b", "lobby 0 c", "lobby 1 c", "lobby 2 c",
                                                      "broadcast -b hi", "broadcast - all", "left a"}));
  // Only a broadcast that leaves somebody out reaches the service channel.
  EXPECT_EQ(drain(service_rx), (std::vector<std::string>{"created r1", "joined r1 a", "joined r1 b",
                                                         "broadcast r1 -b hi", "left r1 a", "left r0 z"}));
  // Empty but open, unlike the released room below.
  auto r = room_rx.try_recv();
  EXPECT_FALSE(r.event);
  EXPECT_FALSE(r.closed);

  // The room's channel ends when the room is released.
  auto solo = std::make_unique<Room>("solo", RoomType::Chat, 0, io.get_executor());
  auto solo_rx = solo->subscribe();
  solo->add_user("x", "X", "", RoleChoice::host_if_empty());
  solo.reset();
  // Events queued before the release are still delivered; closed is reported after them.
  EXPECT_EQ(drain(solo_rx), std::vector<std::string>{"joined x"});
  EXPECT_TRUE(solo_rx.try_recv().closed);
}

TEST(Events, BoundedBroadcastDropsTheOldestForASlowReceiver) {
  asio::io_context io;
  EventChannel<RoomEvent> ch;
  RoomEvent e;
  EXPECT_FALSE(ch.send(e));  // nobody subscribed: dropped, not kept for later receivers
  auto slow = ch.subscribe();
  auto fast = ch.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 300; ++i) {
    e.user_id = std::to_string(i);
    e.kind = RoomEvent::Kind::UserJoined;
    EXPECT_TRUE(ch.send(e));
    // Reading after each send keeps this receiver from ever falling behind.
    fast_seen.push_back(fast.try_recv().event->user_id);
  }
  EXPECT_EQ(fast_seen.size(), 300u);
  EXPECT_EQ(fast_seen.back(), "299");

  // 300 sent, 256 kept: the slow receiver is told it lost 44 and goes on with the oldest kept.
  auto first = slow.try_recv();
  // 300 - 256 = 44, so events 0 to 43 are gone and "44" is the oldest kept. The loss is reported
  // once, together with that event.
  EXPECT_EQ(first.lost, 44u);
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->user_id, "44");
  std::size_t rest = 0;
  for (auto r = slow.try_recv(); r.event; r = slow.try_recv()) {
    EXPECT_EQ(r.lost, 0u);
    ++rest;
  }
  EXPECT_EQ(rest, kEventChannelCapacity - 1);

  // A waiting receiver wakes for the next message, and sees the end once the sender is gone.
  auto ch2 = std::make_unique<EventChannel<RoomEvent>>();
  auto rx = ch2->subscribe();
  std::vector<std::string> got;
  bool ended = false;
  // The lambda captures locals by reference, so it has to finish before the test returns;
  // releasing ch2 makes it do so.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (true) {
      auto r = co_await rx.recv();
      if (r.closed) break;
      got.push_back(r.event->user_id);
    }
    ended = true;
  }, asio::detached);
  // Starts the coroutine and leaves it waiting in recv.
  io.poll();
  EXPECT_TRUE(got.empty());
  e.user_id = "w";
  ch2->send(e);
  io.poll();
  EXPECT_EQ(got, std::vector<std::string>{"w"});
  EXPECT_FALSE(ended);
  ch2.reset();
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(Events, CountersAfterASequence) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  // A reference to the live counters, so each check reads the current value.
  const auto& m = svc->metrics();
  auto r1 = svc->get_or_create_room("r1", RoomType::Meeting, false);
  EXPECT_EQ(m.rooms_created, 1u);
  EXPECT_EQ(m.active_rooms, 1u);
  svc->get_or_create_room("r1", RoomType::Live, false);  // existing: nothing counted
  EXPECT_EQ(m.rooms_created, 1u);
  r1->add_user("a", "A", "", RoleChoice::host_if_empty());
  r1->add_user("b", "B", "", RoleChoice::host_if_empty());
  r1->add_user("c", "C", "", RoleChoice::host_if_empty());
  r1->add_user("c", "C", "", RoleChoice::host_if_empty());  // refused
  r1->broadcast_except(std::nullopt, "x");                  // 3 members
  r1->remove_user("c");
  r1->remove_user("c");                                     // not a member
  r1->broadcast_except(std::string("a"), "y");              // 2 members, the excluded one counted
  EXPECT_EQ(m.users_joined, 3u);
  EXPECT_EQ(m.users_left, 1u);
  EXPECT_EQ(m.broadcasts, 2u);
  // 3 + 2: the excluded member is counted as a delivery too.
  EXPECT_EQ(m.deliveries, 5u);

  // One sample per creation, at most 100 of them, the newest last.
  for (int i = 2; i <= 150; ++i) svc->get_or_create_room(fmt::format("r{}", i), RoomType::Basic, false);
  EXPECT_EQ(m.rooms_created, 150u);
  EXPECT_EQ(m.active_rooms, 150u);
  auto samples = m.active_room_samples();
  ASSERT_EQ(samples.size(), RoomMetrics::kMaxSamples);
  // The samples run from 51 to 150, as the first 50 were pushed out.
  EXPECT_EQ(samples.front().second, 51u);
  EXPECT_EQ(samples.back().second, 150u);
}

}  // namespace
}  // namespace ostrivel::room
