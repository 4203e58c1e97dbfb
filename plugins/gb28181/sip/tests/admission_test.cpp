// REGISTERs without a password: new device ids per source address and second, and the devices
// the registry holds in all, are bounded; past either a REGISTER gets 503 and no device, no
// request of ours; a device already registered, and one from another address, go on as before.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sip/admission.hpp"
#include "sip/tests/fixture.hpp"

using namespace gbtest;
using namespace std::chrono_literals;

namespace {

std::string id_of(int i) { return fmt::format("3402000000132{:07}", i); }

// What came back to a peer within `ms`: the answers by status, and the server's own requests.
struct Received {
  std::map<int, int> statuses;
  int requests = 0;
};
Received drain(const UdpPeer& p, int ms) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    auto m = p.recv(100);
    if (!m) continue;
    if (m->status_code) ++r.statuses[*m->status_code];
    else ++r.requests;
  }
  return r;
}

TEST(NewDeviceLimiter, CountsPerAddressAndSecond) {
  const auto a = boost::asio::ip::make_address("192.0.2.1"), b = boost::asio::ip::make_address("192.0.2.2");
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    const boost::asio::ip::address* from;
    std::chrono::milliseconds at;
    bool allowed;
  };
  plugin_gb28181::sip::NewDeviceLimiter two(2);
  for (const auto& s : std::vector<Step>{{&a, 0ms, true},
                                         {&a, 10ms, true},
                                         {&a, 20ms, false},
                                         {&b, 30ms, true},  // another address has its own count
                                         {&a, 999ms, false},
                                         {&a, 1000ms, true},  // a new second
                                         {&a, 1500ms, true},
                                         {&a, 1600ms, false}})
    EXPECT_EQ(two.allow(*s.from, t0 + s.at), s.allowed) << s.from->to_string() << " at " << s.at.count();
  plugin_gb28181::sip::NewDeviceLimiter unbounded(0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unbounded.allow(a, t0));
  EXPECT_EQ(unbounded.addresses(), 0u);
}

TEST(SipServer, NewIdsPastTheAddressesBoundGet503AndNoDeviceNorQueries) {
  SipServerSettings s;
  s.max_new_devices_per_ip = 3;
  ServerRunner srv(s);
  UdpPeer flood;
  for (int i = 0; i < 8; ++i)
    flood.send(srv.port(), request("REGISTER", flood.port, fmt::format("f{}", i), {}, {}, id_of(i)));
  auto got = drain(flood, 2500);
  EXPECT_EQ(got.statuses[200], 3);
  EXPECT_EQ(got.statuses[503], 5);
  EXPECT_EQ(got.requests, 3 * 3);  // the server's REGISTER, DeviceInfo and Catalog for the three
  EXPECT_EQ(srv.devices->device_count(), 3u);
  for (int i = 3; i < 8; ++i) EXPECT_FALSE(srv.devices->get_device(id_of(i))) << i;

  // A registered device refreshing its registration is not a new id; a device at another
  // address registers as any device does, with the three requests after its 200.
  flood.send(srv.port(), request("REGISTER", flood.port, "again", {}, {}, id_of(0)));
  EXPECT_EQ(flood.recv_response()->status_code, 200);
  UdpPeer camera("127.0.0.2");
  camera.send(srv.port(), request("REGISTER", camera.port, "cam", {}, {}, id_of(100)));
  got = drain(camera, 2500);
  EXPECT_EQ(got.statuses[200], 1);
  EXPECT_EQ(got.requests, 3);
  EXPECT_TRUE(srv.devices->get_device(id_of(100)));
}

TEST(SipServer, TheRegistryHoldsABoundedNumberOfDevicesWithoutAPassword) {
  SipServerSettings s;
  s.max_new_devices_per_ip = 0;
  s.max_devices_without_password = 2;
  ServerRunner srv(s);
  UdpPeer dev;
  for (int i = 0; i < 3; ++i) {
    dev.send(srv.port(), request("REGISTER", dev.port, fmt::format("t{}", i), {}, {}, id_of(i)));
    auto r = dev.recv_response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status_code, i < 2 ? 200 : 503) << i;
  }
  EXPECT_EQ(srv.devices->device_count(), 2u);
  dev.send(srv.port(), request("REGISTER", dev.port, "t0b", {}, {}, id_of(0)));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  // An unregistration frees a place.
  dev.send(srv.port(), request("REGISTER", dev.port, "t1b", "Expires: 0\r\n", {}, id_of(1)));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
  dev.send(srv.port(), request("REGISTER", dev.port, "t2b", {}, {}, id_of(2)));
  EXPECT_EQ(dev.recv_response()->status_code, 200);
}

}  // namespace
