#include <gtest/gtest.h>

#include "http/config_centre/handler.hpp"
#include "http/config_centre/pages.hpp"

namespace ostrivel::http {
namespace {

using nlohmann::json;
using config_store::ConfigSource;
using config_store::ConfigValueSource;

TEST(ConfigCentre, EscapingForMarkupAndScript) {
  EXPECT_EQ(escape_html("a'b\"<c>&"), "a&#39;b&quot;&lt;c&gt;&amp;");
  const std::string s = script_json(json{{"v", "</script><b>'&\xE2\x80\xA8"}});
  EXPECT_EQ(s.find('<'), std::string::npos);
  EXPECT_EQ(s.find('>'), std::string::npos);
  EXPECT_EQ(s.find('\''), std::string::npos);
  EXPECT_EQ(s.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(json::parse(s)["v"], "</script><b>'&\xE2\x80\xA8");  // the value itself is unchanged
}

TEST(ConfigCentre, MainPageWritesNamesOnlyAsEscapedAttributesAndText) {
  const std::string page = render_main_page({"x'</script><script>alert(1)</script>"});
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("switchTab('x"), std::string::npos);
  EXPECT_NE(page.find("data-name=\"x&#39;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
}

TEST(ConfigCentre, ModifiedFieldsSkipUnchangedDefaultsOnly) {
  std::map<std::string, ConfigValueSource> sources = {
      {"a.b", {1, ConfigSource::StructDefault, std::nullopt}},
      {"a.c", {2, ConfigSource::File, std::nullopt}},
      {"d", {3, ConfigSource::GlobalInherit, std::nullopt}},
  };
  json out = json::object();
  const json body = {{"a", {{"b", 1}, {"c", 2}}}, {"d", 4}, {"e", {1, 2}}};
  for (const auto& [k, v] : body.items()) collect_modified_fields(k, v, sources, out);
  EXPECT_EQ(out, (json{{"a.c", 2}, {"d", 4}, {"e", {1, 2}}}));
  EXPECT_EQ(unflatten_dotted_fields(out), (json{{"a", {{"c", 2}}}, {"d", 4}, {"e", {1, 2}}}));
  // A dotted key below a scalar is dropped.
  EXPECT_EQ(unflatten_dotted_fields(json{{"a", 1}, {"a.b", 2}}), (json{{"a", 1}}));
}

TEST(ConfigCentre, SchemaDefaultsByFieldName) {
  json record = {{"fields", {{{"name", "a"}, {"default", 1}}, {{"name", "b"}}, {{"name", "a"}, {"default", nullptr}}}}};
  EXPECT_EQ(extract_schema_defaults(record), (json{{"a", nullptr}}));
  EXPECT_EQ(extract_schema_defaults(json::array()), json::object());
}

TEST(ConfigCentre, GlobalFormMasksEverySecret) {
  auto g = config::default_global_config();
  g.admin.password = "p";
  g.admin.jwt_secret = "j";
  g.common.http.password = "h";
  g.common.publish.key = "k";
  g.db.dsn = "postgres://u:pw@host/db";
  const json j = global_config_json(g);
  EXPECT_EQ(j["admin"]["password"], "****");
  EXPECT_EQ(j["admin"]["jwt_secret"], "****");
  EXPECT_EQ(j["http"]["password"], "****");
  EXPECT_EQ(j["publish"]["key"], "****");
  EXPECT_EQ(j["subscribe"]["key"], "");
  EXPECT_EQ(j["db"]["dsn"], "postgres://u:***@host/db");
  EXPECT_EQ(j["publish"]["secret_arg_name"], "secret");
}

}  // namespace
}  // namespace ostrivel::http

#include "http/json_body.hpp"

namespace ostrivel::http {
namespace {

TEST(JsonBody, DepthAndDuplicateMembersAreRejected) {
  EXPECT_TRUE(parse_json_body(std::string(126, '[') + std::string(126, ']')));
  EXPECT_FALSE(parse_json_body(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_json_body(std::string(200000, '[')));
  auto dup = parse_json_body(R"({"config":{},"config":{}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `config`"), std::string::npos);
  EXPECT_TRUE(parse_json_body(R"({"a":{"x":1},"b":{"x":2}})"));  // the same name in two objects is fine
  EXPECT_FALSE(parse_json_body("{} x"));
}

}  // namespace
}  // namespace ostrivel::http
