/*
 * Runs check_schema_bounds over JSON changes and compares its verdict, down to the exact refusal
 * text, with what is expected. The first test uses a record built by hand, so its limits stay
 * fixed whatever the real plugins register. The second fills a ConfigSchemaStore through
 * register_plugin_schemas, collects the patterns found in the stored fields with two functions
 * that call each other, and compiles each with boost::regex. It then tries the transcode schema on
 * one bad and one good address. Each test builds its own record or store, so the tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "main/schema_bounds.hpp"
#include "main/schemas.hpp"
#include "manager/plugin/config_lookup.hpp"

namespace ostrivel::main_app {
namespace {

using sdk::config::ConfigFieldSchema;
using sdk::config::FieldType;
using sdk::config::PluginSchemaRecord;
using sdk::config::ValidationRule;

// Validation stays unset, rather than set to an empty list, when no rules are given. A field can
// thus be limited by its type, by its rules or by neither, and bounded_record uses all three forms
// across its fields.
ConfigFieldSchema field(std::string name, FieldType type, std::vector<ValidationRule> rules = {}) {
  ConfigFieldSchema f;
  f.name = std::move(name);
  f.type = std::move(type);
  if (!rules.empty()) f.validation = std::move(rules);
  return f;
}

// Limits are stated in two places: count, name and local_rtmp carry them in the type, while ratio,
// tag and code carry them in validation rules. The cases expect the same wording for both, so a
// change to either path of the check shows up here.
PluginSchemaRecord bounded_record() {
  FieldType count = FieldType::integer();
  count.min = 1;
  count.max = 10;
  FieldType name = FieldType::string();
  name.min_length = 2;
  name.max_length = 4;
  FieldType url = FieldType::string();
  url.pattern = "^rtmp://.+$";
  FieldType level = FieldType::select({{"info", "Info", std::nullopt}, {"warn", "Warn", std::nullopt}});
  // Copying level keeps the options and changes only the kind, which is why a refusal for levels
  // lists the same "info, warn".
  FieldType levels = level;
  levels.kind = FieldType::Kind::MultiSelect;
  FieldType pass{FieldType::Kind::Password};
  pass.min_length = 10;
  FieldType codes{FieldType::Kind::Array};
  codes.item = {url};
  FieldType headers{FieldType::Kind::Map};
  // The item type limits the values of the map: {"a": "toolong"} is refused for the 7 characters
  // of its value against a maximum of 4.
  headers.item = {name};
  FieldType item{FieldType::Kind::Object};
  // The member's name carries the prefix of its list, though the JSON inside an element says just
  // domain_id. The refusal uses the prefixed name and gives no element index, so a bad second
  // server is still reported as `sip.domain_id`.
  item.fields = {field("sip.domain_id", [] {
    FieldType t = FieldType::string();
    t.pattern = "^\\d{20}$";
    return t;
  }())};
  FieldType servers{FieldType::Kind::Array};
  servers.item = {item};
  FieldType broken = FieldType::string();
  // This pattern cannot be compiled. Its case expects "anything" to be accepted, so a pattern that
  // cannot be read must neither refuse a value nor let an exception out of the check.
  broken.pattern = "([unclosed";
  PluginSchemaRecord r;
  // The dotted publish.url stands for a url key inside a publish object. No field is named publish
  // itself, yet the cases expect a list or a text given there to be refused, so the shape of the
  // section has to follow from the dotted name.
  r.fields = {
      field("count", count),
      field("ratio", FieldType{FieldType::Kind::Number}, {ValidationRule::range(0, 1)}),
      field("name", name),
      field("tag", FieldType::string(), {ValidationRule::min_length(2), ValidationRule::max_length(3)}),
      field("code", FieldType::string(), {ValidationRule::pattern("^[A-Z]+$")}),
      field("local_rtmp", url),
      field("level", level),
      field("levels", levels),
      field("passphrase", pass),
      field("outputs", codes),
      field("headers", headers),
      field("sip", servers),
      field("publish.url", url),
      field("broken", broken),
  };
  return r;
}

// Each bound refuses with the field and the bound named (and never the value); what lies within
// passes, and so do fields the schema does not know and values the change does not name.
TEST(SchemaBounds, EveryKindOfBoundIsChecked) {
  const auto record = bounded_record();
  // Holds a change as JSON text and the whole message expected for it; a reworded message in the
  // check therefore needs the same edit here.
  struct Case {
    const char* fields;
    const char* error;  // nullptr: accepted
  };
  // Lengths count characters, not bytes: "αβγδ" takes 8 bytes in UTF-8 but passes the maximum of
  // 4. An empty text passes even where a minimum length or a pattern would rule it out, and null
  // passes as well. Whole numbers are judged by value, so 5.0 fits count while 1.5 does not.
  const Case cases[] = {
      {R"({"count": 0})", "`count`: 0 is below the minimum 1"},
      {R"({"count": 11})", "`count`: 11 is above the maximum 10"},
      {R"({"count": 10, "unknown": "x"})", nullptr},
      {R"({"ratio": 1.5})", "`ratio`: 1.5 is above the maximum 1"},
      {R"({"name": "a"})", "`name`: 1 characters is below the minimum length 2"},
      {R"({"name": "abcde"})", "`name`: 5 characters is above the maximum length 4"},
      {R"({"name": "αβγδ"})", nullptr},
      {R"({"name": ""})", nullptr},
      {R"({"tag": "abcd"})", "`tag`: 4 characters is above the maximum length 3"},
      {R"({"tag": "a"})", "`tag`: 1 characters is below the minimum length 2"},
      {R"({"code": "ab"})", "`code`: the value does not match the pattern ^[A-Z]+$"},
      {R"({"code": "AB"})", nullptr},
      {R"({"local_rtmp": "<img src=x onerror=alert(1)>"})", "`local_rtmp`: the value does not match the pattern ^rtmp://.+$"},
      {R"({"local_rtmp": "xrtmp://h/live"})", "`local_rtmp`: the value does not match the pattern ^rtmp://.+$"},
      {R"({"local_rtmp": "rtmp://127.0.0.1/live"})", nullptr},
      {R"({"local_rtmp": ""})", nullptr},
      {R"({"local_rtmp": null})", nullptr},
      {R"({"level": "debug"})", "`level`: the value is not one of the options info, warn"},
      {R"({"level": "INFO"})", "`level`: the value is not one of the options info, warn"},
      {R"({"level": 1})", "`level`: the value is not one of the options info, warn"},
      {R"({"level": "warn"})", nullptr},
      {R"({"levels": ["info", "trace"]})", "`levels`: the value is not one of the options info, warn"},
      {R"({"levels": ["info", "warn"]})", nullptr},
      {R"({"passphrase": "short-pw"})", "`passphrase`: 8 characters is below the minimum length 10"},
      {R"({"passphrase": ""})", nullptr},
      {R"({"outputs": ["rtmp://h/a", "srt://h:1"]})", "`outputs`: the value does not match the pattern ^rtmp://.+$"},
      {R"({"headers": {"a": "toolong"}})", "`headers`: 7 characters is above the maximum length 4"},
      {R"({"sip": [{"domain_id": "34020000002000000001"}, {"domain_id": "3402"}]})",
       "`sip.domain_id`: the value does not match the pattern ^\\d{20}$"},
      {R"({"publish": {"url": "http://h"}})", "`publish.url`: the value does not match the pattern ^rtmp://.+$"},
      {R"({"broken": "anything"})", nullptr},
      // The shape first: a text field takes a text, a list a list, an object an object, a choice a choice.
      {R"({"local_rtmp": {"x": "ZZVAL"}})", "`local_rtmp`: a text is expected, not an object"},
      {R"({"local_rtmp": 5})", "`local_rtmp`: a text is expected, not a number"},
      {R"({"local_rtmp": ["ZZVAL"]})", "`local_rtmp`: a text is expected, not a list"},
      {R"({"local_rtmp": true})", "`local_rtmp`: a text is expected, not true or false"},
      {R"({"level": ["info"]})", "`level`: one of its options is expected, not a list"},
      {R"({"levels": "info"})", "`levels`: a list is expected, not a text"},
      {R"({"levels": [["info"]]})", "`levels`: one of its options is expected, not a list"},
      {R"({"count": "5"})", "`count`: a whole number is expected, not a text"},
      {R"({"count": 1.5})", "`count`: a whole number is expected, not a number"},
      {R"({"count": 5.0})", nullptr},
      {R"({"ratio": "0.5"})", "`ratio`: a number is expected, not a text"},
      {R"({"outputs": "rtmp://h/a"})", "`outputs`: a list is expected, not a text"},
      {R"({"outputs": [5]})", "`outputs`: a text is expected, not a number"},
      {R"({"headers": ["a"]})", "`headers`: an object is expected, not a list"},
      {R"({"headers": {"a": {"b": "c"}}})", "`headers`: a text is expected, not an object"},
      {R"({"sip": {"domain_id": "34020000002000000001"}})", "`sip`: a list is expected, not an object"},
      {R"({"sip": [5]})", "`sip`: an object is expected, not a number"},
      {R"({"publish": [999999]})", "`publish`: an object is expected, not a list"},
      {R"({"publish": "x"})", "`publish`: an object is expected, not a text"},
      {R"({"publish": null})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_schema_bounds(record, nlohmann::json::parse(c.fields));
    if (!c.error) {
      EXPECT_TRUE(r) << c.fields << ": " << (r ? "" : r.error());
    } else {
      // Has to be an ASSERT, because the next line reads the error, which exists only when the
      // change was refused.
      ASSERT_FALSE(r) << c.fields;
      EXPECT_EQ(r.error(), c.error) << c.fields;
    }
  }
  // A long text against a pattern that backtracks is judged without exhausting the stack.
  const std::string long_text = "rtmp://" + std::string(200000, 'a');
  // The double braces make a JSON object with one key, since the inner pair starts with a string.
  EXPECT_TRUE(check_schema_bounds(record, {{"local_rtmp", long_text}}));
  // The last, lower-case letter makes the match fail only after 200000 capitals have been
  // consumed, which drives the matcher back through them. The expected result is an ordinary
  // refusal.
  EXPECT_FALSE(check_schema_bounds(record, {{"code", std::string(200000, 'A') + "a"}}));
}

// Declared ahead because the two functions call each other: a type may hold fields, and each field
// has a type.
void each_pattern(const std::vector<ConfigFieldSchema>& fields, std::vector<std::string>& out);
// Walks depth first and appends to out without clearing it: first the type's own pattern, then
// those of its member fields, then those of its item types. For a list of objects such as sip in
// bounded_record, the member's pattern is reached through item and then fields.
void type_patterns(const FieldType& t, std::vector<std::string>& out) {
  if (t.pattern) out.push_back(*t.pattern);
  each_pattern(t.fields, out);
  for (const auto& i : t.item) type_patterns(i, out);
}
// Adds the patterns kept in validation rules, which type_patterns does not look at; leaving them
// out would let a bad one go unnoticed.
void each_pattern(const std::vector<ConfigFieldSchema>& fields, std::vector<std::string>& out) {
  for (const auto& f : fields) {
    type_patterns(f.type, out);
    if (f.validation)
      for (const auto& r : *f.validation)
        if (r.kind == ValidationRule::Kind::Pattern) out.push_back(r.text);
  }
}

// Every pattern a registered schema carries is one the check can read (else it would check nothing),
// and the transcode schema refuses markup for its RTMP base.
TEST(SchemaBounds, TheRegisteredSchemasPatternsAreReadable) {
  ConfigSchemaStore store;
  manager::plugin::StructDefaults defaults;
  register_plugin_schemas(store, defaults, nullptr);
  std::size_t seen = 0;
  for (const auto& name : store.names()) {
    std::vector<std::string> patterns;
    each_pattern(store.get(name)->fields, patterns);
    for (const auto& p : patterns) {
      ++seen;
      EXPECT_NO_THROW(boost::regex(p, boost::regex::ECMAScript)) << name << ": " << p;
    }
  }
  // Guards against an empty pass: with no names in the store, or a walk that finds nothing, the
  // loop above would succeed without compiling a pattern.
  EXPECT_GT(seen, 10u);
  auto transcode = store.get("transcode");
  ASSERT_TRUE(transcode);
  EXPECT_FALSE(check_schema_bounds(*transcode, {{"local_rtmp", "<script>alert(1)</script>"}}));
  EXPECT_TRUE(check_schema_bounds(*transcode, {{"local_rtmp", "rtmp://127.0.0.1:1935/live"}}));
}

}  // namespace
}  // namespace ostrivel::main_app
