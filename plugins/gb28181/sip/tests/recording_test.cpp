// Record queries against a bare UDP camera: answers are matched by device and SN and gathered
// until SumNum items came; silence is a time-out; one query of a device at a time; a refused
// INVITE gives its port back.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "sip/tests/fixture.hpp"

using namespace gbtest;

namespace {
std::string record_list(const std::string& sn, int sum, std::initializer_list<const char*> paths,
                        const char* device = kDevice) {
  std::string items;
  for (const char* p : paths)
    items += std::string("<Item>\n<DeviceID>34020000001310000001</DeviceID>\n<FilePath>") + p + "</FilePath>\n</Item>\n";
  return "<?xml version=\"1.0\"?>\n<Response>\n<CmdType>RecordInfo</CmdType>\n<SN>" + sn + "</SN>\n<DeviceID>" + device +
         "</DeviceID>\n<SumNum>" + std::to_string(sum) + "</SumNum>\n<RecordList Num=\"1\">\n" + items +
         "</RecordList>\n</Response>\n";
}

struct Camera {
  ServerRunner srv{SipServerSettings{}};
  UdpPeer cam;
  Camera() {
    GbDevice d;
    d.device_id = kDevice;
    d.sip_addr = Endpoint(boost::asio::ip::make_address("127.0.0.1"), cam.port);
    srv.devices->register_device(d);
  }
  // The SN of the next RecordInfo query the camera receives.
  std::string next_query_sn() {
    for (int i = 0; i < 8; ++i) {
      auto m = cam.recv();
      if (!m) return {};
      std::smatch sn;
      if (m->method == SipMethod::Message && std::regex_search(m->body, sn, std::regex("RecordInfo[^]*<SN>([0-9]+)</SN>")))
        return sn[1];
    }
    return {};
  }
};
}  // namespace

TEST(RecordQuery, GathersAnswersOfItsDeviceAndSnUntilSumNum) {
  Camera c;
  auto fut = std::async(std::launch::async, [&] {
    return c.srv.run(c.srv.server->query_record_info(kDevice, std::string("34020000001310000001"), std::nullopt,
                                                     std::nullopt, std::chrono::milliseconds(3000)));
  });
  auto sn = c.next_query_sn();
  ASSERT_FALSE(sn.empty());
  // Another SN, and the right SN from another device, are not this query's answers.
  c.cam.send(c.srv.port(), request("MESSAGE", c.cam.port, "r1", {}, record_list(sn + "9", 1, {"/x"})));
  c.cam.send(c.srv.port(),
             request("MESSAGE", c.cam.port, "r0", {}, record_list(sn, 1, {"/y"}), "34020000001320000002"));
  c.cam.send(c.srv.port(), request("MESSAGE", c.cam.port, "r2", {}, record_list(sn, 2, {"/a"})));
  c.cam.send(c.srv.port(), request("MESSAGE", c.cam.port, "r3", {}, record_list(sn, 2, {"/b"})));
  auto t0 = std::chrono::steady_clock::now();
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].file_path, "/a");
  EXPECT_EQ((*r)[1].file_path, "/b");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500)) << "SumNum did not end the wait";
}

TEST(RecordQuery, SilenceIsATimeout) {
  Camera c;
  auto r = c.srv.run(c.srv.server->query_record_info(kDevice, std::nullopt, std::nullopt, std::nullopt,
                                                     std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MediaError::Kind::Protocol);
  EXPECT_NE(r.error().to_string().find("Timeout waiting for SIP response"), std::string::npos);
}

// A device answers one query at a time: another of the same device while one waits is refused at
// once, and asking again once it is over is a query of its own.
TEST(RecordQuery, OneQueryOfADeviceAtATime) {
  Camera c;
  auto first = std::async(std::launch::async, [&] {
    return c.srv.run(c.srv.server->query_record_info(kDevice, std::nullopt, std::nullopt, std::nullopt,
                                                     std::chrono::milliseconds(1500)));
  });
  ASSERT_FALSE(c.next_query_sn().empty());
  const auto t0 = std::chrono::steady_clock::now();
  auto second = c.srv.run(c.srv.server->query_record_info(kDevice, std::nullopt, std::nullopt, std::nullopt,
                                                          std::chrono::milliseconds(1500)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), MediaError::Kind::LimitExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MediaError::Kind::Protocol);
  auto again = c.srv.run(c.srv.server->query_record_info(kDevice, std::nullopt, std::nullopt, std::nullopt,
                                                         std::chrono::milliseconds(200)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), MediaError::Kind::Protocol);
}

TEST(RecordingInvite, RefusalGivesThePortBack) {
  Camera c;
  RecordingInvite inv;
  inv.device_id = kDevice;
  inv.channel_id = "34020000001310000001";
  inv.start_secs = 100;
  inv.end_secs = 200;
  inv.stream_path = "gb28181/x/playback";
  auto a = c.srv.run(c.srv.server->send_recording_invite(inv));
  auto b = c.srv.run(c.srv.server->send_recording_invite(inv));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_EQ(a->ssrc, "01310000001");
  EXPECT_EQ(c.srv.rtp->allocated(), 2u);
  std::optional<SipMessage> invite;
  for (int i = 0; i < 8 && !invite; ++i) {
    auto m = c.cam.recv();
    ASSERT_TRUE(m);
    if (m->method == SipMethod::Invite && m->header("call-id") == a->session_id) invite = m;
  }
  ASSERT_TRUE(invite);
  EXPECT_NE(invite->raw.find("s=Playback\r\n"), std::string::npos);
  EXPECT_NE(invite->raw.find("t=100 200\r\n"), std::string::npos);
  EXPECT_NE(invite->raw.find("y=01310000001\r\n"), std::string::npos);
  auto refused = build_response(*invite, 488, "Not Acceptable Here", true);
  ASSERT_TRUE(refused);
  c.cam.send(c.srv.port(), *refused);
  EXPECT_TRUE(eventually([&] { return c.srv.rtp->allocated() == 1u; }));
  EXPECT_FALSE(c.srv.server->invite_pending(a->session_id));
  // A call never answered is ended by giving its port back.
  ASSERT_TRUE(c.srv.run(c.srv.server->end_call(kDevice, b->session_id)));
  EXPECT_EQ(c.srv.rtp->allocated(), 0u);
}
