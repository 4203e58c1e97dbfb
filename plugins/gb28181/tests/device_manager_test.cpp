#include <gtest/gtest.h>

#include "device/device_manager.hpp"
#include "tests/support.hpp"

using namespace plugin_gb28181;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {
GbDevice device(std::string id) {
  GbDevice d;
  d.device_id = std::move(id);
  d.name = "Device_" + d.device_id;
  d.sip_addr = sip::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 5060);
  return d;
}

struct Registry {
  boost::asio::io_context io;
  std::shared_ptr<gbtest::SqliteDb> db = std::make_shared<gbtest::SqliteDb>();
  std::shared_ptr<DeviceManager> dm;
  explicit Registry(bool with_db = true)
      : dm(std::make_shared<DeviceManager>(io.get_executor(), seconds(5), with_db ? db : nullptr, MediaTransport::Udp)) {}
  void flush() { gbtest::run(io, dm->flush_writes()); }
  std::string rows(const char* cols = "device_id,status,ip") {
    return db->dump(std::string("select ") + cols + " from gb28181_devices order by device_id");
  }
  // The stored channel rows as the list they make, in the form the list is shown.
  std::string channel_list() {
    return db->dump(
        "select json_group_array(json_object('channel_id', channel_id, 'name', name, 'channel_type', channel_type, "
        "'status', status, 'ptz_type', ptz_type)) from (select * from gb28181_channels order by device_id, position)");
  }
};
}  // namespace

TEST(DeviceManager, HeartbeatTicksMarkOfflineThenRemove) {
  struct Case {
    bool offline_first;  // a tick at 6 s makes the device offline before the one under test
    int silent_s;
    std::optional<sip::DeviceStatus> after;  // none: removed
  };
  using S = sip::DeviceStatus;
  const Case cases[] = {
      {false, 5, S::Online},      // equal to the time-out is not beyond it
      {false, 6, S::Offline},
      {false, 26, std::nullopt},  // beyond five time-outs in one tick: offline and gone
      {true, 25, S::Offline},
      {true, 26, std::nullopt},
  };
  for (const auto& c : cases) {
    Registry r;
    r.dm->register_device(device("d1"));
    auto base = r.dm->get_device("d1")->heartbeat;
    if (c.offline_first) r.dm->heartbeat_tick(base + seconds(6));
    r.dm->heartbeat_tick(base + seconds(c.silent_s));
    r.flush();
    auto after = r.dm->get_device("d1");
    ASSERT_EQ(after.has_value(), c.after.has_value()) << c.silent_s;
    if (after) {
      EXPECT_EQ(after->status, *c.after);
    }
    EXPECT_EQ(r.rows().empty(), !c.after.has_value()) << c.silent_s;
  }
  // A keepalive brings an offline device back before it is removed.
  Registry r(false);
  r.dm->register_device(device("d1"));
  r.dm->heartbeat_tick(Clock::now() + seconds(10));
  EXPECT_EQ(r.dm->get_device("d1")->status, S::Offline);
  EXPECT_TRUE(r.dm->mark_online("d1"));
  EXPECT_EQ(r.dm->get_device("d1")->status, S::Online);
}

TEST(DeviceManager, RowsFollowTheRegistryInOrder) {
  Registry r;
  r.dm->register_device(device("d1"));
  r.flush();
  EXPECT_EQ(r.rows(), "d1|online|127.0.0.1\n");
  // A burst of writes then a delete: the row must end deleted, never re-created by a late write.
  for (int i = 0; i < 20; ++i) r.dm->mark_online("d1");
  r.dm->remove_device("d1");
  r.flush();
  EXPECT_EQ(r.rows(), "");
  r.dm->register_device(device("d2"));
  ASSERT_TRUE(r.dm->sync_channels("d2", {sip::ChannelInfo{"c1", "cam", "Camera", sip::DeviceStatus::Online, 1}}));
  r.flush();
  EXPECT_EQ(r.channel_list(),
            "[{\"channel_id\":\"c1\",\"name\":\"cam\",\"channel_type\":\"Camera\",\"status\":\"Online\",\"ptz_type\":1}]\n");
  auto stored = gbtest::run(r.io, r.dm->load_from_db("d2"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->channels.size(), 1u);
}

TEST(DeviceManager, PreferenceSurvivesWritesAndClearingClearsTheColumn) {
  Registry r;
  r.dm->register_device(device("d1"));
  r.dm->set_media_transport("d1", std::string(" TCP_Passive "));
  ASSERT_TRUE(gbtest::run(r.io, r.dm->persist_media_transport("d1", std::string(" TCP_Passive "))));
  r.flush();
  EXPECT_EQ(r.dm->get_media_transport("d1"), MediaTransport::TcpPassive);
  // A new REGISTER carries no preference; the stored one is kept and read back.
  r.dm->register_device(device("d1"));
  r.flush();
  EXPECT_EQ(r.rows("media_transport"), " TCP_Passive \n");
  EXPECT_EQ(r.dm->get_media_transport("d1"), MediaTransport::TcpPassive);
  r.dm->set_media_transport("d1", std::nullopt);
  ASSERT_TRUE(gbtest::run(r.io, r.dm->persist_media_transport("d1", std::nullopt)));
  r.flush();
  EXPECT_EQ(r.db->dump("select count(*) from gb28181_devices where media_transport is null"), "1\n");
  EXPECT_EQ(gbtest::run(r.io, r.dm->stored_media_transport("d1")), std::nullopt);
  // Not in memory: a row of its own is made.
  ASSERT_TRUE(gbtest::run(r.io, r.dm->persist_media_transport("d9", std::string("udp"))));
  EXPECT_EQ(r.db->dump("select status,ip,port,media_transport from gb28181_devices where device_id='d9'"),
            "offline|0.0.0.0|5060|udp\n");
}

TEST(DeviceManager, ChannelsAlarmsAndTransportTexts) {
  Registry r(false);
  r.dm->register_device(device("d1"));
  sip::ChannelInfo c{"c1", "n", "Camera", sip::DeviceStatus::Online, 0};
  ASSERT_TRUE(r.dm->add_channel("d1", c));
  auto dup = r.dm->add_channel("d1", c);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "already exists: Channel c1 in device d1");
  auto missing = r.dm->remove_channel("d1", "c9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "channel not found: c9 in device d1");
  EXPECT_EQ(r.dm->add_channel("dx", c).error().to_string(), "device not found: dx");
  for (int i = 1; i <= 101; ++i) r.dm->add_alarm("d1", sip::DeviceAlarm{"d1", std::to_string(i)});
  auto alarms = r.dm->get_device("d1")->alarms;
  ASSERT_EQ(alarms.size(), 100u);
  EXPECT_EQ(alarms.front().time, "2");
  for (auto [text, want] : {std::pair{"tcpactive", MediaTransport::TcpActive}, std::pair{"passive", MediaTransport::Udp},
                            std::pair{"", MediaTransport::Udp}, std::pair{"TCP_ACTIVE", MediaTransport::TcpActive}})
    EXPECT_EQ(transport_from_text(std::string(text), MediaTransport::Udp), want) << text;
}

// Which transport a device's media uses: its own operator preference first, then a plugin-wide
// one the operator configured, then the transport it registered over, then the default.
TEST(DeviceManager, EffectiveTransport) {
  using T = MediaTransport;
  struct Case {
    std::optional<std::string> pref;
    std::optional<std::string> learned;
    bool configured;
    T configured_or_default;
    T expect;
  };
  const Case cases[] = {
      {std::nullopt, std::string("udp"), false, T::TcpPassive, T::Udp},  // keepalive guess replaced by REGISTER
      {std::nullopt, std::string("tcp_passive"), false, T::Udp, T::TcpPassive},
      {std::nullopt, std::string("udp"), true, T::TcpPassive, T::TcpPassive},
      {std::string("tcp_active"), std::string("udp"), true, T::TcpPassive, T::TcpActive},
      {std::nullopt, std::nullopt, false, T::TcpActive, T::TcpActive},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto dm = std::make_shared<DeviceManager>(io.get_executor(), seconds(5), nullptr, c.configured_or_default);
    dm->set_transport_configured(c.configured);
    auto d = device("d1");
    d.media_transport = c.pref;
    d.learned_transport = c.learned;
    dm->register_device(d);
    EXPECT_EQ(dm->get_media_transport("d1"), c.expect) << c.pref.value_or("-") << " " << c.learned.value_or("-");
  }
}

TEST(DeviceManager, KeepaliveAndDeviceInfoWriteTheirOwnColumnsOnly) {
  Registry r;
  r.dm->register_device(device("d1"));
  ASSERT_TRUE(r.dm->sync_channels("d1", {sip::ChannelInfo{"c1", "cam", "Camera", sip::DeviceStatus::Online, 1}}));
  r.flush();
  // A list the registry does not hold: a write of the whole list would replace it.
  r.db->exec("update gb28181_devices set status = 'offline', name = 'old'");
  r.db->exec("update gb28181_channels set name = 'as stored'");
  EXPECT_TRUE(r.dm->mark_online("d1"));
  r.flush();
  EXPECT_EQ(r.rows("status,name"), "online|old\n");
  EXPECT_EQ(r.db->dump("select name from gb28181_channels"), "as stored\n");
  // Keepalives in a burst: the first reached the row, the next ones within seconds do not.
  r.db->exec("update gb28181_devices set last_heartbeat = 'then'");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.dm->mark_online("d1"));
  r.flush();
  EXPECT_EQ(r.rows("last_heartbeat"), "then\n");
  ASSERT_TRUE(r.dm->update_device_info("d1", std::string("cam-7"), std::nullopt, std::string("M1"), std::nullopt));
  r.flush();
  EXPECT_EQ(r.rows("name,model"), "cam-7|M1\n");
  EXPECT_EQ(r.db->dump("select name from gb28181_channels"), "as stored\n");
  r.dm->heartbeat_tick(Clock::now() + seconds(10));
  r.flush();
  EXPECT_EQ(r.rows("status"), "offline\n");
  EXPECT_EQ(r.db->dump("select name from gb28181_channels"), "as stored\n");
  // Without a row the keepalive writes the whole of it.
  r.db->exec("delete from gb28181_devices");
  EXPECT_TRUE(r.dm->mark_online("d1"));
  r.flush();
  EXPECT_EQ(r.rows("device_id,status,name"), "d1|online|cam-7\n");
  EXPECT_NE(r.channel_list().find("\"c1\""), std::string::npos);
  // A catalog still writes its list.
  ASSERT_TRUE(r.dm->sync_channels("d1", {}));
  r.flush();
  EXPECT_EQ(r.channel_list(), "[]\n");
}
