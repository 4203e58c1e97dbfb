#include <gtest/gtest.h>

#include "config/global.hpp"

namespace ostrivel::config {
namespace {

yaml::Value Y(std::string_view text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : yaml::Value();
}

std::string error_of(std::string_view text) {
  auto r = GlobalConfig::deserialize(Y(text));
  return r.ok() ? std::string("<ok>") : r.error().message;
}

GlobalConfig ok_of(std::string_view text) {
  auto r = GlobalConfig::deserialize(Y(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : GlobalConfig{};
}

TEST(GlobalConfig, DefaultsFromNullAndEmpty) {
  EXPECT_EQ(ok_of("~"), default_global_config());
  EXPECT_EQ(ok_of("{}"), default_global_config());
  auto g = default_global_config();
  EXPECT_EQ(g.pulse_interval, 5u);
  EXPECT_EQ(g.db.dsn, "sqlite:vx9.db?mode=rwc");
  EXPECT_EQ(g.admin.username, "admin");
}

TEST(GlobalConfig, KeysAndRouting) {
  EXPECT_EQ(ok_of("PulseInterval: 10").pulse_interval, 10u);
  EXPECT_EQ(ok_of("PULSE_INTERVAL: 10\npulse-interval: 11").pulse_interval, 5u);
  auto g = ok_of("database: {dsn: 'sqlite:x.db'}\nPublicIP: 1.1.1.1\npublish: {max_count: 3}\nhttp: {cors: false}");
  EXPECT_EQ(g.db.dsn, "sqlite:x.db");
  EXPECT_EQ(g.common.db, DbConfig{});
  EXPECT_EQ(g.common.public_ip, "1.1.1.1");
  EXPECT_EQ(g.common.publish.max_count, 3u);
  EXPECT_FALSE(g.common.http.cors);
  EXPECT_EQ(ok_of("db: ~\nadmin: ~").admin, AdminConfig{});
  EXPECT_EQ(ok_of("fatal_dir: !path /var/fatal").fatal_dir, "/var/fatal");
  EXPECT_EQ(ok_of("unknown: {a: 1}").common, CommonConfig{});
  // Positional form inside the global section.
  EXPECT_EQ(ok_of("publish: [4]").common.publish.max_count, 4u);
}

TEST(GlobalConfig, ReadErrors) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct GlobalConfig"},
      {"disable_all: true\nDisableAll: false", "duplicate field `disable_all`"},
      {"db: {}\ndatabase: {}", "duplicate field `db`"},
      {"public_ip: a\nPublicIP: b", "duplicate field `public_ip`"},
      {"publish: ~", "invalid type: unit value, expected struct PublishConfig"},
      {"public_ip: !ip 1.2.3.4", "untagged and internally tagged enums do not support enum input"},
      {"whatever: [!t x]", "untagged and internally tagged enums do not support enum input"},
      {"1: x", "invalid type: integer `1`, expected field identifier"},
      {"pulse_interval: -1", "invalid value: integer `-1`, expected u64"},
      {"pulse_interval: 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"pulse_interval: '5'", "invalid type: string \"5\", expected u64"},
      {"enable_auth: yes", "invalid type: string \"yes\", expected a boolean"},
      {"admin: [1]", "invalid type: sequence, expected struct AdminConfig"},
      // Own keys are checked during the walk, common keys after it.
      {"public_ip: 5\narmed: 1", "invalid type: integer `1`, expected a boolean"},
      {"publish: {max_count: -1}", "invalid value: integer `-1`, expected u32"},
      {"http: {cors_origins: ~}", "invalid type: unit value, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;
}

TEST(GlobalConfig, WrittenForm) {
  auto m = default_global_config().serialize();
  std::vector<std::string> keys;
  for (const auto& e : m.entries()) keys.push_back(e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"public_ip", "public_ipv6", "log_level", "enable_auth", "db", "publish",
                                            "subscribe", "http", "tcp", "udp", "quic", "disable_all", "fatal_dir",
                                            "pulse_interval", "armed", "admin"}));
  EXPECT_EQ(*m.find("db")->find("dsn"), yaml::Value::string("sqlite:vx9.db?mode=rwc"));

  GlobalConfig g;
  g.db.dsn = "sqlite:own.db";
  g.common.db.dsn = "sqlite:common.db";
  g.common.public_ip = "10.0.0.1";
  g.armed = true;
  auto back = GlobalConfig::deserialize(yaml::parse(yaml::emit(g.serialize())).value());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value().db.dsn, "sqlite:own.db");
  EXPECT_EQ(back.value().common.db, DbConfig{});
  EXPECT_EQ(back.value().common.public_ip, "10.0.0.1");
  EXPECT_TRUE(back.value().armed);
}

}  // namespace
}  // namespace ostrivel::config
