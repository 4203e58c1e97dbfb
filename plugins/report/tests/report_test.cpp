/*
 * Checks the report plugin from the inside out: first which JSON bodies the parser takes and how
 * records are written back, then the store's figures, sweeping and caps, and last the HTTP
 * handlers with authentication off and on. The store tests pass their own time points where age
 * matters, so an hour's silence needs no waiting. Most bodies come from one helper that builds a
 * report with a single user and stream.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "report/plugin.hpp"
#include "report/records.hpp"
#include "report/store.hpp"

using namespace plugin_report;
using nlohmann::json;

namespace {

// The single stream carries both video and audio, so it adds vbr + abr to the total its direction
// selects: 500 and 64 give 564.
std::string report(const std::string& room, const std::string& user, const std::string& direction, int vbr, double fps,
                   int abr) {
  return json{{"user_id", user},
              {"room_id", room},
              {"sdk_version", "1.0"},
              {"report_time", 1},
              {"metrics",
               {{{"user_id", user},
                 {"streams",
                  {{{"stream_id", "s1"},
                    {"direction", direction},
                    {"video", {{"timestamp", 1}, {"frame_rate", fps}, {"width", 640}, {"height", 360}, {"bitrate", vbr}}},
                    {"audio", {{"timestamp", 1}, {"sample_rate", 48000}, {"channels", 2}, {"bitrate", abr}}}}}}}}}}
      .dump();
}

TEST(ReportRecords, ReadingRulesAsTable) {
  const std::string base = R"({"user_id":"u","room_id":"r","sdk_version":"v","report_time":%T%,"metrics":%M%})";
  // Fills the two placeholders, each three characters long, with raw JSON text. Working on text
  // lets a case hold numbers and duplicates that a JSON object in memory could not keep as
  // written.
  auto with = [&](std::string t, std::string m) {
    std::string s = base;
    s.replace(s.find("%T%"), 3, t);
    s.replace(s.find("%M%"), 3, m);
    return s;
  };
  // The numeric rows sit just past the limits: 9223372036854775808 is one more than an int64 holds
  // and 2147483648 one more than an int32. Integers written as 1.5 or 1280.0 are refused too. A
  // user's members may be missing but not null, unknown members are ignored, and a direction other
  // than "send" or "recv" still parses. After the report only white space may follow.
  struct Case {
    std::string body;
    bool valid;
  } cases[] = {
      {with("1", "[]"), true},
      {with("-1", "[{}]"), true},
      {with("9223372036854775808", "[]"), false},
      {with("1.5", "[]"), false},
      {with("1", "[{\"user_id\":null}]"), false},
      {with("1", "[{\"streams\":null}]"), false},
      {with("1", "[{\"streams\":[{\"stream_id\":\"s\",\"direction\":\"send\",\"video\":{\"timestamp\":1,"
                 "\"frame_rate\":30,\"width\":1280.0,\"height\":1,\"bitrate\":1}}]}]"),
       false},
      {with("1", "[{\"streams\":[{\"stream_id\":\"s\",\"direction\":\"send\",\"video\":{\"timestamp\":1,"
                 "\"frame_rate\":30,\"width\":2147483648,\"height\":1,\"bitrate\":1}}]}]"),
       false},
      {with("1", "[{\"streams\":[{\"stream_id\":\"s\",\"direction\":\"x\",\"video\":null,\"extra\":{\"a\":[1]}}]}]"),
       true},
      {R"({"user_id":"u","user_id":"u","room_id":"r","sdk_version":"v","report_time":1,"metrics":[]})", false},
      {with("1", "[]") + " {}", false},
      {with("1", "[]") + "\n\n", true},
      {R"(["u","r","v",0,[["u2",[]]]])", true},
      {R"(["u","r","v",0])", false},
      {R"({"user_id":"u","room_id":null,"sdk_version":"v","report_time":1,"metrics":[]})", false},
      {"", false},
      {"[1,2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_report(c.body).has_value(), c.valid) << c.body;

  // Arrays give whole records, but for a user's; optional members may be null, required ones not.
  auto stream = [&](std::string s) { return with("1", "[{\"streams\":[" + s + "]}]"); };
  // A video array needs all ten elements and an audio array all five, with null standing for an
  // absent optional figure, so the short forms fail. A user may be given as an array with fewer
  // elements, even none, but not as null.
  const struct {
    std::string body;
    bool valid;
  } arrays[] = {
      {stream(R"(["s","send",[1,30,1,1,1,null,null,null,null,null],null,[1,0.5,2]])"), true},
      {stream(R"(["s","send",[1,30,1,1,1],null,null])"), false},
      {stream(R"(["s","send",null,[1,1,1,1]])"), false},
      {stream(R"(["s","send"])"), false},
      {stream(R"({"stream_id":"s","direction":"send","network":{"rtt":null,"packet_loss":0,"jitter":0}})"), false},
      {stream(R"({"stream_id":"s","direction":"send","audio":[1,1,1,1,null]})"), true},
      {with("1", R"([["u"]])"), true},
      {with("1", "[[]]"), true},
      {with("1", "[null]"), false},
  };
  for (const auto& c : arrays) EXPECT_EQ(parse_report(c.body).has_value(), c.valid) << c.body;
  // The 7 is the seventh element and the null before it the sixth, so this shows that positions
  // follow the order in which the members are declared. A shift by one would put the 7 in
  // frames_encoded or frames_dropped.
  auto kept = parse_report(stream(R"(["s","send",[1,30,1,1,1,null,7,null,null,null],null,[1,0.5,2]])"));
  ASSERT_TRUE(kept);
  const auto& v = *kept->metrics.at(0).streams.at(0).video;
  EXPECT_EQ(v.frames_decoded, std::optional<std::int32_t>(7));
  EXPECT_FALSE(v.frames_encoded);
  EXPECT_EQ(kept->metrics[0].streams[0].network->jitter, 2);
}

TEST(ReportRecords, WritesBackSortedWithNullsAndFloats) {
  auto r = parse_report(
      R"({"user_id":"u","room_id":"r","sdk_version":"v","report_time":1,"metrics":[{"user_id":"a","streams":[)"
      R"({"stream_id":"s","direction":"recv","network":{"rtt":1,"packet_loss":1e39,"jitter":2},)"
      R"("audio":{"timestamp":1,"sample_rate":1,"channels":1,"bitrate":1,"volume_level":0.1}}]}]})");
  ASSERT_TRUE(r);
  // The packet loss of 1e39 is beyond the largest float (about 3.4e38), so it is accepted on
  // reading but written as null. The volume of 0.1 shows its float32 value once widened to double.
  // The missing video is written as null rather than left out.
  EXPECT_EQ(to_json(r->metrics[0]).dump(),
            R"({"streams":[{"audio":{"bitrate":1,"channels":1,"sample_rate":1,"timestamp":1,)"
            R"("volume_level":0.10000000149011612},"direction":"recv","network":{"jitter":2,"packet_loss":null,"rtt":1},)"
            R"("stream_id":"s","video":null}],"user_id":"a"})");
}

TEST(ReportStore, FiguresAreOverEachUsersLatestReport) {
  MetricsStore store;
  // The same report goes in twice: the totals must stay at 564 rather than double to 1128, and the
  // average stays (30 + 30) / 2 = 30.
  store.add_report(*parse_report(report("r1", "u1", "send", 500, 30, 64)));
  store.add_report(*parse_report(report("r1", "u1", "send", 500, 30, 64)));
  const RoomMetrics* room = store.get_room("r1");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->aggregate.online_users, 1);
  EXPECT_EQ(room->aggregate.total_upload_bitrate, 564);
  EXPECT_EQ(room->aggregate.total_download_bitrate, 0);
  EXPECT_FLOAT_EQ(room->aggregate.avg_frame_rate, 30.0F);

  store.add_report(*parse_report(report("r1", "u2", "recv", 1000, 20, 0)));
  // Direction is compared with case, so this stream's 14 of bitrate reaches neither total, yet its
  // frame rate still moves the average and its user still counts as online.
  store.add_report(*parse_report(report("r1", "u3", "SEND", 7, 10, 7)));
  room = store.get_room("r1");
  EXPECT_EQ(room->aggregate.online_users, 3);
  EXPECT_EQ(room->aggregate.total_upload_bitrate, 564);    // "SEND" counts in no total
  EXPECT_EQ(room->aggregate.total_download_bitrate, 1000);
  EXPECT_FLOAT_EQ(room->aggregate.avg_frame_rate, 17.5F);  // (30+20)/2 then (25+10)/2
  EXPECT_TRUE(store.get_user("r1", "u2"));
  EXPECT_FALSE(store.get_user("r1", "nobody"));
  EXPECT_FALSE(store.get_user("r9", "u1"));
}

TEST(ReportStore, SweepDropsRoomsSilentForAnHour) {
  using namespace std::chrono;
  // One fixed base with offsets added makes the boundaries exact, whatever the machine's speed.
  auto t0 = steady_clock::now();
  MetricsStore store(t0);
  store.add_report(*parse_report(report("old", "u", "send", 1, 1, 1)), t0);
  store.add_report(*parse_report(report("new", "u", "send", 1, 1, 1)), t0 + seconds(3400));  // sweeps, keeps "old"
  // Exactly 300 s after the last sweep does not sweep; later it does, and "old" is an hour quiet.
  store.add_report(*parse_report(report("new", "u", "send", 1, 1, 1)), t0 + seconds(3700));
  EXPECT_TRUE(store.get_room("old"));
  // Now 301 s have passed since the sweep at 3400, so a new one runs with its cutoff at 3701 -
  // 3600 = 101 s. "old" was last updated at 0 and goes; "new" has just been updated and stays.
  store.add_report(*parse_report(report("new", "u", "send", 1, 1, 1)), t0 + seconds(3701));
  EXPECT_FALSE(store.get_room("old"));
  EXPECT_TRUE(store.get_room("new"));
}

// Anyone may post reports: rooms, users per room, streams per user and id lengths are capped.
TEST(ReportStore, WhatReportsCreateIsBounded) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  MetricsStore store(t0);
  const std::size_t rooms = MetricsStore::kMaxRooms;
  // The bound is inclusive, so this posts 129 rooms one second apart. None is old enough for the
  // sweep to drop, so the last one has to push out room0, the oldest.
  for (std::size_t i = 0; i <= rooms; ++i)
    store.add_report(*parse_report(report("room" + std::to_string(i), "u", "send", 1, 1, 1)), t0 + seconds(i));
  EXPECT_EQ(store.room_count(), rooms);
  EXPECT_FALSE(store.get_room("room0"));  // the room silent the longest made way
  EXPECT_TRUE(store.get_room("room1"));
  EXPECT_TRUE(store.get_room("room" + std::to_string(rooms)));

  // Built directly instead of through parse_report, so the caps seen below are the store's own.
  MetricsReport many;
  many.room_id = "big";
  for (std::size_t u = 0; u < MetricsStore::kMaxUsersPerRoom + 10; ++u) {
    UserMetrics m;
    m.user_id = "u" + std::to_string(u);
    for (std::size_t k = 0; k < MetricsStore::kMaxStreamsPerUser + 5; ++k)
    {
      StreamMetrics st;
      st.stream_id = "s" + std::to_string(k);
      st.direction = "send";
      st.audio.emplace();
      st.audio->bitrate = 10;
      m.streams.push_back(std::move(st));
    }
    many.metrics.push_back(std::move(m));
  }
  // The rooms are full again, so "big" takes the place of room1, now the oldest. Of the 74 users
  // the first 64 stay, each with 8 of 13 streams, which gives 64 * 8 * 10 = 5120 of upload.
  store.add_report(many, t0 + seconds(rooms + 1));
  const RoomMetrics* big = store.get_room("big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->users.size(), MetricsStore::kMaxUsersPerRoom);
  EXPECT_EQ(big->users.at("u0").streams.size(), MetricsStore::kMaxStreamsPerUser);
  EXPECT_EQ(big->aggregate.total_upload_bitrate,
            static_cast<std::int64_t>(MetricsStore::kMaxUsersPerRoom * MetricsStore::kMaxStreamsPerUser * 10));
  // A user already listed still updates when the room is full.
  store.add_report(*parse_report(report("big", "u0", "recv", 7, 1, 0)), t0 + seconds(rooms + 2));
  EXPECT_EQ(store.get_room("big")->users.at("u0").streams.at(0).direction, "recv");
  EXPECT_EQ(store.get_room("big")->users.size(), MetricsStore::kMaxUsersPerRoom);

  // The limit is inclusive: 256 bytes pass and 257 fail, for the room id as for the user id.
  EXPECT_TRUE(parse_report(report(std::string(kMaxReportTextBytes, 'r'), "u", "send", 1, 1, 1)));
  EXPECT_FALSE(parse_report(report(std::string(kMaxReportTextBytes + 1, 'r'), "u", "send", 1, 1, 1)));
  EXPECT_FALSE(parse_report(report("r", std::string(kMaxReportTextBytes + 1, 'u'), "send", 1, 1, 1)));
}

TEST(ReportApi, AuthAndDispatch) {
  auto shared = std::make_shared<ReportShared>();
  boost::asio::io_context io;
  // Each call makes a new handler over the same shared state, so what one call posts the next can
  // read. The key header is sent only when a key is given.
  auto call = [&](const std::string& route, std::string method, std::string path, std::string body = {},
                  std::optional<std::string> key = std::nullopt) {
    auto h = make_report_handler(route, shared);
    ostrivel::sdk::http::HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = ostrivel::sdk::Bytes::copy_from(body);
    if (key) req.headers["x-api-key"] = *key;
    auto f = boost::asio::co_spawn(io, h->handle(std::move(req)), boost::asio::use_future);
    // A context that has run out of work stays stopped. Without the restart the second call's run
    // would return at once and f.get() would wait forever.
    io.restart();
    io.run();
    return f.get();
  };
  // Valid JSON that lacks the required members is a bad request, not a missing route.
  EXPECT_EQ(call("metrics", "POST", "/", "{}").status, 400);
  EXPECT_EQ(call("metrics", "POST", "/", report("r1", "u1", "send", 500, 30, 64)).status, 200);
  EXPECT_EQ(call("metrics", "GET", "/r1").status, 200);
  EXPECT_EQ(call("metrics", "GET", "/r1/u1").status, 200);
  EXPECT_EQ(call("history", "GET", "/r1").status, 200);
  EXPECT_EQ(call("metrics", "GET", "/").status, 404);
  EXPECT_EQ(call("metrics", "PUT", "/").status, 404);
  // The body is a valid report, so the 404 comes from the method alone: its case matters.
  EXPECT_EQ(call("metrics", "post", "/", report("r1", "u1", "send", 1, 1, 1)).status, 404);
  EXPECT_EQ(call("rooms", "POST", "/").status, 404);
  shared->auth = {true, "secret"};
  // An unknown route answers 401 instead of 404, so the key is checked before the route is looked
  // at.
  EXPECT_EQ(call("nothing", "GET", "/").status, 401);
  EXPECT_EQ(call("rooms", "GET", "/", "", "wrong").status, 401);
  EXPECT_EQ(call("rooms", "GET", "/", "", "secret").status, 200);
  shared->auth = {true, ""};  // an empty key admits nobody
  EXPECT_EQ(call("rooms", "GET", "/", "", "").status, 401);
}

}  // namespace
