// What the registry's copy of a device writes: a presence change, a DeviceInfo or one channel's
// change writes that and not the channel list, and lists an older server kept in the device rows
// move into channel rows at start, in one transaction, reading back as they did.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "tests/support.hpp"

using namespace plugin_gb28181;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {

// The test database, with every statement that changes something kept as it was handed in.
class CountingDb final : public ostrivel::sdk::SqlDatabase {
 public:
  std::shared_ptr<gbtest::SqliteDb> db = std::make_shared<gbtest::SqliteDb>();
  struct Write {
    std::string sql;
    std::size_t params;
  };
  std::vector<Write> writes;

  boost::asio::awaitable<ostrivel::Result<std::int64_t, std::string>> execute(
      std::string sql, std::vector<ostrivel::sdk::SqlValue> params) override {
    note(sql, params.size());
    co_return co_await db->execute(std::move(sql), std::move(params));
  }
  boost::asio::awaitable<ostrivel::Result<std::int64_t, std::string>> write_all(
      std::vector<ostrivel::sdk::SqlStatement> statements) override {
    for (const auto& s : statements) note(s.sql, s.params.size());
    co_return co_await db->write_all(std::move(statements));
  }
  boost::asio::awaitable<ostrivel::Result<std::vector<ostrivel::sdk::SqlRow>, std::string>> query(
      std::string sql, std::vector<ostrivel::sdk::SqlValue> params) override {
    co_return co_await db->query(std::move(sql), std::move(params));
  }
  // Statements that wrote to a table, and the channel rows they named (seven values a row).
  std::size_t on(std::string_view table) const {
    return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [&](const Write& w) {
      return w.sql.find(table) != std::string::npos;
    }));
  }
  std::size_t channel_rows_written() const {
    std::size_t n = 0;
    for (const auto& w : writes)
      if (w.sql.starts_with("INSERT OR REPLACE INTO gb28181_channels")) n += w.params / 7;
    return n;
  }
  std::size_t channel_deletes() const {
    return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [](const Write& w) {
      return w.sql.starts_with("DELETE FROM gb28181_channels");
    }));
  }

 private:
  void note(const std::string& sql, std::size_t params) {
    if (sql.starts_with("SELECT") || sql.starts_with("CREATE") || sql.starts_with("ALTER")) return;
    writes.push_back({sql, params});
  }
};

GbDevice device(std::string id) {
  GbDevice d;
  d.device_id = std::move(id);
  d.name = "Device_" + d.device_id;
  d.sip_addr = sip::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 5060);
  return d;
}

std::vector<sip::ChannelInfo> channels(std::size_t n, std::size_t name_bytes = 255) {
  std::vector<sip::ChannelInfo> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({fmt::format("3402000000131{:07}", i), std::string(name_bytes, static_cast<char>('a' + i % 26)),
                   "Camera", sip::DeviceStatus::Online, 1});
  return out;
}

struct Registry {
  explicit Registry(seconds heartbeat_timeout = seconds(5))
      : dm(std::make_shared<DeviceManager>(io.get_executor(), heartbeat_timeout, db, MediaTransport::Udp)) {}
  boost::asio::io_context io;
  std::shared_ptr<CountingDb> db = std::make_shared<CountingDb>();
  std::shared_ptr<DeviceManager> dm;
  void flush() { gbtest::run(io, dm->flush_writes()); }
  // A device with a catalog of `n` channels, stored; the writes counted from here on.
  void with_catalog(std::size_t n) {
    dm->register_device(device("d1"));
    ASSERT_TRUE(dm->sync_channels("d1", channels(n)));
    flush();
    db->writes.clear();
  }
  std::string stored(const char* sql) { return db->db->dump(sql); }
};

}  // namespace

TEST(DeviceRows, EachChangeWritesWhatChangedOnly) {
  using S = sip::DeviceStatus;
  struct Case {
    const char* what;
    std::function<void(Registry&)> change;
    std::size_t device_writes;   // statements on the device's row
    std::size_t channel_rows;    // channel rows written
    std::size_t channel_deletes;
  };
  const Case cases[] = {
      {"offline", [](Registry& r) { r.dm->heartbeat_tick(Clock::now() + seconds(6)); }, 1, 0, 0},
      {"back online",
       [](Registry& r) {
         r.dm->heartbeat_tick(Clock::now() + seconds(6));
         r.flush();
         r.db->writes.clear();
         r.dm->mark_online("d1");
       },
       1, 0, 0},
      {"a keepalive of an online device within seconds",
       [](Registry& r) {
         r.dm->mark_online("d1");
         r.flush();
         r.db->writes.clear();
         r.dm->mark_online("d1");
       },
       0, 0, 0},
      {"new information",
       [](Registry& r) { ASSERT_TRUE(r.dm->update_device_info("d1", std::string("cam"), {}, std::string("M1"), {})); }, 1,
       0, 0},
      {"the same information again",
       [](Registry& r) { ASSERT_TRUE(r.dm->update_device_info("d1", std::string("Device_d1"), {}, {}, {})); }, 0, 0, 0},
      {"one channel's status",
       [](Registry& r) {
         auto list = channels(5000);
         list[1234].status = S::Offline;
         ASSERT_TRUE(r.dm->sync_channels("d1", list));
       },
       1, 1, 0},
      {"the same catalog again", [](Registry& r) { ASSERT_TRUE(r.dm->sync_channels("d1", channels(5000))); }, 1, 0, 0},
      {"one channel added",
       [](Registry& r) {
         ASSERT_TRUE(r.dm->add_channel("d1", sip::ChannelInfo{"c-new", "n", "Camera", S::Online, 0}));
       },
       1, 1, 0},
      {"the last channel removed",
       [](Registry& r) { ASSERT_TRUE(r.dm->remove_channel("d1", channels(5000).back().channel_id)); }, 1, 0, 1},
  };
  for (const auto& c : cases) {
    Registry r;
    r.with_catalog(5000);
    c.change(r);
    r.flush();
    EXPECT_EQ(r.db->on("gb28181_devices"), c.device_writes) << c.what;
    EXPECT_EQ(r.db->channel_rows_written(), c.channel_rows) << c.what;
    EXPECT_EQ(r.db->channel_deletes(), c.channel_deletes) << c.what;
  }
}

TEST(DeviceRows, InformationReachesTheRowAtMostOnceAKeepaliveGap) {
  Registry r(seconds(30));
  r.with_catalog(10);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(r.dm->update_device_info("d1", fmt::format("name {}", i), {}, {}, {}));
  r.flush();
  EXPECT_EQ(r.db->on("gb28181_devices"), 1u);
  EXPECT_EQ(r.stored("select name from gb28181_devices"), "name 0\n");
  // The latest waits for the gap, then goes with the next heartbeat pass; none is lost.
  r.dm->heartbeat_tick(Clock::now() + seconds(1));
  r.flush();
  EXPECT_EQ(r.db->on("gb28181_devices"), 1u);
  r.dm->heartbeat_tick(Clock::now() + seconds(5));
  r.flush();
  EXPECT_EQ(r.db->on("gb28181_devices"), 2u);
  EXPECT_EQ(r.stored("select name, status from gb28181_devices"), "name 299|online\n");
  // ... or with the next keepalive that writes the presence.
  ASSERT_TRUE(r.dm->update_device_info("d1", std::string("late"), {}, {}, {}));
  r.dm->heartbeat_tick(Clock::now() + seconds(31));  // offline: its information goes along
  r.flush();
  EXPECT_EQ(r.stored("select name, status from gb28181_devices"), "late|offline\n");
}

TEST(DeviceRows, ChannelsReadBackInListOrderAndLeaveWithTheDevice) {
  Registry r;
  r.dm->register_device(device("d1"));
  std::vector<sip::ChannelInfo> list{{"z9", "last name first", "Camera", sip::DeviceStatus::Online, 2},
                                     {"a1", "名前", "Alarm", sip::DeviceStatus::Offline, 0},
                                     {"m5", "", "Camera", sip::DeviceStatus::RegisterFailed, 255}};
  ASSERT_TRUE(r.dm->sync_channels("d1", list));
  r.flush();
  auto stored = gbtest::run(r.io, r.dm->list_all_devices());
  r.dm->remove_device("d1");
  r.flush();
  auto loaded = gbtest::run(r.io, r.dm->load_from_db("d1"));
  EXPECT_FALSE(loaded);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(channels_to_json(stored[0].channels), channels_to_json(list));
  EXPECT_EQ(r.stored("select count(*) from gb28181_channels"), "0\n");
  // Stored only: read from the rows.
  r.dm->register_device(device("d2"));
  ASSERT_TRUE(r.dm->sync_channels("d2", list));
  r.flush();
  auto fresh = std::make_shared<DeviceManager>(r.io.get_executor(), seconds(5), r.db, MediaTransport::Udp);
  auto d2 = gbtest::run(r.io, fresh->load_from_db("d2"));
  ASSERT_TRUE(d2);
  EXPECT_EQ(channels_to_json(d2->channels), channels_to_json(list));
  auto all = gbtest::run(r.io, fresh->list_all_devices());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(channels_to_json(all[0].channels), channels_to_json(list));
}

// A list an older server kept in the device's row reads after the move exactly as it read before
// (a text that is not a list reads as no channels either way).
TEST(DeviceRows, StoredListsMoveIntoChannelRowsInOneTransaction) {
  const std::string good =
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"Online","ptz_type":1},)"
      R"({"channel_id":"c0","name":"名","channel_type":"Alarm","status":"RegisterFailed","ptz_type":255}])";
  const std::string cases[] = {
      good,
      "[]",
      "not json",
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"Online"}])",                   // no ptz
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"On","ptz_type":1}])",          // status
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"Online","ptz_type":256}])",    // range
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"Online","ptz_type":-1}])",
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"Online","ptz_type":1.5}])",
      R"([{"channel_id":1,"name":"cam","channel_type":"Camera","status":"Online","ptz_type":1}])",
      R"([{"channel_id":"c1","name":"cam","channel_type":"Camera","status":"Online","ptz_type":1}] x)",
      R"({"channel_id":"c1"})",
      R"([1])",
  };
  boost::asio::io_context io;
  auto db = std::make_shared<gbtest::SqliteDb>();
  auto dm = std::make_shared<DeviceManager>(io.get_executor(), seconds(5), db, MediaTransport::Udp);
  // Tables as an older server left them: the list in the row.
  ASSERT_TRUE(gbtest::run(io, repository::ensure_table_exists(db)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = DeviceRecord::make_default();
    r.device_id = fmt::format("d{:02}", i);
    r.ip = "127.0.0.1";
    r.channels_json = cases[i];
    ASSERT_TRUE(gbtest::run(io, repository::insert_device(db, r)));
  }
  auto before = db->batches;
  // A database that refuses the move midway keeps every list where it was.
  db->fail_statement = 1;
  EXPECT_FALSE(gbtest::run(io, dm->prepare_storage()));
  EXPECT_EQ(db->dump("select count(*) from gb28181_devices where channels_json is not null"),
            fmt::format("{}\n", std::size(cases)));
  EXPECT_EQ(db->dump("select count(*) from gb28181_channels"), "0\n");
  db->fail_statement.reset();
  ASSERT_TRUE(gbtest::run(io, dm->prepare_storage()));
  EXPECT_EQ(db->batches, before + 1);
  EXPECT_EQ(db->dump("select count(*) from gb28181_devices where channels_json is not null"), "0\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto d = gbtest::run(io, dm->load_from_db(fmt::format("d{:02}", i)));
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(channels_to_json(d->channels), channels_to_json(channels_from_json(cases[i]))) << cases[i];
  }
  // Once moved, a later start has nothing to move.
  auto again = std::make_shared<DeviceManager>(io.get_executor(), seconds(5), db, MediaTransport::Udp);
  ASSERT_TRUE(gbtest::run(io, again->prepare_storage()));
  EXPECT_EQ(db->batches, before + 1);
}

// Devices by source address: what each holds, kept as devices enter, change and leave.
TEST(DeviceRows, HoldingsFollowTheRegistry) {
  boost::asio::io_context io;
  auto dm = std::make_shared<DeviceManager>(io.get_executor(), seconds(5), nullptr, MediaTransport::Udp);
  const auto a = boost::asio::ip::make_address("127.0.0.2"), b = boost::asio::ip::make_address("127.0.0.3");
  auto at = [](std::string id, const boost::asio::ip::address& addr) {
    auto d = device(std::move(id));
    d.sip_addr = sip::Endpoint(addr, 5060);
    return d;
  };
  dm->register_device(at("a1", a));
  dm->register_device(at("a2", a));
  dm->register_device(at("b1", b));
  ASSERT_TRUE(dm->sync_channels("a1", channels(7, 4)));
  ASSERT_TRUE(dm->sync_channels("b1", channels(3, 4)));
  EXPECT_EQ(dm->held_by(a).devices, 2u);
  EXPECT_EQ(dm->held_by(a).channels, 7u);
  EXPECT_EQ(dm->held_in_all().channels, 10u);
  // A device registered again from another address moves its holdings along.
  dm->register_device(at("a1", b));
  EXPECT_EQ(dm->held_by(a).devices, 1u);
  EXPECT_EQ(dm->held_by(b).devices, 2u);
  EXPECT_EQ(dm->held_by(b).channels, 3u);  // a new registration's copy holds no channels
  // The source that holds the most gives way to one that holds less, never to itself.
  EXPECT_EQ(dm->make_room(b, sip::HoldingKind::Devices, {}), std::nullopt);
  // Its device heard from least recently goes first, unless it is busy (its media).
  auto gone = dm->make_room(a, sip::HoldingKind::Devices, [](const std::string& id) { return id == "b1"; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "a1");
  EXPECT_EQ(dm->held_by(b).devices, 1u);
  EXPECT_EQ(dm->held_in_all().channels, 3u);
  EXPECT_FALSE(dm->get_device("a1"));
  // Now even: nobody gives way.
  EXPECT_EQ(dm->make_room(a, sip::HoldingKind::Devices, {}), std::nullopt);
  dm->remove_device("a2");
  EXPECT_EQ(dm->held_by(a).devices, 0u);
  EXPECT_EQ(dm->held_in_all().devices, 1u);
}

// Rows an older build wrote with a device's bytes as they came (a GB18030 name, 0xFF) read as
// lossy UTF-8, as the server now stores them: names, device information and channel ids alike.
TEST(DeviceRows, OldRowsWithBytesThatAreNotUtf8ReadAsUtf8) {
  Registry r;
  r.dm->register_device(device("d1"));
  ASSERT_TRUE(r.dm->sync_channels("d1", channels(2, 4)));
  r.flush();
  r.db->db->exec("update gb28181_channels set name = cast(x'D6D0D6D06F6B' as text) where position = 0");
  r.db->db->exec("update gb28181_channels set name = cast(x'FFFE' as text) where position = 1");
  r.db->db->exec("update gb28181_devices set name = cast(x'E4B8' as text), manufacturer = cast(x'C0AF' as text)");
  auto fresh = std::make_shared<DeviceManager>(r.io.get_executor(), seconds(5), r.db, MediaTransport::Udp);
  auto d1 = gbtest::run(r.io, fresh->load_from_db("d1"));
  ASSERT_TRUE(d1);
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(d1->name, R);
  EXPECT_EQ(d1->manufacturer, R + R);
  ASSERT_EQ(d1->channels.size(), 2u);
  EXPECT_EQ(d1->channels[0].name, R + R + R + R + "ok");
  EXPECT_EQ(d1->channels[1].name, R + R);
  auto all = gbtest::run(r.io, fresh->list_all_devices());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channels[0].name, R + R + R + R + "ok");
}
