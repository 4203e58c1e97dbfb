// A room's moderation state as the log shows it, the one-second room snapshot, and the host as
// plugins set it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/log_capture.hpp"
#include "room/api.hpp"
#include "room/room.hpp"
#include "room/service.hpp"

namespace ostrivel::room {
namespace {
namespace asio = boost::asio;
using std::chrono::milliseconds;

// The lines a step wrote, past what was captured before it.
std::vector<std::string> lines_of(const ostrivel::testing::LogCapture& cap, const std::function<void()>& step) {
  const auto before = cap.lines().size();
  step();
  auto all = cap.lines();
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

TEST(ModerationState, EachChangeLogsItsOwnLineAndChatMutesAndBansNone) {
  asio::io_context io;
  Room room("r", RoomType::Meeting, 0, io.get_executor());
  room.add_user("a", "A", "", RoleChoice::host_if_empty());
  room.add_user("b", "B", "", RoleChoice::host_if_empty());
  ostrivel::testing::LogCapture cap;
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void()> step;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"lock", [&] { room.set_locked(true); }, {"info ostrivel::room: Room r is now locked"}},
      {"lock again", [&] { room.set_locked(true); }, {}},
      {"unlock", [&] { room.set_locked(false); }, {"info ostrivel::room: Room r is now unlocked"}},
      {"record", [&] { room.set_recording(true); }, {"info ostrivel::room: Recording started for room r"}},
      {"record again", [&] { room.set_recording(true); }, {}},
      {"stop recording", [&] { room.set_recording(false); }, {"info ostrivel::room: Recording stopped for room r"}},
      {"mute all",
       [&] { room.set_mute_all(true, false); },
       {"info ostrivel::room: Mute all for room r: muted=true, allow_unmute_self=false"}},
      {"end mute all",
       [&] { room.set_mute_all(false, true); },
       {"info ostrivel::room: Mute all for room r: muted=false, allow_unmute_self=true"}},
      {"chat mute", [&] { room.chat_mute("b", std::nullopt); }, {}},
      {"chat mute with an end", [&] { room.chat_mute("b", Clock::now() + std::chrono::seconds(60)); }, {}},
      {"chat unmute", [&] { room.chat_unmute("b"); }, {}},
      {"chat unmute of nobody", [&] { room.chat_unmute("b"); }, {}},
      {"ban", [&] { room.ban("b"); }, {}},
      {"unban", [&] { room.unban("b"); }, {}},
      {"host", [&] { room.set_host_id(std::string("b")); }, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(cap, c.step), c.lines) << c.what;
  // Mute-all muted every member's audio, and ending it unmuted nobody.
  EXPECT_TRUE(room.get_user("a")->media().audio_muted);
  EXPECT_TRUE(room.get_user("b")->media().audio_muted);
}

TEST(Snapshot, ServedForLessThanASecondUnlessAChangeClearsIt) {
  asio::io_context io;
  const auto t0 = Clock::now();
  Room room("r", RoomType::Meeting, 0, io.get_executor(), t0);
  room.add_user("a", "A", "", RoleChoice::host_if_empty());
  EXPECT_FALSE(room.info_snapshot(t0).mute_all);
  // Mute-all and the lobby leave the snapshot to age out.
  room.set_mute_all(true, true);
  room.enter_lobby(LobbyEntry{"w", "W", LobbyStatus::Waiting, 1}, nullptr);
  auto cached = room.info_snapshot(t0 + milliseconds(500));
  EXPECT_FALSE(cached.mute_all);
  EXPECT_EQ(cached.lobby_count, 0u);
  EXPECT_FALSE(room.info_snapshot(t0 + milliseconds(999)).mute_all);
  auto rebuilt = room.info_snapshot(t0 + milliseconds(1200));
  EXPECT_TRUE(rebuilt.mute_all);
  EXPECT_EQ(rebuilt.lobby_count, 1u);
  EXPECT_EQ(rebuilt.created_secs, 1u);

  // The changes that clear it show at once.
  struct Case {
    const char* what;
    std::function<void()> step;
    std::function<bool(const RoomInfo&)> shows;
  };
  const std::vector<Case> cases = {
      {"join", [&] { room.add_user("b", "B", "", RoleChoice::host_if_empty()); },
       [](const RoomInfo& i) { return i.user_count == 2 && i.users.size() == 2; }},
      {"departure", [&] { room.remove_user("b"); }, [](const RoomInfo& i) { return i.user_count == 1; }},
      {"host", [&] { room.set_host_id(std::string("x")); },
       [](const RoomInfo& i) { return i.host_id == std::optional<std::string>("x"); }},
      {"no host", [&] { room.set_host_id(std::nullopt); }, [](const RoomInfo& i) { return !i.host_id; }},
      {"lock", [&] { room.set_locked(true); }, [](const RoomInfo& i) { return i.locked; }},
      {"recording", [&] { room.set_recording(true); }, [](const RoomInfo& i) { return i.recording; }},
      {"lobby switch", [&] { room.set_lobby_enabled(true); }, [](const RoomInfo& i) { return i.lobby_enabled; }},
  };
  const auto t1 = t0 + milliseconds(1300);
  for (const auto& c : cases) {
    room.info_snapshot(t1);  // cached from here
    c.step();
    EXPECT_TRUE(c.shows(room.info_snapshot(t1 + milliseconds(10)))) << c.what;
  }

  // A stamp later than the caller's reading of the clock counts as fresh.
  room.info_snapshot(t0 + milliseconds(5000));
  room.set_mute_all(false, true);
  EXPECT_TRUE(room.info_snapshot(t0 + milliseconds(4000)).mute_all);
  EXPECT_FALSE(room.info_snapshot(t0 + milliseconds(6000)).mute_all);
}

TEST(Api, SetHostTakesAnyIdAndNoneClearsIt) {
  asio::io_context io;
  auto svc = RoomService::create(io.get_executor(), RoomSettings{}, nullptr);
  auto room = svc->get_or_create_room("r", RoomType::Meeting, false);
  room->add_user("h", "H", "", RoleChoice::host_if_empty());
  room->add_user("p", "P", "", RoleChoice::host_if_empty());
  auto api = make_room_api(svc);
  ostrivel::testing::LogCapture cap;
  auto host_seen = [&] { return api->room_info("r")->host_id; };
  room->info_snapshot(svc->now());  // a cached snapshot each change must clear

  ASSERT_TRUE(api->set_host("r", std::string("p")));
  EXPECT_EQ(room->host_id(), std::optional<std::string>("p"));
  EXPECT_EQ(host_seen(), std::optional<std::string>("p"));
  EXPECT_EQ(room->get_user("p")->role(), RoomRole::Host);
  EXPECT_EQ(room->get_user("h")->role(), RoomRole::Host);

  // Somebody who is not a member is taken as given.
  ASSERT_TRUE(api->set_host("r", std::string("outside")));
  EXPECT_EQ(room->host_id(), std::optional<std::string>("outside"));
  EXPECT_EQ(host_seen(), std::optional<std::string>("outside"));
  EXPECT_EQ(room->get_user("outside"), nullptr);

  ASSERT_TRUE(api->set_host("r", std::nullopt));
  EXPECT_EQ(room->host_id(), std::nullopt);
  EXPECT_EQ(host_seen(), std::nullopt);
  EXPECT_EQ(room->get_user("p")->role(), RoomRole::Host);

  EXPECT_FALSE(api->set_host("elsewhere", std::string("p")));
  EXPECT_EQ(cap.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrivel::room
