#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/testing/log_capture.hpp"
#include "config/yaml/json.hpp"
#include "main/schemas.hpp"
#include "manager/plugin/config_lookup.hpp"

using namespace ostrivel;
using namespace ostrivel::main_app;
using sdk::config::ConfigSection;

namespace {
std::vector<std::string> keys(const config::yaml::Value& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries()) out.push_back(e.key.as_string());
  return out;
}
}  // namespace

TEST(Schemas, RtmpFieldsAndComposition) {
  auto r = rtmp_config_schema();
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[1].name, "chunk_size");
  EXPECT_EQ(r.fields[1].type.min, 128);
  EXPECT_EQ(r.fields[1].type.max, 65536);
  EXPECT_EQ(r.fields[1].ui.suffix, " bytes");
  EXPECT_EQ(*r.fields[1].default_value, 4096);
  auto c = compose_plugin_schema(r.fields, {ConfigSection::Publish, ConfigSection::Subscribe, ConfigSection::Tcp});
  ASSERT_GT(c.fields.size(), 2u);
  EXPECT_EQ(c.fields[0].name, "enable");
  EXPECT_EQ(c.fields[1].name, "chunk_size");
  std::set<std::string> seen;
  for (const auto& f : c.fields) EXPECT_TRUE(seen.insert(f.name).second) << f.name;
  ASSERT_FALSE(c.groups.empty());
  EXPECT_EQ(c.groups.back().name, "specific");
  EXPECT_EQ(c.groups.back().label, "专属配置");
  EXPECT_EQ(c.groups.back().fields, (std::vector<std::string>{"enable", "chunk_size"}));
}

TEST(Schemas, OwnFieldShadowsGlobalField) {
  auto globals = sdk::config::global_config_schema({ConfigSection::Publish});
  ASSERT_FALSE(globals.empty());
  std::vector<sdk::config::ConfigFieldSchema> own = {globals.front()};
  own.front().label = "mine";
  auto c = compose_plugin_schema(own, {ConfigSection::Publish});
  int n = 0;
  for (const auto& f : c.fields) n += f.name == own.front().name;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(c.fields.front().label, "mine");
}

TEST(Schemas, SrtAndLogRotate) {
  auto s = srt_config_schema();
  EXPECT_TRUE(s.fields[2].default_value->is_null());
  EXPECT_EQ(s.fields[2].type.min_length, 10u);
  EXPECT_EQ(s.fields[2].type.max_length, 79u);
  auto l = logrotate_config_schema();
  EXPECT_FALSE(l.groups);
  EXPECT_EQ(l.fields[0].ui.column_span, 2u);
  EXPECT_EQ(l.fields[1].type.max, 1073741824);
  EXPECT_EQ(l.fields[3].type.options.size(), 5u);
  EXPECT_EQ(l.defaults["date_format"], "%Y-%m-%d");
}

TEST(Schemas, DefaultConfigurationKeys) {
  EXPECT_EQ(keys(srt_default_config()),
            (std::vector<std::string>{"enable", "listen_addr", "passphrase", "latency_ms", "max_bandwidth"}));
  auto flv = keys(flv_default_config());
  EXPECT_EQ(flv.front(), "enable");
  EXPECT_EQ(flv[flv.size() - 2], "chunked");
  EXPECT_EQ(flv.back(), "buffer_size");
  EXPECT_NE(std::find(flv.begin(), flv.end(), "tcp"), flv.end());
  EXPECT_EQ(keys(logrotate_default_config()).size(), 9u);
}

TEST(Schemas, RegistrationStoresSchemasAndDefaults) {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  ostrivel::testing::LogCapture cap;
  register_plugin_schemas(store, defaults);
  EXPECT_EQ(store.names().size(), 6u);
  for (const char* n : {"rtmp", "flv", "srt", "logrotate", "mp4", "crontab"}) {
    EXPECT_TRUE(store.get(n)) << n;
    EXPECT_TRUE(defaults.get(n)) << n;
    EXPECT_TRUE(cap.contains(std::string(n) + " plugin config schema registered"));
  }
  EXPECT_EQ(store.get("rtmp")->groups->back().name, "specific");
}
