// Without a password, each source address keeps a share of the registry's places and of the
// channels all devices may hold; when anonymous addresses have filled either, a device from an
// address that holds less still gets its place, taken from the address that holds the most.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "sip/tests/fixture.hpp"

using namespace gbtest;

namespace {

std::string id_of(int address, int i) { return fmt::format("34020000001320{:02}{:04}", address, i); }

std::shared_ptr<DeviceRegistry> plugin_registry(boost::asio::any_io_executor ex) {
  return std::make_shared<plugin_gb28181::DeviceManager>(ex, std::chrono::seconds(60), nullptr,
                                                         plugin_gb28181::MediaTransport::Udp);
}

// The answer to a REGISTER for `id` from the peer (the server's own requests skipped).
int register_from(ServerRunner& srv, const UdpPeer& peer, const std::string& id) {
  peer.send(srv.port(), request("REGISTER", peer.port, "r" + id, {}, {}, id));
  auto r = peer.recv_response();
  return r && r->status_code ? *r->status_code : 0;
}

std::string catalog(const std::string& device, int items) {
  std::string rows;
  for (int i = 0; i < items; ++i)
    rows += fmt::format("<Item><DeviceID>{}{:06}</DeviceID><Name>cam {}</Name><Status>ON</Status></Item>",
                        device.substr(0, 14), i, i);
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>{}</DeviceID>"
      "<SumNum>{}</SumNum><DeviceList Num=\"{}\">{}</DeviceList></Response>",
      device, items, items, rows);
}

int send_catalog(ServerRunner& srv, const UdpPeer& peer, const std::string& id, int items) {
  peer.send(srv.port(), request("MESSAGE", peer.port, "c" + id, {}, catalog(id, items), id));
  auto r = peer.recv_response();
  return r && r->status_code ? *r->status_code : 0;
}

}  // namespace

TEST(RegistryShare, EachAddressKeepsItsShareAndAFullRegistryMakesRoomForAnotherAddress) {
  SipServerSettings s;
  s.max_new_devices_per_ip = 0;
  s.max_devices_without_password = 6;
  s.max_devices_per_ip = 3;
  ServerRunner srv(s, true, plugin_registry);
  UdpPeer a("127.0.0.2"), b("127.0.0.3"), camera("127.0.0.4");
  struct Step {
    const UdpPeer* from;
    int address, id;
    int status;
    std::size_t held_after;  // devices in the registry
  };
  const Step steps[] = {
      {&a, 2, 0, 200, 1}, {&a, 2, 1, 200, 2}, {&a, 2, 2, 200, 3},
      {&a, 2, 3, 503, 3},  // past the address's share
      {&b, 3, 0, 200, 4}, {&b, 3, 1, 200, 5}, {&b, 3, 2, 200, 6},
      {&b, 3, 3, 503, 6},                     // its share too
      {&camera, 4, 0, 200, 6},  // full: the address that holds the most gives way
      {&camera, 4, 1, 200, 6},  // then the other one, which holds the most now
      {&camera, 4, 2, 503, 6},  // all even: no address holds more than the camera's
  };
  for (const auto& st : steps) {
    EXPECT_EQ(register_from(srv, *st.from, id_of(st.address, st.id)), st.status) << st.address << "/" << st.id;
    EXPECT_EQ(srv.devices->device_count(), st.held_after) << st.address << "/" << st.id;
  }
  const auto addr = [](const char* ip) { return boost::asio::ip::make_address(ip); };
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) EXPECT_EQ(srv.devices->held_by(addr(ip)).devices, 2u) << ip;
  // The devices heard from least recently left: the first of each address.
  EXPECT_FALSE(srv.devices->get_device(id_of(2, 0)));
  EXPECT_FALSE(srv.devices->get_device(id_of(3, 0)));
  EXPECT_EQ(register_from(srv, a, id_of(2, 9)), 503);
  // A registered device refreshing its registration is no newcomer.
  EXPECT_EQ(register_from(srv, a, id_of(2, 1)), 200);
}

TEST(RegistryShare, ChannelsHaveATotalAndAShareAndAFullTotalMakesRoom) {
  SipServerSettings s;
  s.max_new_devices_per_ip = 0;
  s.max_channels_without_password = 40;  // 4 per address
  ServerRunner srv(s, true, plugin_registry);
  std::vector<std::unique_ptr<UdpPeer>> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<UdpPeer>(fmt::format("127.0.0.{}", 10 + i).c_str()));
    ASSERT_EQ(register_from(srv, *peers.back(), id_of(10 + i, 0)), 200);
    ASSERT_EQ(send_catalog(srv, *peers.back(), id_of(10 + i, 0), 9), 200);
    EXPECT_TRUE(eventually([&] { return srv.devices->channels_of(id_of(10 + i, 0)) == 4; })) << i;
  }
  // The address's share is spent: a second device there keeps none, the first keeps its own.
  ASSERT_EQ(register_from(srv, *peers[0], id_of(10, 1)), 200);
  ASSERT_EQ(send_catalog(srv, *peers[0], id_of(10, 1), 9), 200);
  EXPECT_EQ(srv.devices->channels_of(id_of(10, 1)), 0u);
  EXPECT_EQ(srv.devices->channels_of(id_of(10, 0)), 4u);
  EXPECT_EQ(srv.devices->held_in_all().channels, 40u);
  // The total is full; a camera at another address gets its channels from one that holds more.
  UdpPeer camera("127.0.0.30");
  ASSERT_EQ(register_from(srv, camera, id_of(30, 0)), 200);
  ASSERT_EQ(send_catalog(srv, camera, id_of(30, 0), 3), 200);
  EXPECT_TRUE(eventually([&] { return srv.devices->channels_of(id_of(30, 0)) == 3; }));
  EXPECT_LE(srv.devices->held_in_all().channels, 40u);
  // A device's own catalog again is not counted against itself.
  ASSERT_EQ(send_catalog(srv, *peers[5], id_of(15, 0), 9), 200);
  EXPECT_EQ(srv.devices->channels_of(id_of(15, 0)), 4u);
}

TEST(RegistryShare, WithAPasswordNoShareApplies) {
  SipServerSettings s;
  s.max_channels_without_password = 10;
  s.password = "secret";
  ServerRunner srv(s, true, plugin_registry);
  // Registered directly (the digest exchange is tested elsewhere): the catalog keeps all.
  GbDevice d;
  d.device_id = id_of(2, 0);
  UdpPeer dev;
  d.sip_addr = Endpoint(boost::asio::ip::make_address("127.0.0.1"), dev.port);
  srv.devices->register_device(d);
  ASSERT_EQ(send_catalog(srv, dev, d.device_id, 30), 200);
  EXPECT_TRUE(eventually([&] { return srv.devices->channels_of(d.device_id) == 30; }));
}
