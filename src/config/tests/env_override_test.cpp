#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/secret_urls.hpp"
#include "config/env_override.hpp"

namespace ostrivel::config {
namespace {

using yaml::Value;

Value Y(std::string_view text) {
  auto r = yaml::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Value();
}

TEST(EnvOverride, ValueTyping) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"", Value::null()},
      {"   ", Value::null()},
      {"True", Value::boolean(true)},
      {"FALSE", Value::boolean(false)},
      {"yes", Value::string("yes")},
      {"1", Value::uinteger(1)},
      {"08", Value::uinteger(8)},
      {"-5", Value::integer(-5)},
      {"+5", Value::uinteger(5)},
      {"1.5", Value::real(1.5)},
      {"1.0", Value::uinteger(1)},
      {"1e3", Value::uinteger(1000)},
      {"inf", Value::string("inf")},
      {"NaN", Value::string("NaN")},
      {" 1.2.3.4 ", Value::string("1.2.3.4")},
      {"1,2,3", Value::sequence({Value::uinteger(1), Value::uinteger(2), Value::uinteger(3)})},
      {"a,,b", Value::sequence({Value::string("a"), Value::string("b")})},
      {"a, true", Value::sequence({Value::string("a"), Value::boolean(true)})},
      {",", Value::string(",")},
      {"\xC2\xA0x\xE3\x80\x80", Value::string("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_override_value(c.text), c.expected) << c.text;
}

TEST(EnvOverride, FieldPathMatcher) {
  Value cfg = Y("publish: {max_count: 1}\nPublicIP: x\n_: {deep_key: 1}\n");
  EXPECT_EQ(match_field_path(cfg, "publish_max_count"), (std::vector<std::string>{"publish", "max_count"}));
  EXPECT_EQ(match_field_path(cfg, "public_ip"), (std::vector<std::string>{"PublicIP"}));
  EXPECT_EQ(match_field_path(cfg, "deepkey"), (std::vector<std::string>{"_", "deep_key"}));
  EXPECT_FALSE(match_field_path(cfg, "nothing"));
  EXPECT_FALSE(match_field_path(Value::null(), "x"));
}

TEST(EnvOverride, AppliesToExistingFields) {
  set_log_level(LogLevel::debug);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    const char* before;
    const char* after;
  } cases[] = {
      {"nested", {{"VX9_RTMP_PUBLISH_MAX_COUNT", "10"}}, "publish: {max_count: 1}", "publish: {max_count: 10}"},
      {"top level with underscore", {{"VX9_RTMP_PUBLIC_IP", "1.2.3.4"}}, "public_ip: ''", "public_ip: 1.2.3.4"},
      {"lower-case prefix ignored", {{"vx9_rtmp_public_ip", "x"}}, "public_ip: a", "public_ip: a"},
      {"other plugin ignored", {{"VX9_RTSP_PUBLIC_IP", "x"}}, "public_ip: a", "public_ip: a"},
      {"pascal key keeps its name", {{"VX9_RTMP_PUBLIC_IP", "x"}}, "PublicIP: a", "PublicIP: x"},
      {"boolean", {{"VX9_RTMP_ENABLE", "True"}}, "enable: false", "enable: true"},
      {"list", {{"VX9_RTMP_ORIGINS", "a,b"}}, "origins: []", "origins: [a, b]"},
      {"empty writes null", {{"VX9_RTMP_KEY", " "}}, "key: abc", "key: ~"},
      {"never creates", {{"VX9_RTMP_NEW_FIELD", "1"}}, "a: 1", "a: 1"},
      {"later wins", {{"VX9_RTMP_PUBLISH_MAX_COUNT", "1"}, {"VX9_RTMP_PUBLISHMAXCOUNT", "2"}},
       "publish: {max_count: 0}", "publish: {max_count: 2}"},
      {"hyphenated plugin", {{"VX9_CUSTOMER-SERVICE_PORT", "9"}}, "port: 1", "port: 1"},
      {"position kept", {{"VX9_RTMP_A", "5"}}, "a: 1\nb: 2", "a: 5\nb: 2"},
  };
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    Value v = Y(c.before);
    apply_env_overrides(v, "rtmp", env);
    EXPECT_EQ(v, Y(c.after)) << c.name;
  }
  MapEnv env{{"VX9_CUSTOMER-SERVICE_PORT", "9"}};
  Value v = Y("port: 1");
  apply_env_overrides(v, "customer-service", env);
  EXPECT_EQ(v, Y("port: 9"));
  // Names are cased with the full Unicode mappings: the plugin "straße" is STRASSE, and the
  // rest of a variable's name lower-cases to match a key such as "größe".
  MapEnv unicode{{"VX9_STRASSE_GR\xC3\x96\xC3\x9F" "E", "7"}};
  Value u = Y("gr\xC3\xB6\xC3\x9F" "e: 1");
  apply_env_overrides(u, "stra\xC3\x9F" "e", unicode);
  EXPECT_EQ(u, Y("gr\xC3\xB6\xC3\x9F" "e: 7"));
}

TEST(EnvOverride, LogLines) {
  set_log_level(LogLevel::debug);
  testing::LogCapture cap;
  MapEnv env{{"VX9_RTMP_PUBLISH_MAX_COUNT", "10"},
             {"VX9_RTMP_", "x"},
             {"VX9_RTMP_NOPE", "1"},
             {"VX9_RTMP_PUBLISH_KEY", "hunter2"},
             {"VX9_RTMP_DB_DSN", "sqlite:secret.db"}};
  Value v = Y("publish: {max_count: 1, key: old}\ndb: {dsn: x}");
  apply_env_overrides(v, "rtmp", env);
  EXPECT_TRUE(cap.contains(
      "Applied env override: VX9_RTMP_PUBLISH_MAX_COUNT = 10 (path: [\"publish\", \"max_count\"])"));
  EXPECT_TRUE(cap.contains("Could not resolve field path '' for env var 'VX9_RTMP_'"));
  EXPECT_TRUE(cap.contains("Could not resolve field path 'nope' for env var 'VX9_RTMP_NOPE'"));
  // Secrets are applied but never logged in clear.
  EXPECT_TRUE(cap.contains("Applied env override: VX9_RTMP_PUBLISH_KEY = **** (path: [\"publish\", \"key\"])"));
  EXPECT_TRUE(cap.contains("Applied env override: VX9_RTMP_DB_DSN = **** (path: [\"db\", \"dsn\"])"));
  EXPECT_FALSE(cap.contains("hunter2"));
  EXPECT_FALSE(cap.contains("secret.db"));
  EXPECT_EQ(*v.find("publish")->find("key"), Value::string("hunter2"));
  EXPECT_TRUE(cap.contains("Applied 3 environment variable overrides for plugin 'rtmp'"));
}

// A configuration is read many times in one run: each line about one environment is written once.
TEST(EnvOverride, EachLineOncePerEnvironment) {
  set_log_level(LogLevel::debug);
  testing::LogCapture cap;
  MapEnv env{{"VX9_RTMP_CHUNK_SIZE", "8192"}, {"VX9_RTMP_NO_SUCH_FIELD", "1"}};
  for (int i = 0; i < 8; ++i) {
    Value v = Y("chunk_size: 4096");
    apply_env_overrides(v, "rtmp", env);
    EXPECT_EQ(v, Y("chunk_size: 8192"));  // applied at every read
  }
  EXPECT_EQ(cap.count("Could not resolve field path 'no_such_field' for env var 'VX9_RTMP_NO_SUCH_FIELD'"), 1u);
  EXPECT_EQ(cap.count("Applied 1 environment variable overrides for plugin 'rtmp'"), 1u);
  EXPECT_EQ(cap.count("Applied env override: VX9_RTMP_CHUNK_SIZE = 8192"), 1u);
  // What differs is said: another plugin's overrides, and another environment.
  Value other = Y("chunk_size: 1");
  MapEnv flv{{"VX9_FLV_CHUNK_SIZE", "2"}};
  apply_env_overrides(other, "flv", flv);
  EXPECT_EQ(cap.count("Applied 1 environment variable overrides for plugin 'flv'"), 1u);
  MapEnv again{{"VX9_RTMP_NO_SUCH_FIELD", "1"}};
  Value v = Y("chunk_size: 4096");
  apply_env_overrides(v, "rtmp", again);
  EXPECT_EQ(cap.count("Could not resolve field path 'no_such_field' for env var 'VX9_RTMP_NO_SUCH_FIELD'"), 2u);
}

// A URL given to any other field is applied whole and logged as every other log line shows it.
TEST(EnvOverride, UrlValuesAreLoggedMasked) {
  set_log_level(LogLevel::debug);
  for (const auto& f : base::testing::kSecretUrls) {
    testing::LogCapture cap;
    MapEnv env{{"VX9_TRANSCODE_LOCAL_RTMP", std::string(f.url)}};
    Value v = Y("local_rtmp: x");
    apply_env_overrides(v, "transcode", env);
    EXPECT_EQ(*v.find("local_rtmp"), Value::string(std::string(f.url)));
    EXPECT_TRUE(cap.contains("Applied env override: VX9_TRANSCODE_LOCAL_RTMP = " + std::string(f.masked) +
                             " (path: [\"local_rtmp\"])"))
        << f.url;
    EXPECT_FALSE(cap.contains(f.secret)) << f.url;
  }
}

TEST(EnvOverride, SecretFieldNames) {
  for (auto k : {"password", "jwt_secret", "key_file", "api_token", "srt_passphrase", "dsn", "Password"})
    EXPECT_TRUE(is_secret_field(k)) << k;
  for (auto k : {"max_count", "listen_addr", "enable"}) EXPECT_FALSE(is_secret_field(k)) << k;
}

}  // namespace
}  // namespace ostrivel::config
