/*
 * Feeds JSON texts to `Gb28181Config::deserialize` and checks which it takes, which it refuses and
 * with what words, then looks at the values behind some of the accepted ones. The result holds
 * either a config or an error text, so one table covers both outcomes. The second test goes the
 * other way: a default config is serialised, read back and compared, and the schema is checked for
 * its field count, some defaults and the absence of required fields.
 */
#include <gtest/gtest.h>

#include "gb28181/config.hpp"

using namespace plugin_gb28181;
using nlohmann::json;

TEST(Gb28181Config, DecodesKeysAliasesAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // a piece of the error text, when it fails
  };
  // Each row is a whole section as text. Limits are tested from both sides where the edge matters:
  // 100000 channels per device pass and 100001 do not. An alias counts as the field itself, so
  // giving a field under both names is a duplicate, not an override.
  const Case cases[] = {
      {R"({})", true, ""},
      {R"({"sip":[{}]})", true, ""},
      {R"({"sip":[]})", true, ""},
      {R"({"sip":{}})", false, "invalid type"},
      {R"({"heartbeattimeout":30})", true, ""},
      {R"({"heartbeat-timeout":30})", true, ""},
      {R"({"rtp_port_min":70000})", false, "out of range"},
      {R"({"heartbeat_timeout":-1})", false, "out of range"},
      // Time-outs are bounded (ten years): none wraps when it becomes a deadline in nanoseconds.
      {R"({"heartbeat_timeout":315360000,"register_timeout":315360000})", true, ""},
      {R"({"heartbeat_timeout":315360001})", false, "out of range"},
      {R"({"heartbeat_timeout":4611686018427387904})", false, "out of range"},
      {R"({"register_timeout":18446744073709551615})", false, "out of range"},
      {R"({"download_retention_days":-1})", true, ""},
      {R"({"media_transport":"TCP_PASSIVE"})", false, "unknown variant"},
      {R"({"media_transport":{"tcp_active":null}})", true, ""},
      {R"({"media_transport":{"udp":null,"tcp":null}})", false, "map with a single key"},
      {R"({"media_transport":5})", false, "string or map"},
      {R"({"sip":[{"sip_port":5070}]})", true, ""},
      // A page's empty number and empty choice are fields not given.
      {R"({"sip":[{"digest_retry_limit":null,"digest_stale_retry_limit":null,"network":"","port":5070}]})", true, ""},
      {R"({"sip":[{"network":"sctp"}]})", false, "unknown variant"},
      {R"({"sip":[{"digest_retry_limit":"3"}]})", false, "invalid type"},
      {R"({"sip":[{"port":5070,"sipport":5071}]})", false, "duplicate field `port`"},
      {R"({"heartbeat_timeout":1,"heartbeattimeout":2})", false, "duplicate field `heartbeat_timeout`"},
      {R"([true,[],1,2,3,4,null,5,"udp",10,4,16,5000,1048576,0,"x"])", false, "fewer elements in array"},
      {R"({"max_new_devices_per_ip":0})", true, ""},
      {R"({"maxnewdevicesperip":4294967295})", true, ""},
      {R"({"max_new_devices_per_ip":-1})", false, "out of range"},
      {R"({"max_new_devices_per_ip":"10"})", false, "invalid type"},
      {R"({"max_sessions_per_device":2,"max_sessions_per_ip":0})", true, ""},
      {R"({"max_sessions_per_ip":-1})", false, "out of range"},
      {R"({"max_channels_per_device":0,"maxchannelsperdevice":1})", false, "duplicate field"},
      {R"({"maxchannelsperdevice":100000})", true, ""},
      {R"({"max_channels_per_device":100001})", false, "out of range"},
      {R"({"max_device_media_bytes":67108864,"max_device_media_bytes_per_ip":1048576})", true, ""},
      {R"({"maxdevicemediabytes":0})", true, ""},
      {R"({"max_device_media_bytes":1099511627776})", true, ""},
      {R"({"max_device_media_bytes":1099511627777})", false, "out of range"},
      {R"({"max_device_media_bytes_per_ip":-1})", false, "out of range"},
      {R"({"max_device_media_bytes":1,"maxdevicemediabytes":2})", false, "duplicate field"},
      {R"(7)", false, "struct Gb28181Config"},
  };
  for (const auto& c : cases) {
    // `json::parse` throws on malformed text, so a row must be valid JSON: the refusals tested
    // here come from the decoder, not from the parser.
    auto r = Gb28181Config::deserialize(json::parse(c.text));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    // The error is read only when a refusal was expected and came. A wrong outcome is already
    // reported above, and asking a successful result for its error would be a mistake of the test
    // itself.
    if (!r && !c.ok) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  EXPECT_EQ(*Gb28181Config::deserialize(json::object()), Gb28181Config{});
  // The table accepts both spellings, but only the value tells them apart: `heartbeattimeout` is
  // an alias and gives 30, while the hyphenated key is ignored as unknown and leaves the default
  // of 60.
  EXPECT_EQ(Gb28181Config::deserialize(json::parse(R"({"heartbeattimeout":30})"))->heartbeat_timeout, 30u);
  EXPECT_EQ(Gb28181Config::deserialize(json::parse(R"({"heartbeat-timeout":30})"))->heartbeat_timeout, 60u);
  // An empty list that was given stays empty; the default entry is not put in its place.
  EXPECT_TRUE(Gb28181Config::deserialize(json::parse(R"({"sip":[]})"))->sip.empty());
  EXPECT_EQ(Gb28181Config::deserialize(json::parse(R"({"sip":[{"sip_port":5070}]})"))->sip[0].port, 5070);
  // Null and the empty choice must leave the defaults of `SipConfig`, while the port in the same
  // object is still taken.
  const auto empty = Gb28181Config::deserialize(json::parse(R"({"sip":[{"digest_retry_limit":null,"network":"","port":5070}]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sip[0].digest_retry_limit, SipConfig{}.digest_retry_limit);
  EXPECT_EQ(empty->sip[0].network, SipConfig{}.network);
  EXPECT_EQ(empty->sip[0].port, 5070);
  EXPECT_EQ(Gb28181Config::deserialize(json::parse(R"({"media_transport":{"tcp_active":null}})"))->media_transport,
            MediaTransport::TcpActive);
}

TEST(Gb28181Config, DefaultsSerialiseAndDescribeThemselves) {
  // Going through text and back makes the checks see what a stored or sent config would hold, not
  // the in-memory tree.
  auto j = json::parse(Gb28181Config{}.serialize().dump());
  EXPECT_EQ(j["sip"][0]["username"], nullptr);
  EXPECT_EQ(j["sip"][0]["password"], nullptr);
  EXPECT_EQ(j["download_storage_path"], "./downloads");
  EXPECT_EQ(j["media_transport"], "udp");
  // The null user name and password must be accepted on the way in, or a config that was just
  // written could not be read again.
  EXPECT_EQ(*Gb28181Config::deserialize(j), Gb28181Config{});
  auto schema = gb28181_config_schema();
  // Fatal on purpose: the lines below index up to 14. They go by position, so a field inserted in
  // the middle shifts them.
  ASSERT_EQ(schema.fields.size(), 15u);
  EXPECT_EQ(schema.fields[13].default_value, 268435456);
  EXPECT_EQ(schema.fields[14].default_value, 0);
  EXPECT_EQ(schema.fields[10].default_value, 4);
  EXPECT_EQ(schema.fields[11].default_value, 16);
  EXPECT_EQ(schema.fields[1].type.item.at(0).fields.size(), 10u);
  for (const auto& f : schema.fields) EXPECT_FALSE(f.required) << f.name;
  EXPECT_EQ(schema.fields[4].default_value, 60);
}
