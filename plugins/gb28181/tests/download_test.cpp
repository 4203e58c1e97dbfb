// Downloads against a bare UDP camera: a camera that never answers, or refuses, fails the task
// and gives the RTP port back.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/fetch.hpp"
#include "sip/tests/fixture.hpp"

using namespace gbtest;

TEST(Gb28181Download, NoAnswerOrRefusalFails) {
  for (bool refuse : {false, true}) {
    ServerRunner srv{SipServerSettings{}};
    UdpPeer cam;
    GbDevice d;
    d.device_id = kDevice;
    d.sip_addr = Endpoint(boost::asio::ip::make_address("127.0.0.1"), cam.port);
    srv.devices->register_device(d);
    // The camera needs its own thread because `srv.run` below occupies this one until the fetch
    // ends. It passes over messages other than INVITE, eight at most, and leaves after the first
    // INVITE.
    std::thread camera([&] {
      for (int i = 0; i < 8; ++i) {
        auto m = cam.recv(1500);
        if (!m) return;
        if (m->method != SipMethod::Invite) continue;
        EXPECT_NE(m->raw.find("s=Download\r\n"), std::string::npos);
        // The time line carries the plan's start and end unchanged, a span of five seconds.
        EXPECT_NE(m->raw.find("t=1705276800 1705276805\r\n"), std::string::npos);
        // Without a refusal the camera stays silent, and the plan's 600 ms answer limit ends the
        // fetch.
        if (refuse) cam.send(srv.port(), *build_response(*m, 488, "Not Acceptable Here", true));
        return;
      }
    });
    plugin_gb28181::FetchPlan plan;
    plan.server = srv.server;
    plan.device_id = kDevice;
    plan.start_secs = 1705276800;
    plan.end_secs = 1705276805;
    plan.file_path = "/tmp/gb-download-never-written.mp4";
    plan.stream_path = "gb28181/x/download/t";
    plan.answer_limit = std::chrono::milliseconds(600);
    auto r = srv.run(plugin_gb28181::fetch_recording(plan, nullptr, nullptr));
    // Joined before the first fatal check: an ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    camera.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(refuse ? "refused" : "did not answer"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(srv.rtp->allocated(), 0u);
    EXPECT_FALSE(std::filesystem::exists(plan.file_path));
  }
}
