#include <gtest/gtest.h>

#include "http/config_centre/labels.hpp"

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
  const json body = {{"a", {{"b", 1}, {"c", 2}}}, {"d", 4}, {"e", {1, 2}}, {"_deleted", {"x"}}};
  EXPECT_EQ(modified_fields(body, sources), (json{{"a", {{"c", 2}}}, {"d", 4}, {"e", {1, 2}}}));
  // A dotted key below a scalar is dropped.
  EXPECT_EQ(modified_fields(json{{"a", 1}, {"a.b", 2}}, {}), (json{{"a", 1}}));
  // An empty text where a default layer records no value is that default as a text field shows
  // it; where the file or the database records none, or the default is a text, it is sent on.
  std::map<std::string, ConfigValueSource> none = {
      {"passphrase", {nullptr, ConfigSource::StructDefault, std::nullopt}},
      {"verify_url", {nullptr, ConfigSource::PluginDefault, std::nullopt}},
      {"key", {nullptr, ConfigSource::Database, std::nullopt}},
      {"name", {"x", ConfigSource::StructDefault, std::nullopt}},
  };
  EXPECT_EQ(modified_fields(json{{"passphrase", ""}, {"verify_url", ""}, {"key", ""}, {"name", ""}}, none),
            (json{{"key", ""}, {"name", ""}}));
  EXPECT_EQ(modified_fields(json{{"passphrase", "0123456789"}, {"verify_url", nullptr}}, none),
            (json{{"passphrase", "0123456789"}}));
}

// Every field a page shows has its entry: one no layer names is at its schema default, under the
// path the page names its control by, so that an unchanged page sends no change.
TEST(ConfigCentre, SchemaDefaultsFillTheFieldsNoLayerNames) {
  const json fields = json::parse(R"([
    {"name":"passphrase","type":"string"},
    {"name":"max_connections","type":"integer","default":10000},
    {"name":"subscribe.iframe_only","type":"boolean","default":false},
    {"name":"live","type":"object","fields":[
      {"name":"live.enable","type":"boolean","default":true},
      {"name":"pk","type":"object","fields":[{"name":"pk.enable","type":"boolean","default":false}]}]},
    {"name":"chunk_size","type":"integer","default":4096},
    {"type":"string"}
  ])");
  std::map<std::string, ConfigValueSource> sources = {{"chunk_size", {2048, ConfigSource::File, std::nullopt}}};
  add_schema_defaults(fields, "", sources);
  std::map<std::string, json> got;
  for (const auto& [path, v] : sources) got[path] = v.value;
  const std::map<std::string, json> want = {{"passphrase", nullptr},        {"max_connections", 10000},
                                            {"subscribe.iframe_only", false}, {"live.enable", true},
                                            {"live.pk.enable", false},      {"chunk_size", 2048}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(sources.at("chunk_size").source, ConfigSource::File);  // a layer's entry stays
  // The unchanged page, as it posts its values, changes nothing.
  const json page = {{"passphrase", ""},
                     {"max_connections", 10000},
                     {"subscribe", {{"iframe_only", false}}},
                     {"live", {{"enable", true}, {"pk", {{"enable", false}}}}}};
  EXPECT_EQ(modified_fields(page, sources), json::object());
}

// Only a top-level key is a field name that may be dotted; the keys below it are the user's own
// text (a rule's regular expression) and are never split.
TEST(ConfigCentre, ModifiedFieldsKeepKeysWhole) {
  const json rule = {{"outputs", json::array({{{"target", "rtmp://h/x/$1"}}})}};
  struct Case {
    json body;
    json want;
  } cases[] = {
      {{{"onpub", {{"^live/(.+)$", rule}}}}, {{"onpub", {{"^live/(.+)$", rule}}}}},
      {{{"onpub", {{"a.b", {{"c.d", 1}}}}}}, {{"onpub", {{"a.b", {{"c.d", 1}}}}}}},
      {{{"publish.max_count", 5}}, {{"publish", {{"max_count", 5}}}}},
      {{{"live.pk", {{"x.y", true}}}}, {{"live", {{"pk", {{"x.y", true}}}}}}},
      // An empty map is a value of its own (every entry removed), not nothing.
      {{{"onpub", json::object()}}, {{"onpub", json::object()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(modified_fields(c.body, {}), c.want) << c.body.dump();
  // A dotted name that reaches a map of user-named entries names one entry by the rest of it.
  const std::vector<std::vector<std::string>> maps = {{"onpub"}, {"room", "private"}};
  EXPECT_EQ(modified_fields(json{{"onpub.^a.b$", rule}}, {}, maps), (json{{"onpub", {{"^a.b$", rule}}}}));
  EXPECT_EQ(modified_fields(json{{"room.private.r.1", "pw"}}, {}, maps), (json{{"room", {{"private", {{"r.1", "pw"}}}}}}));
  EXPECT_EQ(modified_fields(json{{"publish.max_count", 5}}, {}, maps), (json{{"publish", {{"max_count", 5}}}}));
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
  EXPECT_EQ(j["db"]["dsn"], "postgres://u:****@host/db");
  EXPECT_EQ(j["publish"]["secret_arg_name"], "secret");
}

}  // namespace
}  // namespace ostrivel::http

#include "http/json_body.hpp"

namespace ostrivel::http {
namespace {

TEST(ConfigCentre, WidgetsByKind) {
  using nlohmann::json;
  struct Case {
    const char* field;
    const char* values;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {R"({"name":"chunk_size","type":"integer","label":"X","min":128})", R"({"chunk_size":4096})",
       {"data-zh=\"块大小\"", "data-en=\"Chunk Size\"", "type=\"number\"", "min=\"128\"", "value=\"4096\"", "RTMP message chunk size"}},
      {R"({"name":"publish.max_count","type":"integer","label":"P","default":3})", R"({"publish":1})",
       {"data-zh=\"最大推流数\"", "value=\"3\""}},
      {R"({"name":"port","type":"port","label":"P"})", R"({"port":"8080"})", {"max=\"65535\"", "value=\"0\""}},
      {R"({"name":"d","type":"duration","label":"D","unit":"ms"})", R"({"d":5})", {"毫秒", "value=\"5\""}},
      {R"({"name":"d","type":"duration","label":"D","unit":"min"})", "{}", {">min<"}},
      {R"({"name":"cors_origins","type":"array","label":"O","item_type":{"type":"string"}})", R"({"cors_origins":["*",3]})",
       {"class=\"array-field\"", "data-name=\"cors_origins\"", "value=\"*\"", "value=\"3\"", "+ 添加项"}},
      {R"({"name":"private_rooms","type":"map","label":"M"})", R"({"private_rooms":{"b":1,"a":true}})",
       {"class=\"map-field\"", "data-index=\"0\"><input type=\"text\" class=\"map-key\" value=\"a\"", "value=\"true\"", "+ 添加键值对"}},
      {R"({"name":"live","type":"object","label":"Live","fields":[{"name":"live.enable","type":"boolean","label":"E"}]})",
       R"({"live":{"enable":true}})", {"<details open><summary>Live</summary>", "name=\"live.enable\" checked"}},
      {R"({"name":"level","type":"select","label":"L","description":"d","options":[{"value":"warn","label":"Warn"}]})",
       R"({"level":"warn"})", {"data-zh=\"警告\"", "data-en=\"Warning\"", "selected"}},
      {R"({"name":"admin.username","type":"string","label":"U","pattern":"^a$"})", "{}",
       {"autocomplete=\"username\"", "pattern=\"^a$\""}},
      {R"({"name":"notes","type":"text_area","label":"N"})", "{}", {"<textarea", "rows=\"4\""}},
  };
  for (const auto& c : cases) {
    const json field = json::parse(c.field);
    const std::string scope = field["name"] == "level" ? "global" : "rtmp";
    const std::string html = ostrivel::http::render_config_form_html(field, json::parse(c.values), scope);
    for (const auto& h : c.has) EXPECT_NE(html.find(h), std::string::npos) << h << "\n" << html;
  }
  // On the global page "level" has an empty help row: no help block, whatever the schema says.
  const std::string level =
      ostrivel::http::render_config_form_html(json::parse(cases[8].field), json::parse(cases[8].values), "global");
  EXPECT_EQ(level.find("help-text"), std::string::npos);
}

TEST(ConfigCentre, LabelTablesGroupsAndHiddenFields) {
  EXPECT_EQ(ostrivel::http::scoped_field_label_count(), 194u);
  EXPECT_EQ(ostrivel::http::common_field_label_count(), 44u);
  EXPECT_EQ(ostrivel::http::builtin_field_label("cluster", "routing.cpu_threshold")->en_help,
            "CPU usage threshold to trigger redirect (%)");
  EXPECT_EQ(ostrivel::http::builtin_field_label("global", "enable")->en_help, "Enable or disable the service");
  EXPECT_EQ(ostrivel::http::builtin_field_label("rtmp", "enable")->en_help, "Enable or disable the plugin");
  std::vector<nlohmann::json> groups;
  for (const char* n : {"network", "publish", "subscribe", "http", "specific", "meeting", "live"}) groups.push_back({{"name", n}});
  ostrivel::http::sort_config_groups(groups);
  std::string order;
  for (const auto& g : groups) order += g["name"].get<std::string>() + " ";
  EXPECT_EQ(order, "specific http live meeting network publish subscribe ");
  EXPECT_FALSE(ostrivel::http::config_group_description("specific"));
  EXPECT_EQ(ostrivel::http::config_group_title("robots").first, "robots");
  for (const char* n : {"enable", "admin.x", "log_level", "pulse_interval"}) EXPECT_TRUE(ostrivel::http::is_hidden_config_field(n)) << n;
  for (const char* n : {"enabled", "admin", "live.enable"}) EXPECT_FALSE(ostrivel::http::is_hidden_config_field(n)) << n;
  const auto rec = ostrivel::http::global_schema_record(ostrivel::config::default_global_config());
  ASSERT_EQ(rec["fields"].size(), 55u);
  ASSERT_EQ(rec["groups"].size(), 9u);
  std::vector<std::string> grouped, listed;
  for (const auto& g : rec["groups"]) for (const auto& n : g["fields"]) grouped.push_back(n.get<std::string>());
  for (const auto& f : rec["fields"]) listed.push_back(f["name"].get<std::string>());
  EXPECT_EQ(grouped, listed);
  EXPECT_FALSE(rec["groups"][0].contains("description"));
  EXPECT_EQ(rec["title"], "全局配置");
}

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
