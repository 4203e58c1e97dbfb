#include <gtest/gtest.h>

#include <functional>

#include "yaml/json.hpp"
#include "yaml/value.hpp"
#include "test/config.hpp"

using namespace plugin_test;
using nlohmann::json;

namespace {

json yaml_json(std::string_view text) {
  auto v = ostrivel::yaml::parse(text);
  EXPECT_TRUE(v);
  return ostrivel::yaml::to_json(v.value()).value();
}

TEST(TestConfig, DurationsAsTable) {
  struct Case {
    json value;
    bool ok;
    std::uint64_t secs;
  } cases[] = {
      {"5s", true, 5},   {"1m", true, 60},   {10, true, 10},     {"", true, 0},       {nullptr, true, 0},
      {"90", true, 90},  {" 5 s ", true, 5}, {"+7", true, 7},    {"s", false, 0},     {-1, false, 0},
      {1.5, false, 0},   {"1h", false, 0},   {"500ms", false, 0}, {"5S", false, 0},    {"-3", false, 0},
      {"18446744073709551616", false, 0},    {true, true, 0},    {json::array(), true, 0},
      // Bounded (ten years), in either unit, so that no run or wait made from it wraps.
      {"315360000s", true, 315360000},       {"5256000m", true, 315360000}, {"5256001m", false, 0},
      {"315360001", false, 0},               {315360001, false, 0},          {"307445734561825861m", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_duration_secs(c.value);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.value.dump();
    if (c.ok) {
      EXPECT_EQ(r.value(), c.secs) << c.value.dump();
    }
  }
}

TEST(TestConfig, KeyAliasesAsTable) {
  struct Case {
    const char* section;
    bool ok;
    std::function<bool(const TestPluginConfig&)> check;
  } cases[] = {
      {R"({"FFmpegPath":"/x/ffmpeg","StreamPrefix":"p","recordpath":"r","AutoStart":true})", true,
       [](const auto& c) { return c.ffmpeg_path == "/x/ffmpeg" && c.stream_prefix == "p" && c.record_path == "r" && c.auto_start; }},
      {R"({"ffmpeg_path":"a","FFmpegPath":"b"})", false, nullptr},
      {R"({"Enable":true,"Timeout":5})", true, [](const auto& c) { return !c.enable && c.timeout == 30; }},
      {R"({"timeout":45})", true, [](const auto& c) { return c.timeout == 45; }},
      {R"({"timeout":"30s"})", false, nullptr},
      {R"({"PublicIP":"1.2.3.4","public_ip":"5.6.7.8"})", true,
       [](const auto& c) { return c.network.public_ip == "5.6.7.8" && c.network.tcp.listen_addr == "0.0.0.0:1935"; }},
      {R"({"cases":{"a":{"timeout":"30s","StreamPath":"x/y","VideoOnly":true,"tasks":[{"Action":"push","serveraddr":"h:1"}]}}})",
       true,
       [](const auto& c) {
         const auto& k = c.cases.at("a");
         return k.timeout == 30 && k.stream_path == "x/y" && k.video_only && k.tasks.at(0).action.empty() &&
                k.tasks.at(0).server_addr == "h:1";
       }},
      {R"({"cases":{"a":["d","s"]}})", true,
       [](const auto& c) { return c.cases.at("a").description == "d" && c.cases.at("a").stream_path == "s" && c.cases.at("a").video_codec == "h264"; }},
      {R"({"cases":{"a":{"tasks":[{"port":65535,"duration":20}]}}})", true,
       [](const auto& c) { return c.cases.at("a").tasks[0].port == 65535 && c.cases.at("a").tasks[0].duration == 20; }},
      {R"({"cases":{"a":{"tasks":[{"port":65536}]}}})", false, nullptr},
      {R"({"cases":{"a":{"tasks":[{"port":"80"}]}}})", false, nullptr},
      {R"({"cases":{"a":{"tasks":[{"duration":"20"}]}}})", false, nullptr},
      {R"({"cases":{"a":{"tasks":[{"delay":"s"}]}}})", false, nullptr},
      {R"({"cases":{"a":["1","2","h264","aac",false,false,0,[],[],"extra"]}})", false, nullptr},
      {R"({"tcp":{}})", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_test_config(json::parse(c.section));
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.section;
    if (c.ok) {
      EXPECT_TRUE(c.check(r.value())) << c.section;
    }
  }
}

TEST(TestConfig, CatalogueDecodesToSixteenCases) {
  auto r = read_test_config(yaml_json(kBuiltinCasesYaml));
  ASSERT_TRUE(r) << r.error();
  const auto& c = r.value();
  EXPECT_FALSE(c.enable);
  EXPECT_EQ(c.timeout, 30U);
  ASSERT_EQ(c.cases.size(), 16U);
  EXPECT_TRUE(c.cases.at("webrtc").video_only);
  EXPECT_EQ(c.cases.at("muxps").tasks.at(2).delay, 8U);
  EXPECT_EQ(c.cases.at("readhls").tasks.at(1).delay, 10U);
  EXPECT_EQ(c.cases.at("srt2srt").tasks.at(1).server_addr, "localhost:6000");
  for (const auto& [name, k] : c.cases) {
    EXPECT_EQ(k.timeout, 0U) << name;
    EXPECT_EQ(k.video_codec, "h264");
    for (const auto& t : k.tasks) {
      EXPECT_EQ(t.port, 50000);
      EXPECT_EQ(t.duration, 10U);
    }
  }
  // Written out and read again, the same record.
  auto again = read_test_config(to_json(c));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().cases, c.cases);
}

TEST(TestConfig, SchemaHasSixFieldsAndDefaults) {
  auto s = test_config_schema();
  ASSERT_EQ(s.fields.size(), 6U);
  EXPECT_EQ(s.fields[5].name, "timeout");
  EXPECT_EQ(*s.fields[5].default_value, json(30));
  EXPECT_EQ(s.defaults.at("tcp").at("listen_addr"), "0.0.0.0:1935");
  EXPECT_TRUE(s.defaults.at("cases").empty());
  EXPECT_EQ(s.groups->at(0).fields.size(), 6U);
}

}  // namespace
