/*
 * Checks the settings schema in three forms: one flat list of fields for chosen sections, groups
 * that name those fields, and the JSON written from them. The flat list and the groups both start
 * with the two network fields and then follow the sections in the order asked for. The section
 * functions return the fuller records, with descriptions, bounds and hints, which the serializer
 * turns into sorted JSON. Counts and positions are fixed here, so adding or moving a field means
 * changing these numbers too.
 */
#include <gtest/gtest.h>

#include "sdk/config/global_schema.hpp"
#include "sdk/config/schema_json.hpp"

namespace ostrivel::sdk::config {
namespace {

using S = ConfigSection;

TEST(GlobalConfigSchema, FieldCountsAndOrder) {
  struct Case {
    std::vector<S> sections;
    std::size_t count;
    const char* third;
    const char* last;
  };
  // Each count is the two network fields plus the fields of each section. Udp and Publish give 2 +
  // 3 + 12 = 17. Db named twice gives 2 + 5 + 5 = 12, as repeated sections are not merged.
  const Case cases[] = {
      {{S::Publish}, 14, "publish.max_count", "publish.speed_limit"},
      {{S::Publish, S::Subscribe, S::Tcp, S::Udp}, 31, "publish.max_count", "udp.write_buffer_size"},
      {{S::Udp, S::Publish}, 17, "udp.listen_addr", "publish.speed_limit"},
      {{S::Db, S::Db}, 12, "db.type", "db.conn_max_lifetime"},
      {{S::Http, S::Quic}, 11, "http.listen_addr", "quic.max_idle_timeout"},
  };
  for (const auto& c : cases) {
    auto fields = global_config_schema(c.sections);
    ASSERT_EQ(fields.size(), c.count);
    EXPECT_EQ(fields[0].name, "public_ip");
    EXPECT_EQ(fields[0].label, "Public IP");
    EXPECT_EQ(fields[1].name, "public_ipv6");
    EXPECT_EQ(fields[2].name, c.third);
    EXPECT_EQ(fields.back().name, c.last);
    // In the flat list no field is required or described, and each has a default; the descriptions
    // appear only in the section functions' records.
    for (const auto& f : fields) {
      EXPECT_FALSE(f.required);
      EXPECT_FALSE(f.description);
      EXPECT_TRUE(f.default_value);
    }
  }
}

TEST(GlobalConfigSchema, KindsAndDefaults) {
  auto fields = global_config_schema({S::Publish, S::Subscribe, S::Db});
  // Returns a reference into fields, which therefore has to outlive each result, db_type included.
  // An unknown key throws and so fails the test, as there is no field to refer to.
  auto find = [&](const std::string& key) -> const ConfigFieldSchema& {
    for (const auto& f : fields)
      if (f.name == key) return f;
    throw std::runtime_error(key);
  };
  EXPECT_EQ(find("publish.ring_size").type.kind, FieldType::Kind::Integer);
  EXPECT_EQ(*find("publish.ring_size").default_value, 256);
  EXPECT_EQ(*find("publish.secret_arg_name").default_value, "secret");
  EXPECT_EQ(*find("subscribe.sub_video").default_value, true);
  EXPECT_EQ(find("subscribe.iframe_only").label, "I-Frame Only");
  const auto& db_type = find("db.type");
  EXPECT_STREQ(kind_tag(db_type.type.kind), "select");
  ASSERT_EQ(db_type.type.options.size(), 3u);
  EXPECT_EQ(db_type.type.options[2].value, "postgres");
  EXPECT_EQ(db_type.type.options[2].label, "PostgreSQL");
  EXPECT_EQ(*db_type.default_value, "sqlite");
  EXPECT_EQ(*find("db.dsn").default_value, "vx9.db");
}

TEST(CommonOverrideSections, Groups) {
  auto groups = common_override_sections({S::Db});
  // One section was asked for, but the network group is added in front of it.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "network");
  EXPECT_EQ(groups[0].label, "Network");
  EXPECT_EQ(groups[0].fields, (std::vector<std::string>{"public_ip", "public_ipv6"}));
  EXPECT_EQ(groups[1].name, "db");
  EXPECT_EQ(groups[1].label, "Database");
  EXPECT_EQ(groups[1].fields.size(), 5u);
  for (const auto& g : groups) EXPECT_EQ(g.description, "Common override configuration");

  auto all = common_override_sections({S::Publish, S::Subscribe, S::Tcp, S::Udp, S::Http, S::Quic});
  std::vector<std::string> labels;
  for (const auto& g : all) labels.push_back(g.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Network", "Publish", "Subscribe", "TCP", "UDP", "HTTP", "QUIC"}));
}

}  // namespace
}  // namespace ostrivel::sdk::config

#include <limits>

#include "sdk/config/schema_json.hpp"

namespace ostrivel::sdk::config {
namespace {

TEST(SchemaJson, RulesConditionsAndSectionRecords) {
  ConfigFieldSchema f;
  f.name = "a";
  f.label = "A";
  // JSON has no infinity, so the open upper end of the range is written as null. The rule's lower
  // bound stays a floating-point number and prints as 1.0, unlike a field's own min, which prints
  // as 1 further down.
  f.validation = std::vector<ValidationRule>{ValidationRule::required(), ValidationRule::range(1, std::numeric_limits<double>::infinity()),
                                             ValidationRule::min_length(2), ValidationRule::pattern("^x$"),
                                             ValidationRule::custom("m", "c")};
  f.condition = FieldCondition{"b", ConditionOperator::NotIn, nlohmann::json::array({1, 2})};
  const auto j = serialize_config_schema({f})[0];
  EXPECT_EQ(j["validation"].dump(),
            R"([{"rule":"required"},{"max":null,"min":1.0,"rule":"range"},{"rule":"min_length","value":2},)"
            R"({"rule":"pattern","value":"^x$"},{"code":"c","message":"m","rule":"custom"}])");
  EXPECT_EQ(j["condition"].dump(), R"({"field":"b","operator":"not_in","value":[1,2]})");
  // The global sections carry their bounds, patterns and hints.
  const auto pub = serialize_config_schema(publish_section_fields());
  ASSERT_EQ(pub.size(), 12u);
  EXPECT_EQ(pub[10].dump(),
            R"({"default":256,"description":"Ring buffer size for frame storage","label":"Ring Buffer Size","max":10240,)"
            R"("min":1,"name":"publish.ring_size","required":false,"type":"integer","ui_hints":{"column_span":1,)"
            R"("help_text":"Number of frames stored in ring buffer"}})");
  const auto tcp = tcp_section_fields();
  // The whole group is optional, so an empty address passes. With text present a colon and digits
  // must end it: ":1935" matches with nothing before the colon, "1935" does not.
  EXPECT_EQ(tcp[0].type.pattern, "^(.*:\\d+)?$");
  EXPECT_EQ(tcp[0].ui.column_span, 2u);
  EXPECT_EQ(tcp[0].ui.placeholder, "e.g., :1935");
  EXPECT_EQ(db_section_fields().size() + subscribe_section_fields().size() + udp_section_fields().size() +
                http_section_fields().size() + quic_section_fields().size(),
            5u + 9u + 3u + 4u + 5u);
}

// Whole-number bounds are written as the numbers they are, up to the largest unsigned 64-bit one.
TEST(SchemaJson, WholeNumberBoundsKeepTheirValue) {
  for (auto kind : {FieldType::Kind::Integer, FieldType::Kind::Duration, FieldType::Kind::Size}) {
    FieldType t{kind};
    t.min = 0;
    // A double cannot hold this value and rounds it up to 2^64, one past the largest unsigned
    // 64-bit number. The expected text is still 18446744073709551615, so the serializer has to cap
    // the bound; a plain cast of 2^64 would be undefined.
    t.max = 18446744073709551615.0;
    auto j = serialize_field_type(t);
    EXPECT_EQ(j["min"].dump(), "0");
    EXPECT_EQ(j["max"].dump(), "18446744073709551615") << kind_tag(kind);
    // Exactly -2^63, the smallest signed 64-bit number, so it has to be written through a signed
    // type.
    t.min = -9223372036854775808.0;
    // 2^63 is one more than a signed 64-bit integer can hold, so this bound has to go out as
    // unsigned although min beside it is negative.
    t.max = 9223372036854775807.0;  // 2^63 as a double
    j = serialize_field_type(t);
    EXPECT_EQ(j["min"].dump(), "-9223372036854775808");
    EXPECT_EQ(j["max"].dump(), "9223372036854775808");
    // A small bound must print without a fraction too, as 10000 and not 10000.0.
    t.max = 10000;
    EXPECT_EQ(serialize_field_type(t)["max"].dump(), "10000");
  }
}

}  // namespace
}  // namespace ostrivel::sdk::config
